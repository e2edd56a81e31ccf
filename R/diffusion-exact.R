# The exact likelihood of a constant diffusion: the maximum-likelihood
# diffusion of Brownian motion observed with Gaussian location errors, and
# its profile (likelihood-ratio) interval.
#
# What: fix i is z_i = X(t_i) + e_i per coordinate, X a Brownian motion of
# variance `diffusion` per second and e_i independent N(0, s_i^2), s_i the
# fix's error. Within a run of fixes between gaps, the increments
# y_k = z_{k+1} - z_k are normal with mean 0 and the tridiagonal covariance
#   Sigma[k, k] = D * dt_k + s_k^2 + s_{k+1}^2,   Sigma[k, k+1] = -s_{k+1}^2,
# and the runs are independent. The increments carry all that the fixes say
# of D (the position where a run starts is unknown), and both coordinates
# share Sigma, so the log-likelihood is
#   l(D) = -m log(2 pi) - log det Sigma - (y_x' Sigma^-1 y_x + y_y' Sigma^-1 y_y) / 2
# over the m increments of every run.
#
# Method: one pass of the LDL' factorisation of the tridiagonal Sigma (the
# pivots d_k = Sigma[k, k] - Sigma[k-1, k]^2 / d_{k-1}, a new run starting
# afresh), the forward solve of both coordinates beside it, and the
# derivative of every pivot and solved value in D alongside, for the score:
# O(m) per evaluation, shared by both coordinates. The pivots are those of
# the innovations of the Kalman filter of the same model. The search starts
# from the corrected leave-one-out records' estimate (diffusion-constant.R),
# brackets the zero of the score in log(D) outwards from there in doubling
# steps, and finds it by stats::uniroot(); the profile ends, where l has
# fallen by qchisq(0.95, 1) / 2, by Newton's method in log(D) on l with its
# exact derivative, bisecting a bracket whenever a step would leave it.
#
# Accuracy: the factorisation of a symmetric positive definite tridiagonal
# matrix without pivoting is backward stable; the log-likelihood has the
# relative rounding of a sum of m terms. The estimate is found to 1e-9 in
# log(D), the interval's ends to 1e-7. An estimate of 0 is the maximum at
# the edge of the parameter space (the location errors explain all the
# scatter), and a lower end of 0 a profile that never falls to the cut
# towards 0.
#
# References: R. H. Shumway and D. S. Stoffer (2017), Time Series Analysis
# and Its Applications, 4th ed., ch. 6 (the innovations likelihood of a
# state-space model); G. H. Golub and C. F. Van Loan (2013), Matrix
# Computations, 4th ed., sec. 4.3 (LDL' of tridiagonal matrices);
# Y. Pawitan (2001), In All Likelihood, ch. 2.6 (profile likelihood
# intervals).

# The increments of every run of fixes between gaps: each interval's length,
# its displacement in x and y, the error variances of its two fixes, and
# whether it shares its first fix with the interval before (same run).
exact_increments <- function(track) {
  runs <- track_runs(track)
  first <- unlist(Map(function(f, l) f:(l - 1L), runs[, "first"], runs[, "last"]),
                  use.names = FALSE)
  var <- track$error^2
  list(dt = track$time[first + 1L] - track$time[first], yx = track$x[first + 1L] - track$x[first],
       yy = track$y[first + 1L] - track$y[first], start_var = var[first], end_var = var[first + 1L],
       linked = c(FALSE, diff(first) == 1L))
}

