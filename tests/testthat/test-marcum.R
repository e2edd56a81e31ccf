# First-order Marcum Q function: marcumQ gives Q1(a, b); riceTest(nu = a,
# sigma = 1, x = b) gives the directly computed lower tail 1 - Q1(a, b).

marcum_q <- function(a, b) kernel("shim_marcum_q", as.double(a), as.double(b))
marcum_p <- function(a, b) {
  vapply(seq_along(a), function(i) {
    .C("riceTest", out = 0, 1L, as.double(a[i]), 1, as.double(b[i]), PACKAGE = "lormet",
       NAOK = TRUE)$out
  }, 0)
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
  skip_without_extended_precision()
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

test_that("the smaller tail is right on both sides of every switch", {
  # Binary128 values of the Neumann series summed to full convergence, at ab = 30
  # (series / expansion), b^2 = a^2 + 2 ln 2 (which tail the series sums) and,
  # in the expansion, S = (b - a)^2 / 2 = 1 (exponential integrals upwards
  # only / continued fraction and both directions) and far out in S. kappa is
  # the conditioning (a |dQ/da| + b |dQ/db|) / tail.
  fix <- matrix(c(
    5.4772254837645677, 5.4772254837645677, 4.6342702614407339770e-01, 0, 9.39,
    3.8729832816576937, 7.7459665633153874, 7.7461282976459115127e-05, 1, 46.7,
    3.8729833462074170, 7.7459666924148340, 7.7461262408475715037e-05, 1, 46.7,
    3.8729834107571390, 7.7459668215142781, 7.7461241840497895846e-05, 1, 46.7,
    7.7459665633153874, 3.8729832816576937, 3.7005392443411006183e-05, 0, 48.6,
    7.7459666924148340, 3.8729833462074170, 3.7005382669480380553e-05, 0, 48.6,
    7.7459668215142781, 3.8729834107571390, 3.7005372895552390104e-05, 0, 48.6,
    1, 1.5447635291898623, 4.6639131481240086502e-01, 1, 2.22,
    1, 1.5447635291914070, 4.6639131481165833190e-01, 1, 2.22,
    1, 1.5447635291929520, 4.6639131481091569206e-01, 1, 2.22,
    6, 7.4142128552661370, 9.0267244776124598388e-02, 1, 24.2,
    6, 7.4142142694796993, 9.0267013398220191155e-02, 1, 24.2,
    50, 46, 3.0304972688887668789e-05, 0, 407,
    50, 54, 3.2983859336454814762e-05, 1, 439,
    50, 35.857864376269049, 8.8351678899896366257e-46, 0, 1220,
    50, 64.142135623730951, 1.1834294540535114731e-45, 1, 1620,
    50, 21.715728752538098, 1.7767664472966611967e-176, 0, 2030,
    50, 78.284271247461902, 3.3767199297063841025e-176, 1, 3630,
    3000, 2963.9444872453601, 5.6177719131858491094e-285, 0, 1.13e6,
    3000, 3036.0555127546399, 5.6857522671983846415e-285, 1, 1.14e6
  ), ncol = 5, byrow = TRUE, dimnames = list(NULL, c("a", "b", "tail", "upper", "kappa")))
  fix <- as.data.frame(fix)
  got <- ifelse(fix$upper == 1, marcum_q(fix$a, fix$b), marcum_p(fix$a, fix$b))
  units <- abs(got / fix$tail - 1) / (fix$kappa * eps)
  w <- which.max(units)
  expect_lte(units[w], 2, label = sprintf("worst row a = %.17g, b = %.17g: %.2f kappa eps",
                                          fix$a[w], fix$b[w], units[w]))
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
  a <- c(seq(0, 5.4, length.out = 200), 30 / b * (1 + c(-1e-12, 0, 1e-12)),
         seq(5.46, 12, length.out = 200))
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
    a <- sqrt(30 / r) * (1 + c(-1e-13, 1e-13))
    b <- sqrt(30 * r)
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
