# Helpers of the raster benchmarks (bench/ud.R, bench/ud-tiles.R): building a
# variant of a kernel source as a shared object of its own, a track's
# constant diffusion, its bridge states as the raster's components, square
# grids over a track, and the native raster of the components.
# Sourced from the project root: source("bench/raster-helpers.R").

# Builds and loads the shared object `name` from the C++ lines `source` with
# R CMD SHLIB in a temporary directory; `makevars` lines go to its Makevars.
build_shared_object <- function(name, source, makevars = character()) {
  dir <- tempfile(paste0(name, "-"))
  dir.create(dir)
  writeLines(source, file.path(dir, paste0(name, ".cpp")))
  if (length(makevars)) writeLines(makevars, file.path(dir, "Makevars"))
  old <- setwd(dir)
  on.exit(setwd(old))
  out <- system2(file.path(R.home("bin"), "R"), c("CMD", "SHLIB", paste0(name, ".cpp")),
                 stdout = TRUE, stderr = TRUE)
  so <- file.path(dir, paste0(name, .Platform$dynlib.ext))
  if (!file.exists(so)) stop("could not build ", name, ":\n", paste(out, collapse = "\n"))
  dyn.load(so)
}

# Leave-one-out records of every second fix against its two neighbours.
best_constant_diffusion <- function(track, candidates) {
  i <- seq(2, ncol(track) - 1, by = 2)
  span <- track[4, i + 1] - track[4, i - 1]
  u <- (track[4, i] - track[4, i - 1]) / span
  px <- (1 - u) * track[1, i - 1] + u * track[1, i + 1]
  py <- (1 - u) * track[2, i - 1] + u * track[2, i + 1]
  records <- rbind((track[1, i] - px)^2 + (track[2, i] - py)^2, span * u * (1 - u),
                   (1 - u)^2 * track[3, i - 1] + u^2 * track[3, i + 1] + track[3, i])
  .C("diffusion_static", best = NA_real_, as.double(records), length(i),
     as.double(candidates), length(candidates), NAOK = TRUE, PACKAGE = "lormet")$best
}

components <- function(track, diffusion, k) {
  times <- seq(track[4, 1], track[4, ncol(track)], length.out = k)
  st <- .Call("UDTimesteps", track, list(function(t) rep(diffusion, length(t))), times,
              PACKAGE = "lormet")
  list(k = k, mx = st[1, ], my = st[2, ], v = st[3, ], w = st[4, ] / sum(st[4, ]))
}

square_grid <- function(track, n, buffer) {
  xr <- range(track[1, ]) + c(-buffer, buffer)
  yr <- range(track[2, ]) + c(-buffer, buffer)
  cell <- max(diff(xr), diff(yr)) / n
  centres <- function(r) mean(r) + (seq_len(n) - (n + 1) / 2) * cell
  list(x = centres(xr), y = centres(yr), cell = cell)
}

fast_raster <- function(cmp, grid, package = "lormet") {
  .C("utilizationDistribution", raster = double(length(grid$x) * length(grid$y)), 0L,
     as.integer(cmp$k), cmp$mx, cmp$my, cmp$v, cmp$w, grid$x, grid$y,
     length(grid$y), length(grid$x), PACKAGE = package)$raster
}

