# Gauss nodes chosen per interval from its bridge against today's rule
# (ceiling(d / time_step) nodes in an interval of d seconds at the default
# step), by the total variation distance to 32 nodes per median interval,
# with the states each takes and the seconds of their raster (the fastest of
# three, the rules alternating). "model tol" is the rule below; "capped"
# takes today's nodes where the model asks for more, so that it changes only
# the intervals (long gaps) where today's rule spends more than the model:
# bb_ud()'s default since the cap (its states are checked to be the default
# call's);
# "today merged" merges today's states that lie close against their width
# (merge_states()), which is not a choice of nodes but shows what is left.
# Timings include the merge's R work.
#
# The model behind the per-interval rule: an interval's share of the total
# variation is its share of the time times the Gauss rule's error on it,
# which falls as exp(-2 n log(1 + 1/Q)) with n nodes, Q being the bridge's
# standard deviation in the middle against that at its narrower end blurred
# by the cell, sqrt(e^2 + h^2 / 6) (the near-singularity of the cell
# probabilities at the narrow ends sets the rate), widened by the move
# against the middle width: Q^2 = (mid / end)^2 + (c move / mid)^2. Nodes
# that equalise the marginal error per state, for a bound `tol` on the sum
# of the modelled errors: n_i = ceiling(log(tau_i beta_i / lambda) / beta_i),
# beta_i = 2 log(1 + 1 / Q_i), lambda = tol / sum(1 / beta_i).
#
# Run from the project root after `make install`:
#   LORMET_LIB=.lib Rscript bench/node-rule.R
# BENCH_STATES: "smoothed" (default) or "bridge".
# BENCH_TIME=1: only the seconds of bb_ud() of the six buffalo with their
# defaults (one list, and each alone; the fastest of REPS), for runs that
# alternate builds, e.g. against a build before the cap:
#   for i in 1 2 3; do for lib in /path/to/old .lib; do
#     BENCH_TIME=1 LORMET_LIB=$lib Rscript bench/node-rule.R; done; done
lib <- Sys.getenv("LORMET_LIB", ".lib")
if (dir.exists(lib)) .libPaths(c(normalizePath(lib), .libPaths()))
suppressPackageStartupMessages(library(lormet))
L <- asNamespace("lormet")
source("bench/wolf-herd.R")
kind <- Sys.getenv("BENCH_STATES", "smoothed")

buffalo <- read.csv(file.path(Sys.getenv("LORMET_SHARED_DATA", "../shared/data"), "buffalo.csv"))
tracks <- list()
for (id in unique(buffalo$id)) {
  track <- bb_track(buffalo[buffalo$id == id, ], time = "t", error = 20)
  tracks[[id]] <- list(track = track, diffusion = suppressWarnings(as.double(bb_diffusion(track))))
}
if (nzchar(Sys.getenv("BENCH_TIME"))) {
  reps <- as.integer(Sys.getenv("REPS", "5"))
  herd <- bb_track(buffalo, time = "t", error = 20, id = "id")
  fastest <- function(f) min(replicate(reps, system.time(suppressWarnings(f()))[["elapsed"]]))
  list_s <- fastest(function() bb_ud(herd))
  alone_s <- fastest(function() for (id in names(tracks)) bb_ud(tracks[[id]]$track))
  cat(sprintf("%s: bb_ud() of the six buffalo %.3f s as a list, %.3f s one by one\n",
              lib, list_s, alone_s))
  quit(save = "no")
}
herd <- wolf_herd()
for (k in c(2, 8)) tracks[[names(herd)[k]]] <- list(track = herd[[k]], diffusion = 300)
tracks$`wolf-like` <- list(track = bb_simulate(40, interval = 12 * 3600, diffusion = 400, error = 20, seed = 3),
                           diffusion = 400)
tracks$wide <- list(track = bb_simulate(400, interval = 6 * 3600, diffusion = 400, error = 20, seed = 3),
                    diffusion = 400)

# Gauss times and weights of `nodes` per interval, in panels of at most 32
node_rule <- function(fix_times, nodes) {
  d <- diff(fix_times)
  panels <- ceiling(nodes / 32)
  per <- ceiling(nodes / panels)
  rules <- lapply(seq_len(max(per)), L$gauss_legendre)
  parts <- lapply(seq_along(d), function(i) {
    r <- rules[[per[i]]]
    w <- d[i] / panels[i]
    start <- fix_times[i] + (seq_len(panels[i]) - 1) * w
    list(rep(start, each = per[i]) + w * r$nodes, rep(w * r$weights, panels[i]))
  })
  list(times = unlist(lapply(parts, `[[`, 1)), weights = unlist(lapply(parts, `[[`, 2)))
}

