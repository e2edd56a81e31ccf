# Positions of a track conditioned on all its fixes, and the bridges that
# give the occurrence distribution between them.
#
# What it computes. Within each run of fixes between gaps, the animal's
# true positions X_1 .. X_n follow a Brownian motion whose variance per
# coordinate over interval i (from fix i to fix i + 1) is q_i, the integral
# of the diffusion over it, and fix i observes X_i with an independent
# normal error of variance r_i per coordinate (the fix's error squared).
# The position at each fix given every fix of the run is normal, with the
# smoothed mean m_i and variance P_i per coordinate; C_i is the covariance
# of the positions at fixes i and i + 1. Between the two fixes, at the share
# a of the interval's integrated diffusion, the path given X_i and X_i+1 is
# the Brownian bridge, and nothing else the fixes say adds to that (the
# motion is Markov and the errors independent), so the position given every
# fix is normal with mean (1 - a) m_i + a m_i+1 and variance
#   a (1 - a) q_i + (1 - a)^2 P_i + a^2 P_i+1 + 2 a (1 - a) C_i.
# That is the bridge between "fixes" at m_i and m_i+1 with variances P_i
# and P_i+1 whose segment integral is q_i + 2 C_i, reached with the same
# shares a: the diffusion scaled by 1 + 2 C_i / q_i on interval i (and
# 2 C_i / T_i, constant, on an interval with q_i = 0, where a is the share
# of time). track_bridges() builds that track and that diffusion, which
# the native bridge walks unchanged.
#
# Method. The Kalman filter forward over the run (flat prior at its first
# fix), then the Rauch-Tung-Striebel smoother backward. The variances do
# not depend on the coordinates, so one recursion serves x and y. Both
# passes are O(n), the runs restarting at their first fix.
#   filter:   p = F_{i-1} + q_{i-1};  K = p / (p + r_i);
#             f_i = (1 - K) f_{i-1} + K z_i;  F_i = K r_i
#   smoother: G = F_i / (F_i + q_i);  m_i = (1 - G) f_i + G m_{i+1};
#             P_i = G q_i + G^2 P_{i+1};  C_i = G P_{i+1}
# The variances are a loop over the fixes but where they stand still: with
# even intervals and errors they reach their fixed point, exactly, within
# a few dozen fixes, and the stretch over which the inputs repeat is filled
# at once. The means are then linear recursions with constant coefficients
# over those stretches, which stats::filter() runs in compiled code with
# the loop's own operations.
# P_i = G q_i + G^2 P_{i+1} is the textbook F_i + G^2 (P_{i+1} - F_i - q_i)
# with the cancellation taken out: every variance is a sum of products of
# non-negative terms.
#
# Accuracy. With no subtraction in the variances, each step adds a few
# rounding errors of relative size 2^-53 and none is amplified (G <= 1), so
# P and C are correct to about n ulp at worst and far better in practice
# (tests/testthat/test-smooth.R compares them with a dense conditioning by
# solve() to 1e-10 relative). A fix without error (r_i = 0) is its own
# smoothed position exactly: m_i = z_i, P_i = 0 and the C of both its
# intervals 0, so a track of such fixes gives exactly its own bridges.
#
# References. Kalman, R. E. (1960) A new approach to linear filtering and
# prediction problems. Journal of Basic Engineering 82, 35-45. Rauch,
# H. E., Tung, F. and Striebel, C. T. (1965) Maximum likelihood estimates
# of linear dynamic systems. AIAA Journal 3, 1445-1450. Fleming, C. H. et
# al. (2016) Estimating where and how animals travel: an optimal framework
# for path reconstruction from autocorrelated tracking data. Ecology 97,
# 576-582, for the occurrence distribution as the conditioned path.

# The states a verb walks: "smoothed" (every position conditioned on every
# fix of its run) or "bridge" (the classic bridges between the fixes).
check_states <- function(states, arg = "states") {
  choices <- c("smoothed", "bridge")
  if (identical(states, choices)) return(choices[1])
  if (!is.character(states) || length(states) != 1L || is.na(states) || !states %in% choices) {
    stop_arg(arg, "must be \"smoothed\" or \"bridge\", not ", describe_type(states))
  }
  states
}

