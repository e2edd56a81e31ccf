# First-order Marcum Q function: marcumQ gives Q1(a, b); riceTest(nu = a,
# sigma = 1, x = b) gives the directly computed lower tail 1 - Q1(a, b).

marcum_q <- function(a, b) kernel("shim_marcum_q", as.double(a), as.double(b))
marcum_p <- function(a, b) {
  vapply(seq_along(a), function(i)
    .C("riceTest", out = 0, 1L, as.double(a[i]), 1, as.double(b[i]), PACKAGE = "lormet", NAOK = TRUE)$out, 0)
}
i0_scaled <- lormet:::bessel_i0_scaled
eps <- .Machine$double.eps

test_that("worked examples, including (30, 30) with the full series", {
  cases <- rbind(
    c(1, 1, 0.7328798038), c(1, 2, 0.2690120600), c(2, 1, 0.9181076964),
    c(0.5, 3, 0.0178436734), c(3, 0.5, 0.9983002327)
  )
  expect_equal(marcum_q(cases[, 1], cases[, 2]), cases[, 3], tolerance = 1e-9)
  expect_equal(marcum_q(c(30, 300), c(30, 300)), c(0.50664996206203408, 0.50066490472415233),
               tolerance = 1e-15)
})

test_that("b = 0 gives exactly 1, a = 0 gives exp(-b^2/2), NaN gives NaN", {
  expect_identical(marcum_q(c(0, 1, 100, 1e6, NaN), 0), rep(1, 5))
  expect_identical(marcum_p(c(0, 1, 100), c(0, 0, 0)), c(0, 0, 0))
  b <- c(1e-8, 0.5, 3, 37)
  expect_identical(marcum_q(0, b), exp(-b^2 / 2))
  expect_identical(marcum_p(c(0, 0), c(1e-8, 3)), -expm1(-c(1e-8, 3)^2 / 2))
  expect_true(all(is.nan(marcum_q(c(NaN, 1, NaN), c(1, NaN, NaN)))))
  expect_true(all(is.nan(marcum_p(c(NaN, 1), c(1, NaN)))))
})

test_that("the reference table holds: absolute error and the smaller tail near its conditioning", {
  ref <- utils::read.delim(shared_data("marcum_q_reference.tsv"))
  q <- marcum_q(ref$a, ref$b)
  p <- marcum_p(ref$a, ref$b)
  abs_err <- pmax(abs(q - ref$Q1), abs(p - ref$one_minus_Q1))
  worst <- which.max(abs_err)
  expect_lte(abs_err[worst], 1e-15)
  # The smaller tail relative to its value, in units of the error that rounding
  # the arguments alone causes (kappa eps). Both regimes stay within one unit
  # on this table; 2 leaves room for another libm's exp and erfc.
  upper_smaller <- ref$Q1 <= ref$one_minus_Q1
  rel <- ifelse(upper_smaller, abs(q / ref$Q1 - 1), abs(p / ref$one_minus_Q1 - 1))
  units <- rel / (ref$kappa * eps)
  for (regime in c("series", "asym")) {
    rows <- which(startsWith(ref$branch, regime) | (regime == "series" & ref$branch == "a=0"))
    w <- rows[which.max(units[rows])]
    expect_lte(units[w], 2, label = sprintf(
      "%s regime, worst row a = %g, b = %g: relative error %.2g, kappa %g", regime,
      ref$a[w], ref$b[w], rel[w], ref$kappa[w]))
  }
})

test_that("the symmetry identity and the diagonal hold in every regime", {
  a <- c(1e-6, 0.3, 1, 2, 5.4, 5.48, 7, 12, 30, 45, 300, 2000, 1e4)
  b <- c(2e-6, 0.9, 1.5, 2.2, 5.6, 5.47, 4, 14, 30.5, 44, 301, 2001.5, 10002)
  lhs <- marcum_q(a, b) + marcum_q(b, a)
  rhs <- 1 + exp(-(a - b)^2 / 2) * i0_scaled(a * b)
  expect_equal(lhs, rhs, tolerance = 2e-15)
  # Q1(a, a) = (1 + exp(-a^2) I0(a^2)) / 2, across the switch at a^2 = 30.
  d <- c(0.01, 1, 3, sqrt(30) * (1 - 1e-9), sqrt(30), 8, 40, 1000)
  expect_equal(marcum_q(d, d), (1 + i0_scaled(d^2)) / 2, tolerance = 2e-15)
  # The tails add up to one.
  expect_equal(marcum_q(a, b) + marcum_p(a, b), rep(1, length(a)), tolerance = eps)
})

test_that("Q1 increases in a and decreases in b, continuously across every switch", {
  b <- 5.5
  a <- c(seq(0, 5.4, length.out = 200), 30 / b * (1 + c(-1e-12, 0, 1e-12)), seq(5.46, 12, length.out = 200))
  q <- marcum_q(sort(a), b)
  expect_true(all(diff(q) >= 0))
  a <- 3
  bs <- sort(c(seq(0.01, 14, length.out = 500), 10 * (1 + c(-1e-12, 0, 1e-12)),
               sqrt(a^2 + 2 * log(2)) * (1 + c(-1e-12, 0, 1e-12))))
  q <- marcum_q(a, bs)
  expect_true(all(diff(q) <= 0))
  # Across ab = 30 (series to expansion) the value moves as the derivative
  # dQ/da = b exp(-(a - b)^2 / 2) exp(-ab) I1(ab) says, with no jump of method;
  # the lower tail within its conditioning kappa = (a |dP/da| + b |dP/db|) / P.
  for (r in c(0.25, 0.9, 1, 1.1, 4)) {
    a <- sqrt(30 / r) * (1 + c(-1e-13, 1e-13)); b <- sqrt(30 * r)
    scale <- exp(-(a[1] - b)^2 / 2)
    slope <- b * scale * besselI(a[1] * b, 1, expon.scaled = TRUE)
    q <- marcum_q(a, b)
    expect_lt(abs(diff(q) - slope * diff(a)), 4 * eps)
    p <- marcum_p(a, c(b, b))
    kappa <- (a[1] * slope + b^2 * scale * besselI(a[1] * b, 0, expon.scaled = TRUE)) / p[1]
    expect_lte(abs(diff(p) + slope * diff(a)) / min(p), max(2 * kappa, 1) * eps)
  }
})

test_that("moderate arguments agree with the non-central chi-squared distribution", {
  grid <- expand.grid(a = c(0.1, 0.7, 2, 4.5, 8), b = c(0.2, 1, 3, 6, 9))
  expect_equal(marcum_p(grid$a, grid$b), pchisq(grid$b^2, 2, grid$a^2), tolerance = 1e-12)
})