# The log-likelihood l(D) of the increments and its derivative in D, by the
# LDL' recursion and the forward solve of both coordinates. A pivot that is
# not positive (D = 0 with two error-free fixes in a row) gives -Inf.
exact_loglik <- function(increments, diffusion) {
  dt <- increments$dt
  yx <- increments$yx
  yy <- increments$yy
  # The diagonal of Sigma, and the square of its element beside the diagonal
  # before each increment (0 where a run starts).
  diagonal <- diffusion * dt + increments$start_var + increments$end_var
  beside <- ifelse(increments$linked, increments$start_var, 0)
  m <- length(dt)
  logdet <- quad <- dlogdet <- dquad <- 0
  d <- dd <- 1
  wx <- wy <- dwx <- dwy <- 0
  for (k in seq_len(m)) {
    # l = Sigma[k-1, k] / d_{k-1}, with its derivative in D; the pivot d_k,
    # the solved values w_k and their derivatives follow from it.
    l <- -beside[k] / d
    dl <- beside[k] * dd / (d * d)
    dd <- dt[k] + beside[k] * beside[k] * dd / (d * d)
    d <- diagonal[k] - beside[k] * beside[k] / d
    dwx <- -dl * wx - l * dwx
    dwy <- -dl * wy - l * dwy
    wx <- yx[k] - l * wx
    wy <- yy[k] - l * wy
    if (!(d > 0)) return(c(loglik = -Inf, slope = NaN))
    logdet <- logdet + log(d)
    dlogdet <- dlogdet + dd / d
    q <- wx * wx + wy * wy
    quad <- quad + q / d
    dquad <- dquad + 2 * (wx * dwx + wy * dwy) / d - q * dd / (d * d)
  }
  c(loglik = -m * log(2 * pi) - logdet - quad / 2, slope = -dlogdet - dquad / 2)
}

# The exact estimate of a checked track of at least three fixes: the
# bb_diffusion object of diffusion_constant(), its `candidates` and `loglik`
# the diffusions the search evaluated, in increasing order, and `n_bridges`
# the number of intervals between fixes the likelihood uses.
diffusion_exact <- function(track) {
  increments <- exact_increments(track)
  seen <- new.env(parent = emptyenv())
  seen$theta <- seen$loglik <- numeric()
  # l and its derivative in log(D) at theta = log(D), every evaluation kept.
  at <- function(theta) {
    value <- exact_loglik(increments, exp(theta))
    seen$theta <- c(seen$theta, theta)
    seen$loglik <- c(seen$loglik, value[["loglik"]])
    c(loglik = value[["loglik"]], slope = exp(theta) * value[["slope"]])
  }
  start <- exact_start(track, increments)
  peak <- exact_peak(at, start$theta, start$step)
  at_zero <- exact_loglik(increments, 0)[["loglik"]]
  top <- if (is.finite(peak$theta)) at(peak$theta)[["loglik"]] else at_zero
  cut <- top - stats::qchisq(0.95, 1) / 2
  # Towards 0 the profile may never fall to the cut: l(0) says so at once.
  lower <- if (!is.finite(peak$theta) || at_zero >= cut) 0
           else exact_end(at, peak$theta, cut, -1, peak$theta - 1.96 * peak$spread)
  upper_from <- if (is.finite(peak$theta)) peak$theta else peak$floor
  # A likelihood that grows without bound towards D = 0 (fixes without error
  # that never move) leaves no other diffusion in the interval.
  upper <- if (!is.finite(top)) {
    0
  } else {
    exact_end(at, upper_from, cut, 1, upper_from + 1.96 * peak$spread)
  }
  estimate <- exp(peak$theta)
  order <- order(seen$theta)
  keep <- order[!duplicated(seen$theta[order])]
  structure(estimate, candidates = exp(seen$theta[keep]), loglik = seen$loglik[keep],
            ci = c(lower = min(lower, estimate), upper = max(upper, estimate)),
            ci_bounded = c(lower = FALSE, upper = FALSE), ci_widened = NULL, edge = NULL,
            n_bridges = length(increments$dt), estimator = "exact", class = "bb_diffusion")
}

# Where the search starts: log of the corrected records' estimate (the
# maximum of their log-likelihood, to 1 %), and a step of twice its standard
# error in log(D) from their curvature there. Where every left-out fix's
# bridge spans a gap, or the records put the maximum at 0, the moment
# estimate of the increments (each |y|^2 / 2 less the two error variances,
# over the time) starts it, else the median increment's own diffusion.
exact_start <- function(track, increments) {
  records <- leave_one_out_records(track, own_error = TRUE)[, bridged_fixes(track), drop = FALSE]
  own <- (increments$yx^2 + increments$yy^2) / (2 * increments$dt)
  scale <- stats::median(own)
  if (!(scale > 0)) scale <- if (max(own) > 0) max(own) else 1
  moments <- sum((increments$yx^2 + increments$yy^2) / 2 - increments$start_var -
                   increments$end_var) / sum(increments$dt)
  theta <- if (moments > 0) log(moments) else log(scale)
  step <- 0.1
  if (ncol(records)) {
    loglik <- function(theta) bridge_loglik(records, exp(theta))
    best <- stats::optimize(loglik, log(scale) + c(-12, 3) * log(10), maximum = TRUE,
                            tol = 0.01)$maximum
    if (best > log(scale) - 11 * log(10)) {
      theta <- best
      h <- 0.01
      bend <- (loglik(theta + h) - 2 * loglik(theta) + loglik(theta - h)) / h^2
      if (is.finite(bend) && bend < 0) step <- min(max(2 / sqrt(-bend), 0.01), 1)
    }
  }
  list(theta = theta, step = step)
}