# The smoothed positions of fixes at `x`, `y` with error variances `r`:
# `q[i]` is the diffusion integral from fix i to fix i + 1 (the last one
# unused) and `first` marks the first fix of each run. A list of the means
# `x`, `y`, the variances `var` and `cov`, the covariance of fix i with fix
# i + 1 (0 where fix i ends a run). `r` and `q` are finite and non-negative
# (the verbs check errors and diffusions); a NaN coordinate gives NaN means
# along its run and leaves the variances as they are.
smoothed_fixes <- function(x, y, r, q, first) {
  # a fix without error, or the first of its run under a flat prior, is
  # its own filtered position: gain 1
  forward <- filter_variances(r, q, r == 0 | first)
  # (taken below; the linter does not see a name in a string)
  fx <- linear_recursion(x, forward$gain, forward$steady) # nolint: object_usage_linter.
  fy <- linear_recursion(y, forward$gain, forward$steady) # nolint: object_usage_linter.
  fv <- forward$var
  rm(forward)
  # the last fix of a run is its own smoothed position; so is a filtered
  # position without variance, which the later fixes cannot move (and
  # F_i + q_i may be 0 then): gain 0
  stop <- c(first[-1L], TRUE) | fv == 0
  # (each pass takes its vector over and writes into it: see take())
  backward <- smoother_variances(take("fv"), q, stop)
  rm(stop)
  mx <- linear_recursion(take("fx"), backward$gain, backward$steady, backward = TRUE)
  my <- linear_recursion(take("fy"), backward$gain, backward$steady, backward = TRUE)
  list(x = mx, y = my, var = backward$var, cov = backward$cov)
}

# The filter's variances F_i and gains K_i, 1 at the fixes that `reset`,
# and its `steady` stretches (first and last fix of each) of one gain. On a
# track of even intervals and errors the recursion reaches its fixed point
# after a few dozen fixes, exactly, and stays there for as long as its
# inputs (q_(i-1), r_i) repeat: such a stretch is filled at once.
filter_variances <- function(r, q, reset) {
  n <- length(r)
  gain <- numeric(n)
  var <- numeric(n)
  steady <- list()
  # with one error and one interval integral throughout, a stretch lasts
  # to the next reset
  intervals <- if (length(q) >= n) q[seq_len(n - 1L)] else q
  even <- n > 2L && min(r) == max(r) && min(intervals) == max(intervals)
  rm(intervals)
  resets <- if (even) which(reset)
  v <- 0
  i <- 1L
  while (i <= n) {
    ri <- r[i]
    if (reset[i]) {
      k <- 1
      v <- ri
    } else {
      p <- v + q[i - 1L]
      k <- p / (p + ri)
      # (K r rather than p r / (p + r), whose product may overflow at
      # errors near the largest a track takes)
      now <- k * ri
      if (now == v && i < n) {
        # the fixes whose inputs are this step's repeat it
        qi <- q[i - 1L]
        to <- if (even) c(resets[resets > i], n + 1L)[1] - 1L
              else repeated_until(i, n, function(j) !reset[j] & r[j] == ri & q[j - 1L] == qi)
        if (to > i) {
          gain[i:to] <- k
          var[i:to] <- v
          steady[[length(steady) + 1L]] <- c(i, to)
          i <- to + 1L
          next
        }
      }
      v <- now
    }
    gain[i] <- k
    var[i] <- v
    i <- i + 1L
  }
  list(gain = gain, var = var, steady = steady)
}

# The smoother's gains G_i (0 at the fixes that `stop` it), variances P_i
# and covariances C_i from the filter's variances `fv`, backward, with its
# steady stretches (first and last fix) as in filter_variances().
smoother_variances <- function(fv, q, stop) {
  fv <- taken(fv)
  n <- length(fv)
  gain <- numeric(n)
  cov <- numeric(n)
  steady <- list()
  later <- 0
  i <- n
  while (i >= 1L) {
    f <- fv[i]
    if (stop[i]) {
      later <- f
      i <- i - 1L
      next
    }
    qi <- q[i]
    g <- f / (f + qi)
    c_i <- g * later
    now <- g * qi + g * g * later
    if (now == later && i > 1L) {
      to <- repeated_until(i, 1L, function(j) !stop[j] & fv[j] == f & q[j] == qi)
      if (to < i) {
        gain[to:i] <- g
        cov[to:i] <- c_i
        fv[to:i] <- later
        steady[[length(steady) + 1L]] <- c(to, i)
        i <- to - 1L
        next
      }
    }
    later <- now
    gain[i] <- g
    cov[i] <- c_i
    fv[i] <- later
    i <- i - 1L
  }
  list(gain = gain, var = give("fv"), cov = cov, steady = steady)
}

