# Rasters in stripes of grid rows. A stripe is a run of y centres; its raster
# is the same native call as the whole grid's, on those y centres only. The
# native rasters compute every cell from its own centre, the x centres and
# the components, in component order, so a stripe's cells hold exactly the
# doubles of the whole-grid call, and the raster is the same for any number
# of stripes and workers. Under a parallel future plan the stripes run as
# future jobs (future.apply, as the animals do), otherwise one after another
# in this process; a bar follows them in interactive sessions.
# The runner of the jobs and the parallel policy are in parallel.R.

# Rows of a stripe of a sequential run: about a million cells, so that a
# stripe's native raster and its copy into the result stay small against
# the result, and the bar moves often enough.
stripe_cells <- 2^20

# How many stripes a raster of `cells` cells and `ny` rows gets: one per
# worker under a parallel plan (stripes of at least `min_rows`), in
# one process enough to keep each about
# `stripe_cells`; `work` may ask for more in one process (a raster whose
# stripes cost little extra, for the bar).
stripe_count <- function(cells, ny, workers = stripe_workers(), work = 0,
                         min_rows = stripe_min_rows) {
  n <- if (workers > 1L) min(workers, ny %/% min_rows)
       else max(ceiling(cells / stripe_cells), ceiling(work))
  as.integer(max(1, min(ny, n)))
}

# Rows of a stripe of a parallel run, at least. A component that reaches a
# stripe costs it the erf differences along its x window, some 40 cell
# updates per column (17 ns against 0.4 ns), as if it reached 40 more rows;
# stripes of 100 rows or more keep that below half of the work. The other
# rasters repeat little per stripe.
stripe_min_rows <- 100L

# A function and the functions of its closure (such as the user's function
# that checked_diffusion() wraps), for a job to carry: future looks for the
# globals a job needs in the functions it holds, not in their closures, so
# that a user's function reading a variable of the workspace would find it
# missing on a worker.
carried_functions <- function(fn) {
  env <- environment(fn)
  if (is.null(env) || isNamespace(env) || identical(env, globalenv())) return(list(fn))
  inner <- mget(ls(env, all.names = TRUE), envir = env)
  c(list(fn), Filter(is.function, inner))
}
