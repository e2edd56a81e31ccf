#' The Rice distribution function
#'
#' The probability that the length of a bivariate normal vector is at most
#' `q`, when its two coordinates are independent with standard deviation
#' `sigma` and its mean lies at distance `nu` from the origin. In movement
#' terms: the probability that two animals whose separation is normal with
#' mean distance `nu` and per-coordinate standard deviation `sigma` are
#' within `q` of each other.
#'
#' Both tails are computed to full relative precision, so that very small
#' probabilities (down to about `1e-300`) keep their digits: the lower tail
#' through the first-order Marcum Q function, the upper tail, with
#' `lower.tail = FALSE`, from the identity
#' \eqn{Q_1(a, b) = 1 - Q_1(b, a) + e^{-(a^2 + b^2)/2} I_0(ab)}{Q1(a, b) =
#' 1 - Q1(b, a) + exp(-(a^2 + b^2)/2) I0(ab)},
#' whose two terms are both positive, wherever it is below one half.
#'
#' @param q Vector of distances (quantiles). `NA` gives `NA`, negative
#'   distances give 0 (or 1 for the upper tail).
#' @param nu Distance of the mean from the origin: one non-negative number.
#' @param sigma Standard deviation of each coordinate: one positive number.
#' @param lower.tail If `TRUE` (the default) the probabilities
#'   \eqn{P[X \le q]}{P[X <= q]}, otherwise \eqn{P[X > q]}.
#' @return A double vector of probabilities with the attributes of `q`.
#' @family encounters
#' @export
#' @examples
#' price(c(0, 1, 2, 3), nu = 1, sigma = 1)
#' # Far in the upper tail, where 1 minus the lower tail would give 0
#' price(40, nu = 5, sigma = 1, lower.tail = FALSE)
#' # Agrees with the non-central chi-squared distribution of the squared length
#' pchisq(2^2, df = 2, ncp = 1^2)
#' price(2, nu = 1, sigma = 1)
price <- function(q, nu, sigma, lower.tail = TRUE) { # nolint: object_name_linter. as pnorm()
  if (!is.numeric(q)) stop_arg("q", "must be a numeric vector, not ", describe_type(q))
  nu <- check_number(nu, "nu", min = 0)
  sigma <- check_number(sigma, "sigma", min = 0, min_open = TRUE)
  lower.tail <- check_flag(lower.tail, "lower.tail") # nolint: object_name_linter.

  out <- q
  storage.mode(out) <- "double"
  x <- as.double(q)
  value <- ifelse(x > 0, NA_real_, if (lower.tail) 0 else 1)
  value[is.na(x)] <- x[is.na(x)]
  inside <- which(x > 0 & is.finite(x))
  value[which(x == Inf)] <- if (lower.tail) 1 else 0
  if (length(inside)) {
    lower <- rice_lower(x[inside], nu, sigma)
    value[inside] <- if (lower.tail) lower else rice_upper(x[inside], lower, nu, sigma)
  }
  out[] <- value
  out
}

# P[X <= q] for q > 0: 1 - Q1(nu / sigma, q / sigma), computed directly.
rice_lower <- function(q, nu, sigma) {
  native_rice(q, nu, sigma)
}

# P[X > q] for q > 0. Where it is at least one half, 1 - lower is exact enough;
# below, Q1(a, b) = P(b, a) + exp(-(a - b)^2 / 2) exp(-ab) I0(ab) adds two
# positive terms, P(b, a) being a lower tail with the roles of q and nu swapped.
rice_upper <- function(q, lower, nu, sigma) {
  upper <- 1 - lower
  small <- which(lower > 0.5)
  if (length(small)) {
    swapped <- vapply(q[small], function(qi) rice_lower(nu, qi, sigma), 0)
    a <- nu / sigma
    b <- q[small] / sigma
    upper[small] <- swapped + exp(-0.5 * (a - b)^2) * bessel_i0_scaled(a * b)
  }
  upper
}

# exp(-x) I0(x) for x >= 0. besselI() gives 0 beyond x = 1e5; from 1e4 on, six
# terms of the asymptotic series sum_n ((2n-1)!!)^2 / (n! (8x)^n) / sqrt(2 pi x)
# are exact to double precision (the next term is below 1e-25).
bessel_i0_scaled <- function(x) {
  y <- besselI(pmin(x, 1e4), 0, expon.scaled = TRUE)
  big <- x > 1e4
  if (any(big)) {
    u <- 1 / x[big]
    y[big] <- (1 + u * (1 / 8 + u * (9 / 128 + u * (75 / 1024 +
                                                       u * (3675 / 32768 + u * 59535 / 262144))))) /
      sqrt(2 * pi * x[big])
  }
  y
}