# The last fix from `i` towards `end` (either way) up to which `same(j)`
# holds for every fix after i, read in blocks that grow from a few fixes,
# so that a short stretch costs little and a long one no vector of its
# length (the young generation collected after each of the largest, so
# that their garbage does not pile up).
repeated_until <- function(i, end, same, most = 262144L) {
  step <- if (end >= i) 1L else -1L
  to <- i
  block <- 16L
  while (to != end) {
    far <- if (step > 0L) min(end, to + block) else max(end, to - block)
    j <- seq.int(to + step, far, by = step)
    off <- which(!same(j))
    if (length(off)) return(j[off[1]] - step)
    to <- far
    if (block == most) invisible(gc(full = FALSE))
    block <- min(most, 4L * block)
  }
  to
}

# The filter's means y_i = (1 - K_i) y_(i-1) + K_i z_i from y_0 = 0, left to
# right, or with `backward` the smoother's y_i = G_i y_(i+1) + (1 - G_i) z_i
# from the last fix (`gain` K or G, `z` the fixes or the filtered means; a
# box of take() is written into). On the `steady` stretches of one gain the
# recursion has constant coefficients and goes to stats::filter(), a block
# at a time: its recursive sum forms the term plus the product of the
# previous value and the coefficient, the loop's very products and sum
# (addition commutes), so the same doubles; the other fixes take that loop.
# A non-finite term (a NaN coordinate) takes the loop throughout, which
# carries NaN on where the filter would give NA.
linear_recursion <- function(z, gain, steady, backward = FALSE, block = 65536L) {
  # y_i is written where z_i was, once read
  y <- taken(z)
  rm(z)
  n <- length(y)
  if (!all(is.finite(y))) steady <- list()
  ends <- vapply(steady, function(s) if (backward) s[2] else s[1], 1)
  # the stretches in the order of the walk
  steady <- steady[order(if (backward) -ends else ends)]
  step <- if (backward) -1L else 1L
  at <- if (backward) n else 1L
  prev <- 0
  for (s in c(steady, list(NULL))) {
    first <- if (is.null(s)) (if (backward) 0L else n + 1L) else if (backward) s[2] else s[1]
    last <- if (backward) s[1] else s[2]
    # the fixes before the stretch, by the loop
    for (i in if ((first - at) * step > 0L) seq.int(at, first - step, by = step)) {
      k <- gain[i]
      prev <- if (backward) k * prev + (1 - k) * y[i] else (1 - k) * prev + k * y[i]
      y[i] <- prev
    }
    if (is.null(s)) break
    k <- gain[first]
    carry <- if (backward) k else 1 - k
    weight <- if (backward) 1 - k else k
    for (lo in seq.int(first, last, by = step * block)) {
      end <- if (backward) max(last, lo - block + 1L) else min(last, lo + block - 1L)
      own <- seq.int(lo, end, by = step)
      y[own] <- stats::filter(weight * y[own], carry, method = "recursive", init = prev)
      prev <- y[own[length(own)]]
      # the block's copies are garbage now: a collection of the young
      # generation frees them, and the next block reuses their memory
      # rather than the system's fresh pages
      rm(own)
      if (n > block) invisible(gc(full = FALSE))
    }
    at <- last + step
  }
  y
}

# The diffusion integral over each interval between consecutive fixes at
# `times`: in closed form for the package's constant and for a path (the
# sum of value times overlap over its pieces, as the native integral forms
# it), through R's integrate() for any other function, on the clock of each
# run's first fix as the bridges integrate it (0 across a gap).
interval_integrals <- function(diffusion_fn, times, first, dt = diff(times)) {
  constant <- attr(diffusion_fn, "lormet_constant", exact = TRUE)
  if (!is.null(constant)) return(constant * dt)
  if (!is.null(attr(diffusion_fn, "lormet_path", exact = TRUE))) {
    pieces <- path_on_fixes(diffusion_fn, times)
    if (length(pieces$interval) == length(times) - 1L) return(pieces$values * diff(pieces$breaks))
    return(as.vector(rowsum(pieces$values * diff(pieces$breaks), pieces$interval, reorder = FALSE)))
  }
  # (an interval across a gap joins no run and is not integrated: a
  # function with jumps may defeat integrate() over a long one)
  n <- length(times)
  start <- times[cummax(ifelse(first, seq_len(n), 1L))]
  q <- numeric(n - 1L)
  # (R's own, called by this name, so that its failures are restated for
  # the argument as the bridges' are: see with_integration_errors())
  integrate <- stats::integrate
  for (i in which(!first[-1L])) {
    origin <- start[i]
    q[i] <- integrate(function(t) diffusion_fn(t + origin),
                      times[i] - origin, times[i + 1L] - origin)$value
  }
  q
}

