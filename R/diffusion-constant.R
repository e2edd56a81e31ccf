# The maximum-likelihood constant diffusion of a track, and the leave-one-out
# likelihood of Brownian bridges that the windowed estimate shares: each
# left-out fix is predicted from the bridge between its neighbours.

# The constant estimate of a checked track of at least three fixes: the best
# of log-spaced candidates (or of the user's), with its profile and interval.
diffusion_constant <- function(track, candidates = NULL) {
  records <- bridged_records(track, leave_one_out_records(track))
  if (is.null(candidates)) {
    coarse <- default_candidates(records)
    first <- best_candidate(records, coarse)
    warn_if_on_edge(first, coarse, "the default candidates")
    candidates <- first * 10^(seq(-100, 100) * 0.0001)
    best <- best_candidate(records, candidates)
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
  }
  structure(best, candidates = candidates, loglik = bridge_loglik(records, candidates),
            ci = profile_interval(records, best), n_bridges = ncol(records), class = "bb_diffusion")
}


# One record per left-out fix (the 2nd, 4th, ... 1-based), as a 3 x N matrix
# whose columns are the records of the native search: squared distance from
# the bridge mean, the factor of the diffusion in the variance, the variance
# from the location errors.
leave_one_out_records <- function(track) {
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
        (1 - alpha)^2 * var[before] + alpha^2 * var[after])
}

# Summed log-likelihood of the bridges under each candidate, for the profile:
# the log of the isotropic bivariate normal density, taken directly so that
# far-off candidates keep a finite, comparable value.
bridge_loglik <- function(records, candidates) {
  vapply(candidates, function(c) {
    v <- records[2, ] * c + records[3, ]
    sum(-records[1, ] / (2 * v) - log(2 * pi * v))
  }, numeric(1))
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
    stop_arg("candidates", "must be non-negative; element ", neg[1], " is ", format(candidates[neg[1]]))
  }
  sort(unique(candidates))
}

warn_if_on_edge <- function(best, candidates, what) {
  if (length(candidates) < 2L) return(invisible())
  side <- if (best == candidates[1]) "smallest" else if (best == candidates[length(candidates)]) "largest" else NULL
  if (!is.null(side)) {
    warn_lormet(sprintf("the best diffusion, %s, is the %s of %s: the optimum may lie outside them",
                        format(best, digits = 4), side, what), "lormet_warning_edge")
  }
  invisible()
}

# The 95 % confidence interval of the diffusion from its likelihood profile:
# the values on either side of the maximum where the log-likelihood has
# fallen by qchisq(0.95, 1) / 2 = 1.92, found by root search in
# log(diffusion) on the exact log-likelihood. The maximum is that of the
# continuous profile near the best candidate, so that a coarse set of
# candidates does not shift the interval. Where the profile stays above the
# cut all the way down to a diffusion 1e-12 times the best (location errors
# explain the scatter), the lower end is 0.
profile_interval <- function(records, best, level = 0.95) {
  if (!(best > 0)) best <- max(records[1, ] / (2 * records[2, ]), 1e-300)
  loglik <- function(log_d) bridge_loglik(records, exp(log_d))
  peak <- stats::optimize(loglik, log(best) + c(-1, 1), maximum = TRUE, tol = 1e-10)
  top <- max(peak$objective, loglik(log(best)))
  centre <- if (peak$objective >= loglik(log(best))) peak$maximum else log(best)
  cut <- top - stats::qchisq(level, 1) / 2
  below <- function(log_d) loglik(log_d) - cut
  end_at <- function(direction) {
    for (decades in 1:12) {
      far <- centre + direction * decades * log(10)
      if (is.finite(below(far)) && below(far) < 0) {
        return(exp(stats::uniroot(below, sort(c(centre, far)), tol = 1e-12)$root))
      }
    }
    if (direction < 0) 0 else Inf
  }
  c(lower = end_at(-1), upper = end_at(1))
}
