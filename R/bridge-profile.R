# The bridge profile: the widths of a track's bridges at the quarter points
# of its intervals, for default grids, the window the raster will need and
# the cost estimates, without the states of the raster. Each state is the
# native bridge's own double: in closed form on whole vectors for the
# diffusions the native bridge integrates in closed form over whole
# intervals (a constant, a path with one piece an interval), through the
# native bridge otherwise.

# The widths of a track's bridges, for default grids and cost estimates:
# the standard deviation per coordinate at the quarter points of every
# interval between fixes, the middle one being about where a bridge is
# widest (exactly there when both fixes have the same error), each point
# standing for a third of its interval. A single fix has its error. With
# `places`, the points' means and the fixes at both ends of each interval
# (`x`, `y`, `ends_x`, `ends_y`) place the sample for the plans of pools
# (ud_plan()); without, they are left out, as they would weigh more than
# the widths (88 bytes a fix against 56). A chunk of intervals at a time,
# each state exactly as the native bridge gives it (a state is the same at
# its time whatever other times are asked): in closed form for the diffusions
# the native bridge integrates in closed form over whole intervals
# (profile_states()), through the native bridge on the chunk's own fixes
# otherwise. With `most`, a profile of more intervals is the even sample of
# `most` of them that profile_state_seconds() would take of it (the same
# estimate, at a fraction of the work on long tracks), its `widest` from the
# sample, the longest interval and the fixes' errors.
bridge_profile <- function(track, diffusion_fn, places = FALSE, chunk = ud_piece_size %/% 3L,
                           most = Inf) {
  n <- nrow(track)
  if (n < 2L) return(list(sd = track$error[1], weight = 1, widest = track$error[1]))
  t <- track$time
  # intervals longer than the track's max_gap carry no bridge
  max_gap <- attr(track, "max_gap", exact = TRUE)
  dt <- if (!is.null(max_gap)) diff(t)
  # the bridged intervals (by their first fix), each walked on the clock of
  # its run's first fix; their lengths are those of diff(), taken where
  # needed
  at_fix <- if (is.null(max_gap)) seq_len(n - 1L) else which(dt <= max_gap)
  if (!length(at_fix)) return(list(sd = track$error, weight = rep(1, n), widest = max(track$error)))
  runs <- track_runs(track)
  closed <- closed_integral(diffusion_fn, t)
  longest <- NULL
  if (length(at_fix) > most) {
    longest <- if (is.null(max_gap)) interval_extremes(t)[["at"]] else at_fix[which.max(dt[at_fix])]
    at_fix <- at_fix[as.integer(round(seq(1, length(at_fix), length.out = most)))]
  }
  k <- length(at_fix)
  sd <- numeric(3 * k)
  x <- if (places) numeric(3 * k)
  y <- if (places) numeric(3 * k)
  for (lo in seq.int(1L, k, by = chunk)) {
    i <- at_fix[lo:min(k, lo + chunk - 1L)]
    first <- if (nrow(runs) == 1L) runs[1L, "first"]
             else runs[findInterval(i, runs[, "first"]), "first"]
    states <- profile_states(track, i, first, t[i + 1L] - t[i], diffusion_fn, closed, places)
    cols <- (3L * lo - 2L):(3L * (lo + length(i) - 1L))
    sd[cols] <- sqrt(states$var)
    if (places) {
      x[cols] <- states$x
      y[cols] <- states$y
    }
    # the chunk's vectors are garbage now: a collection of the young
    # generation frees them before the next chunk piles up more
    rm(i, first, states, cols)
    if (k > chunk) invisible(gc(full = FALSE))
  }
  dt <- t[at_fix + 1L] - t[at_fix]
  # the fixes' errors at both ends of each bridged interval, for estimates
  # that weigh the bridges' ends
  ends <- rbind(track$error[at_fix], track$error[at_fix + 1L])
  widest <- max(sd, track$error)
  if (!is.null(longest)) {
    first <- runs[findInterval(longest, runs[, "first"]), "first"]
    widest <- max(widest, sqrt(profile_states(track, longest, first, t[longest + 1L] - t[longest],
                                              diffusion_fn, closed, FALSE)$var))
  }
  profile <- list(sd = sd, weight = rep(dt / 3, each = 3L), ends = ends, widest = widest)
  if (!places) return(profile)
  c(profile, list(x = x, y = y,
                  ends_x = rbind(track$x[at_fix], track$x[at_fix + 1L]),
                  ends_y = rbind(track$y[at_fix], track$y[at_fix + 1L])))
}

# The intervals of a sampled profile: those profile_state_seconds() takes.
profile_sample_intervals <- 2^20