# The maximum of l in log(D): the zero of its slope, bracketed outwards from
# `theta` in steps that double from `step`, then found by uniroot(). A slope
# that stays negative over twelve decades below the start puts the maximum
# at D = 0 (theta -Inf, `floor` the lowest point tried). `spread` is the
# standard error in log(D) that the slopes at the bracket's ends suggest,
# for the profile ends' first guesses.
exact_peak <- function(at, theta, step) {
  here <- at(theta)
  direction <- if (here[["slope"]] > 0) 1 else -1
  inside <- theta
  inside_slope <- here[["slope"]]
  reach <- 12 * log(10)
  repeat {
    trial <- inside + direction * step
    there <- at(trial)
    if (!isTRUE(there[["slope"]] * direction > 0)) break
    inside <- trial
    inside_slope <- there[["slope"]]
    if (abs(inside - theta) > reach) {
      if (direction > 0) {
        stop_lormet(paste("the likelihood of the diffusion grows without bound:",
                          "the track's steps cannot be told from noise"),
                    "lormet_error_diffusion")
      }
      return(list(theta = -Inf, floor = inside, spread = 1))
    }
    step <- 2 * step
  }
  ends <- sort(c(inside, trial))
  slopes <- if (inside < trial) {
    c(inside_slope, there[["slope"]])
  } else {
    c(there[["slope"]], inside_slope)
  }
  root <- stats::uniroot(function(theta) at(theta)[["slope"]], ends,
                         f.lower = slopes[1], f.upper = slopes[2],
                         tol = 1e-9)$root
  bend <- (slopes[2] - slopes[1]) / (ends[2] - ends[1])
  list(theta = root, spread = if (is.finite(bend) && bend < 0) 1 / sqrt(-bend) else 0.5)
}

# The end of the profile interval on the side `direction` of the maximum at
# `from`: where l falls to `cut`, by Newton's method in log(D) from `guess`,
# bisecting once the end is bracketed whenever a step would leave the
# bracket, until a step is under 1e-7: the rounding of a log-likelihood of
# 10^6 terms moves the end by about that much, and an end to seven digits
# is more than an interval needs. An end more than twelve decades away
# is 0 below or Inf above.
exact_end <- function(at, from, cut, direction, guess) {
  inside <- from
  outside <- NA_real_
  theta <- guess
  reach <- 12 * log(10)
  for (iteration in seq_len(200)) {
    here <- at(theta)
    excess <- here[["loglik"]] - cut
    if (is.finite(excess) && excess >= 0) inside <- theta else outside <- theta
    newton <- theta - excess / here[["slope"]]
    if (is.na(outside)) {
      # Not yet past the end: go on outwards, at least as far again.
      if (abs(theta - from) > reach) return(if (direction < 0) 0 else Inf)
      far <- theta + direction * max(abs(theta - from), 0.05)
      step_out <- is.finite(newton) && (newton - theta) * direction > 0
      theta <- if (step_out) newton else far
      next
    }
    if (is.finite(newton) && abs(newton - theta) < 1e-7) return(exp(newton))
    inward <- is.finite(newton) && (newton - inside) * (newton - outside) < 0
    theta <- if (inward) newton else (inside + outside) / 2
    if (abs(outside - inside) < 1e-7) return(exp(theta))
  }
  exp(theta)
}

# The constant estimate of `estimator`: the exact likelihood, or the
# corrected ("records") or classic ("bridge") leave-one-out records through
# the native search of `candidates`.
constant_estimate <- function(track, candidates = NULL, estimator = "exact") {
  if (estimator != "exact") {
    return(diffusion_constant(track, candidates, own_error = estimator == "records"))
  }
  if (!is.null(candidates)) {
    stop_arg("candidates",
             "are searched by the leave-one-out records (estimator = \"records\" or \"bridge\"); ",
             "the exact likelihood is maximised over every diffusion")
  }
  diffusion_exact(track)
}
