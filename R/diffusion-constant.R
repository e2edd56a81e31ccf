# The maximum-likelihood constant diffusion of a track, and the leave-one-out
# likelihood of Brownian bridges that the windowed estimate shares: each
# left-out fix is predicted from the bridge between its neighbours.

# The constant estimate of a checked track of at least three fixes: the best
# of log-spaced candidates (or of the user's), with its profile and interval.
# `own_error` adds each left-out fix's own error variance to its record's
# (the corrected records); without it, the classic records.
diffusion_constant <- function(track, candidates = NULL, own_error = TRUE) {
  records <- bridged_records(track, leave_one_out_records(track, own_error))
  if (is.null(candidates)) {
    coarse <- default_candidates(records)
    first <- best_candidate(records, coarse)
    warn_if_on_edge(first, coarse, "the default candidates")
    candidates <- first * 10^(seq(-100, 100) * 0.0001)
    best <- best_candidate(records, candidates)
    # The default candidates stand for no limit on the diffusion: the
    # interval is the profile's, wherever it ends.
    searched <- range(coarse, candidates)
    bounds <- c(0, Inf)
    around <- NULL
  } else {
    candidates <- check_candidates(candidates)
    best <- best_candidate(records, candidates)
    if (is.na(best)) {
      stop_arg("candidates", "give no finite log-likelihood: under each of them some ",
               "left-out fix is impossibly far from its bridge; try larger values")
    }
    # Candidates under which some fix is impossible (0 for a fix exactly on
    # its bridge without error) take no part: the best may be the smallest
    # of the others, which says as much about the optimum.
    usable <- candidates[is.finite(bridge_loglik(records, candidates))]
    warn_if_on_edge(best, usable, if (length(usable) < length(candidates)) {
      "the `candidates` with a finite log-likelihood"
    } else {
      "`candidates`"
    })
    # The estimate is the best within the candidates' range, and so is its
    # interval: an end beyond the range is held at it.
    searched <- range(usable)
    bounds <- if (length(usable) > 1L) searched else c(0, Inf)
    # The profile's maximum lies between the best's neighbours.
    k <- match(best, usable)
    around <- if (length(usable) > 1L) usable[c(max(k - 1L, 1L), min(k + 1L, length(usable)))]
  }
  ci <- profile_interval(records, best, bounds = bounds, around = around)
  edge <- if (searched[1] < searched[2] && best == searched[1]) "smallest"
          else if (searched[1] < searched[2] && best == searched[2]) "largest"
  structure(best, candidates = candidates, loglik = bridge_loglik(records, candidates),
            ci = ci[c("lower", "upper")], ci_bounded = attr(ci, "bounded"),
            ci_widened = attr(ci, "widened"),
            edge = edge,
            n_bridges = ncol(records), estimator = if (own_error) "records" else "bridge",
            class = "bb_diffusion")
}


# One record per left-out fix (the 2nd, 4th, ... 1-based), as a 3 x N matrix
# whose columns are the records of the native search: squared distance from
# the bridge mean, the factor of the diffusion in the variance, the variance
# from the location errors. The left-out fix is observed with its own error
# as well: `own_error` adds its variance, without which the distance's
# variance is short of it and the estimate tends to D + 2 e^2 / dt (the
# classic records, for a comparison with the estimator as first published).
leave_one_out_records <- function(track, own_error = TRUE) {
  n <- nrow(track)
  mid <- seq(2L, n - 1L, by = 2L)
  before <- mid - 1L
  after <- mid + 1L
  t <- track$time
  span <- t[after] - t[before]
  alpha <- (t[mid] - t[before]) / span
  pred_x <- (1 - alpha) * track$x[before] + alpha * track$x[after]
  pred_y <- (1 - alpha) * track$y[before] + alpha * track$y[after]
  var <- track$error^2
  rbind((track$x[mid] - pred_x)^2 + (track$y[mid] - pred_y)^2,
        span * alpha * (1 - alpha),
        (1 - alpha)^2 * var[before] + alpha^2 * var[after] + if (own_error) var[mid] else 0)
}