# The bridge states (x, y, var; x and y only with `places`) at the
# quarter points of intervals `i` (from fix i to fix i + 1, of lengths
# `dt`), three an interval in order, their runs starting at fixes `first`
# (one for all when they lie in one run).
# With a closed form of the interval integrals (closed_integral()), the
# native bridge's own arithmetic on whole vectors: the times and fix times
# on the clock of the run's first fix as local_bridge_states() puts them,
# the segment integral and the share of it by each time, the linear share
# of time where the segment's is not positive, and the mean and variance in
# the order of its operations, so that every double is the native one.
# Otherwise, or where a closed form would not be the native's (a time on a
# fix, integrals the native bridge leaves to R), the native bridge on each
# run's fixes of the chunk.
profile_states <- function(track, i, first, dt, diffusion_fn, closed, places) {
  fractions <- c(0.25, 0.5, 0.75)
  t <- track$time
  start <- t[i]
  segment <- NULL
  if (!is.null(closed)) {
    s <- t[first]
    # (the local clock starts at the run's first fix: no time is negative)
    t0 <- start - s
    t1 <- t[i + 1L] - s
    segment <- closed$integral(t1 - t0, t1, i)
  }
  if (!is.null(segment) && !anyNA(segment)) {
    v0 <- track$error[i]^2
    v1 <- track$error[i + 1L]^2
    m <- length(i)
    # (three variables, not a list: a list's element is copied when changed)
    var <- matrix(0, 3L, m)
    x <- if (places) matrix(0, 3L, m)
    y <- if (places) matrix(0, 3L, m)
    linear <- !(segment > 0)
    any_linear <- any(linear)
    for (a in 1:3) {
      local <- (fractions[a] * dt + start) - s
      if (!all(local > t0 & local <= t1)) break
      w <- closed$integral(local - t0, local, i) / segment
      if (anyNA(w) && anyNA(w[!linear])) break
      if (any_linear) w[linear] <- (local[linear] - t0[linear]) / (t1[linear] - t0[linear])
      u <- 1 - w
      var[a, ] <- w * w * v1 + (u * u * v0 + w * u * segment)
      if (places) {
        x[a, ] <- w * track$x[i + 1L] + u * track$x[i]
        y[a, ] <- w * track$y[i + 1L] + u * track$y[i]
      }
      rm(local, w, u)
      if (a == 3L) return(list(x = as.vector(x), y = as.vector(y), var = as.vector(var)))
    }
  }
  # each run of the chunk on its own fixes, from the first interval's to
  # the last's
  first <- rep_len(first, length(i))
  times <- as.vector(outer(fractions, dt) + rep(start, each = 3L))
  out <- list(x = numeric(length(times)), y = numeric(length(times)), var = numeric(length(times)))
  for (r in unique(first)) {
    own <- which(first == r)
    rows <- i[own[1]]:(i[own[length(own)]] + 1L)
    cols <- (3L * own[1] - 2L):(3L * own[length(own)])
    fn <- diffusion_over(diffusion_fn, t[rows[1]], t[rows[length(rows)]])
    states <- with_integration_errors(
      local_bridge_states(track_fix_matrix(track, rows), fn, times[cols], 0, t[r])
    )
    out$x[cols] <- states[1, ]
    out$y[cols] <- states[2, ]
    out$var[cols] <- states[3, ]
  }
  out
}

# The integrals of `diffusion_fn` over intervals of `length` ending at
# `upper` (0 <= upper - length <= upper) within the intervals between fixes
# `i` (fixes at `fix_times`), as the native bridge forms them without R,
# for the two marks it integrates in closed form with one piece an
# interval: a constant (the Kronrod sum of the constant times half the
# length, NaN where the native integral leaves it to R), or a path whose
# breaks are the fix times (a path of the smoothed states: value times
# length). Intervals within a relative 1e-10 of their bounds are 0, as the
# native integral has them. NULL for any other diffusion.
closed_integral <- function(diffusion_fn, fix_times) {
  constant <- attr(diffusion_fn, "lormet_constant", exact = TRUE)
  zero_short <- function(value, length, upper) {
    # (two passes that find none spare the vectors of the test)
    if (min(length) > 1e-10 * max(upper)) return(value)
    short <- length <= 1e-10 * upper
    if (any(short)) value[short] <- 0
    value
  }
  if (is.double(constant) && length(constant) == 1L) {
    kronrod <- kronrod_constant(diffusion_fn, constant)
    if (is.na(kronrod)) return(NULL)
    # below this, R's quadrature does not accept its first estimate
    floored <- .Machine$double.xmin / (.Machine$double.eps * 50)
    return(list(integral = function(length, upper, i) {
      value <- kronrod * (length * .5)
      if (constant != 0) value[!(value > floored)] <- NaN
      zero_short(value, length, upper)
    }))
  }
  path <- attr(diffusion_fn, "lormet_path", exact = TRUE)
  if (is.list(path) && is.double(path$breaks) && is.double(path$values) &&
      length(path$values) == length(fix_times) - 1L && identical(path$breaks, fix_times)) {
    values <- path$values
    return(list(integral = function(length, upper, i) {
      zero_short(0 + values[i] * length, length, upper)
    }))
  }
  NULL
}

# The native integral of a constant over an interval of two seconds, that
# is its Kronrod sum: the variance of the bridge between two fixes without
# error, halfway, is a quarter of it, exactly. (The native sum's weights
# are the ones its compiler read; R's reading of the same decimals need not
# round alike.) Constants so small that the native integral would leave
# them to R have none.
kronrod_constant <- function(diffusion_fn, value) {
  if (value != 0 && value < 1e-280) return(NA_real_)
  4 * local_bridge_states(matrix(c(0, 0, 0, 0, 0, 0, 0, 2), 4L), diffusion_fn, 1)[3, 1]
}