# A path's pieces over the span of the fixes at `times`, cut at every fix:
# their `breaks`, `values` and the `interval` between fixes each lies in.
path_on_fixes <- function(path_fn, times) {
  own <- attr(path_fn, "lormet_path", exact = TRUE)$breaks
  n <- length(times)
  inner <- own[own > times[1] & own < times[n]]
  breaks <- if (length(inner)) sort(unique(c(times, inner))) else times
  starts <- breaks[-length(breaks)]
  list(breaks = breaks, values = path_fn(starts), interval = findInterval(starts, times))
}

# The track and the diffusion whose bridges a verb walks for `states`: the
# track and its diffusion as they are for "bridge"; for "smoothed", the
# track of the smoothed means with errors sqrt(P_i), and the diffusion of
# each interval scaled so that its integral is q_i + 2 C_i (see the head of
# this file). Gaps (the track's `max_gap`) separate runs, each smoothed on
# its own fixes. A track whose smoothing moves nothing (every fix without
# error) is returned as it is, so that its states are the bridges' to the
# bit. The result's track keeps the columns and attributes of `track`.
track_bridges <- function(track, diffusion_fn, states = "smoothed") {
  if (identical(states, "bridge")) return(list(track = track, diffusion = diffusion_fn))
  n <- nrow(track)
  times <- track$time
  # (diff()'s doubles, without its negative subscripts' copies)
  dt <- if (n > 1L) times[2:n] - times[1:(n - 1L)] else numeric()
  max_gap <- attr(track, "max_gap", exact = TRUE)
  first <- c(TRUE, if (is.null(max_gap)) logical(n - 1L) else dt > max_gap)
  r <- track$error^2
  q <- interval_integrals(diffusion_fn, times, first, dt)
  smoothed <- smoothed_fixes(track$x, track$y, r, q, first)
  cov <- smoothed$cov[seq_len(n - 1L)]
  if (!any(cov != 0) && identical(smoothed$var, r) && identical(smoothed$x, as.double(track$x)) &&
      identical(smoothed$y, as.double(track$y))) {
    return(list(track = track, diffusion = diffusion_fn))
  }
  bridged <- track
  bridged$x <- smoothed$x
  bridged$y <- smoothed$y
  bridged$error <- sqrt(smoothed$var)
  list(track = bridged, diffusion = smoothed_diffusion(diffusion_fn, times, q, cov, dt))
}

# The diffusion of the smoothed bridges: on interval i (fixes at `times`)
# the diffusion scaled by 1 + 2 cov_i / q_i, or 2 cov_i / T_i where q_i is
# 0. A constant becomes a path with one piece per interval (D + 2 C_i /
# T_i); a path keeps its own breaks as well as the fixes', each piece
# scaled by the factor of its interval; any other function is wrapped, its
# value times the factor of the interval the time falls in, plus the
# constant of an interval without diffusion.
smoothed_diffusion <- function(diffusion_fn, times, q, cov, dt = diff(times)) {
  constant <- attr(diffusion_fn, "lormet_constant", exact = TRUE)
  if (!is.null(constant)) return(new_diffusion_path(constant + 2 * cov / dt, times))
  moving <- q > 0
  scale <- rep(1, length(q))
  scale[moving] <- 1 + 2 * cov[moving] / q[moving]
  extra <- 2 * cov / dt
  extra[moving] <- 0
  if (!is.null(attr(diffusion_fn, "lormet_path", exact = TRUE))) {
    pieces <- path_on_fixes(diffusion_fn, times)
    k <- pieces$interval
    return(new_diffusion_path(pieces$values * scale[k] + extra[k], pieces$breaks))
  }
  n <- length(times)
  force(diffusion_fn)
  function(t) {
    k <- pmin(pmax(findInterval(t, times), 1L), n - 1L)
    diffusion_fn(t) * scale[k] + extra[k]
  }
}