# Summed log-likelihood of the bridges under each candidate, for the profile:
# the log of the isotropic bivariate normal density, taken directly so that
# far-off candidates keep a finite, comparable value.
bridge_loglik <- function(records, candidates) {
  vapply(candidates, function(c) sum(bridge_terms(records[1, ], records[2, ], records[3, ], c)),
         numeric(1))
}

# Each bridge's log-likelihood term under diffusion c: squared distance d
# from the bridge mean, diffusion factor f, error variance e.
bridge_terms <- function(d, f, e, c) {
  v <- f * c + e
  -d / (2 * v) - log(2 * pi * v)
}

# The first derivative of each term in log(diffusion).
bridge_slopes <- function(d, f, e, c) {
  v <- f * c + e
  c * f * (d / (2 * v^2) - 1 / v)
}

# Log-spaced candidates, 100 to the decade. Half the squared distance over
# the diffusion factor is each bridge's own estimate when location errors are
# negligible. 1e-4 to 1e4 times their median covers heavy-tailed steps and
# errors that dominate the movement. The likelihood falls beyond the largest
# single estimate (each bridge's term decreases there), so the grid reaches
# at least that far up even when one bridge is an extreme outlier.
default_candidates <- function(records) {
  own <- records[1, ] / (2 * records[2, ])
  scale <- stats::median(own)
  if (!(scale > 0)) scale <- if (max(own) > 0) max(own) else 1
  top <- max(4, ceiling(100 * log10(max(own) / scale)) / 100)
  scale * 10^(seq(-400, 100 * top) / 100)
}

# The native search: the candidate with the largest summed log-likelihood,
# NA when no candidate has a finite one.
best_candidate <- function(records, candidates) {
  native_diffusion_static(records, candidates)
}

check_candidates <- function(candidates) {
  candidates <- check_numeric_vector(candidates, "candidates")
  neg <- which(candidates < 0)
  if (length(neg)) {
    stop_arg("candidates", "must be non-negative; element ", neg[1], " is ",
             format(candidates[neg[1]]))
  }
  sort(unique(candidates))
}

warn_if_on_edge <- function(best, candidates, what) {
  if (length(candidates) < 2L) return(invisible())
  side <- if (best == candidates[1]) {
    "smallest"
  } else if (best == candidates[length(candidates)]) {
    "largest"
  }
  if (!is.null(side)) {
    warn_lormet(sprintf("the best diffusion, %s, is the %s of %s: the optimum may lie outside them",
                        format(best, digits = 4), side, what), "lormet_warning_edge")
  }
  invisible()
}

# The 95 % confidence interval of the diffusion from its likelihood profile:
# the values on either side of the maximum where the log-likelihood has
# fallen by qchisq(0.95, 1) / 2 = 1.92. The maximum is that of the
# continuous profile near the best candidate (within a factor e, or between
# `around`, the best's neighbouring candidates), within `bounds`, so that a
# coarse set of candidates does not shift the interval; the ends are those
# of profile_ends(), held within `bounds` (the range of a user's candidates,
# whose best is the best within that range): attribute `bounded` says which
# end is held there. The interval always holds `best`, also where the
# candidates are too coarse for the profile's own interval to reach it.
profile_interval <- function(records, best, level = 0.95, bounds = c(0, Inf), around = NULL) {
  start <- if (best > 0) best else max(records[1, ] / (2 * records[2, ]), 1e-300)
  loglik <- function(log_d) bridge_loglik(records, exp(log_d))
  search <- if (is.null(around)) {
    c(max(log(start) - 1, log(bounds[1])), min(log(start) + 1, log(bounds[2])))
  } else {
    c(max(log(around[1]), log(start) - 12 * log(10)), log(around[2]))
  }
  centre <- log(start)
  top <- loglik(centre)
  if (search[1] < search[2]) {
    peak <- stats::optimize(loglik, search, maximum = TRUE, tol = 1e-10)
    if (peak$objective >= top) {
      centre <- peak$maximum
      top <- peak$objective
    }
  }
  all_bridges <- list(d = records[1, ], f = records[2, ], e = records[3, ],
                      range = rep(1L, ncol(records)),
                      sum = function(x) sum(x))
  ends <- profile_ends(all_bridges, centre, top, level)
  bounded <- c(lower = ends$lower < bounds[1], upper = ends$upper > bounds[2])
  held <- c(lower = max(ends$lower, bounds[1]), upper = min(ends$upper, bounds[2]))
  structure(c(lower = min(held[["lower"]], best), upper = max(held[["upper"]], best)),
            bounded = bounded,
            widened = if (best < held[["lower"]] || best > held[["upper"]]) held)
}