# the package's model (gauss_node_cap(), R/ud-nodes.R), at a bound `tol`
model_nodes <- function(bridges, profile, cell, tol) {
  L$gauss_node_cap(bridges$track, profile, cell, tol)
}

# States a pair of which lies within `alpha` of its narrower width (and
# whose variances differ by less than a share alpha) merged into one of the
# pair's weight, mean and second moment: the nodes on both sides of each fix
# (the k-th before and the k-th after), then the mirror nodes of each
# interval (the k-th from either end). Each state merges once; intervals of
# several panels are left alone.
merge_states <- function(states, nodes, alpha) {
  k <- length(nodes)
  single <- nodes <= 32
  base <- c(0, cumsum(ceiling(nodes / ceiling(nodes / 32)) * ceiling(nodes / 32)))[seq_len(k)]
  used <- logical(ncol(states))
  drop <- integer()
  merge <- function(a, b) {
    free <- !used[a] & !used[b]
    a <- a[free]
    b <- b[free]
    d2 <- (states[1, a] - states[1, b])^2 + (states[2, a] - states[2, b])^2
    lo <- pmin(states[3, a], states[3, b])
    near <- d2 < alpha^2 * lo & pmax(states[3, a], states[3, b]) < (1 + alpha) * lo
    a <- a[near]
    b <- b[near]
    wa <- states[4, a]
    wb <- states[4, b]
    w <- wa + wb
    for (r in 1:2) states[r, a] <<- (states[r, a] * wa + states[r, b] * wb) / w
    states[3, a] <<- (states[3, a] * wa + states[3, b] * wb) / w + wa * wb / w^2 * d2[near] / 2
    states[4, a] <<- w
    used[c(a, b)] <<- TRUE
    drop <<- c(drop, b)
  }
  after <- 2:k
  after <- after[single[after] & single[after - 1L]]
  for (p in seq_len(16)) {
    j <- after[nodes[after] >= 2 * p & nodes[after - 1L] >= 2 * p]
    if (length(j)) merge(base[j] - p + 1, base[j] + p)
  }
  for (p in seq_len(16)) {
    i <- which(single & nodes >= 2 * p)
    if (length(i)) merge(base[i] + p, base[i] + nodes[i] + 1 - p)
  }
  if (length(drop)) states[, -drop, drop = FALSE] else states
}

rows <- list()
for (name in names(tracks)) {
  track <- tracks[[name]]$track
  fn <- L$checked_diffusion(tracks[[name]]$diffusion, fix_times = track$time)
  bridges <- L$state_bridges(track, fn, kind)
  grid <- suppressWarnings(bb_ud(track, tracks[[name]]$diffusion, states = kind))$grid
  profile <- L$bridge_profile(bridges$track, bridges$diffusion)
  t0 <- track$time - track$time[1]
  dt <- diff(t0)
  states_of <- function(nodes) {
    states <- L$rule_states(bridges$track, node_rule(t0, nodes), bridges$diffusion, grid)
    if (is.null(attr(nodes, "merge"))) states else merge_states(states, nodes, attr(nodes, "merge"))
  }
  raster <- function(nodes) L$ud_raster_stripes(states_of(nodes), grid)
  reference <- raster(ceiling(dt / (stats::median(dt) / 32)))
  today <- ceiling(dt / L$default_time_step(track, grid$cell_size))
  model <- model_nodes(bridges, profile, grid$cell_size, 0.01)
  default <- L$state_rule(track$time, L$default_time_step(track, grid$cell_size), "gauss",
                          cap = model)
  stopifnot(identical(default, node_rule(t0, pmin(today, model))))
  rules <- list(today = today, `model 0.01` = model,
                `model 0.02` = model_nodes(bridges, profile, grid$cell_size, 0.02),
                `capped 0.01` = pmin(today, model),
                `today merged 0.4` = structure(today, merge = 0.4))
  seconds <- matrix(Inf, 3, length(rules))
  for (rep in 1:3) for (r in seq_along(rules)) {
    seconds[rep, r] <- system.time(raster(rules[[r]]))[["elapsed"]]
  }
  for (r in seq_along(rules)) {
    rows[[length(rows) + 1]] <- data.frame(
      track = name, rule = names(rules)[r], states = ncol(states_of(rules[[r]])),
      tv = signif(sum(abs(raster(rules[[r]]) - reference)) / 2, 2),
      seconds = signif(min(seconds[, r]), 2), vs_today = round(min(seconds[, 1]) / min(seconds[, r]), 2))
  }
}
cat(sprintf("Gauss nodes per interval (%s states) against 32 per median interval\n", kind))
print(do.call(rbind, rows), row.names = FALSE)