# The ends of the profile intervals of several sets of bridges at once (the
# constant estimate's one set, or the windows' sides): `bridges` holds the
# records d, f, e of all sets laid end to end, the set each belongs to
# (`range`) and `sum`, which sums a per-bridge quantity per set. `centre` is
# each set's maximum in log(diffusion) and `top` its log-likelihood; an end
# is where the log-likelihood has fallen to `top - qchisq(level, 1) / 2`.
# `lower_at` and `upper_at` may bracket each end, as points in
# log(diffusion) inside (at or above the cut) and outside (below it), with
# the log-likelihood's excess over the cut at each; without
# them the outside point is the first whole decade from the centre that lies
# below the cut, and where none does within twelve decades (location errors
# explain the scatter, so the profile stays high down to a diffusion 1e-12
# times the maximum) the end is 0, or Inf above. Each end is then found by
# regula falsi and then Newton steps in log(diffusion) on the exact
# log-likelihood, bisecting the bracket whenever a step would leave it,
# until a step is under 1e-8 in log(diffusion).
profile_ends <- function(bridges, centre, top, level = 0.95, lower_at = NULL, upper_at = NULL) {
  cut <- top - stats::qchisq(level, 1) / 2
  excess <- function(theta) {
    bridges$sum(bridge_terms(bridges$d, bridges$f, bridges$e, exp(theta)[bridges$range])) - cut
  }
  end <- function(direction, bracket) {
    if (is.null(bracket)) bracket <- decade_bracket(excess, centre, direction)
    inside <- bracket$inside
    outside <- bracket$outside
    open <- !is.na(outside)
    # The first point by regula falsi between the bracket's values, which
    # puts Newton's method close enough to converge in a few steps.
    share <- bracket$inside_excess / (bracket$inside_excess - bracket$outside_excess)
    theta <- inside + ifelse(is.finite(share), share, 0.5) * (outside - inside)
    for (iteration in seq_len(200)) {
      if (!any(open)) break
      c <- exp(theta)[bridges$range]
      g <- bridges$sum(bridge_terms(bridges$d, bridges$f, bridges$e, c)) - cut
      above <- !is.na(g) & g >= 0
      inside[above] <- theta[above]
      outside[!above] <- theta[!above]
      newton <- theta - g / bridges$sum(bridge_slopes(bridges$d, bridges$f, bridges$e, c))
      # A Newton step under 1e-8 leaves an error of the order of its square,
      # below the rounding of the log-likelihood: it is the last. Taking it
      # without the bracket test keeps rounding at the root from sending a
      # converged end into bisection.
      last <- !is.na(newton) & abs(newton - theta) < 1e-8
      within <- last | (!is.na(newton) & (newton - inside) * (newton - outside) < 0)
      theta <- ifelse(open, ifelse(within, newton, (inside + outside) / 2), theta)
      open <- open & !last & abs(outside - inside) > 1e-12
    }
    ifelse(is.na(bracket$outside), if (direction < 0) 0 else Inf, exp(theta))
  }
  list(lower = end(-1, lower_at), upper = end(1, upper_at))
}

# The bracket of an end from the centre outwards, one decade at a time: the
# last point at or above the cut and the first below it (NA where none lies
# below within twelve decades). A log-likelihood of -Inf is below the cut.
decade_bracket <- function(excess, centre, direction) {
  inside <- centre
  inside_excess <- excess(centre)
  outside <- outside_excess <- rep(NA_real_, length(centre))
  for (decades in 1:12) {
    open <- is.na(outside)
    if (!any(open)) break
    trial <- centre + direction * decades * log(10)
    g <- excess(trial)
    below <- open & !is.na(g) & g < 0
    higher <- open & !below
    outside[below] <- trial[below]
    outside_excess[below] <- g[below]
    inside[higher] <- trial[higher]
    inside_excess[higher] <- g[higher]
  }
  list(inside = inside, outside = outside, inside_excess = inside_excess,
       outside_excess = outside_excess)
}
