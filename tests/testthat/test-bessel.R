# Scaled modified Bessel functions of the first kind and their building blocks.

eps <- 2.220446049250313e-16

test_that("orders 0 and 1 give the values of their polynomial forms", {
  expect_identical(kernel("shim_bessel_I0", 0), 1)
  expect_identical(kernel("shim_bessel_I1", 0), 0)
  expect_equal(kernel("shim_bessel_I0", c(1, 5)), c(0.465759597, 0.183540813), tolerance = 1e-9)
  expect_equal(kernel("shim_bessel_I1", c(1, -5)), c(0.207910413, -0.163972265), tolerance = 1e-9)
  # Within the stated seven digits of the true functions, across the switch at 3.75.
  x <- c(0.1, 1, 3.7499999, 3.75, 3.75000001, 10, 100, 1e4)
  expect_equal(kernel("shim_bessel_I0", x), besselI(x, 0, expon.scaled = TRUE), tolerance = 2e-7)
  expect_equal(kernel("shim_bessel_I1", x), besselI(x, 1, expon.scaled = TRUE), tolerance = 2e-7)
})

test_that("|x| = 3.75 takes the large-argument forms", {
  y <- 1  # x / 3.75, for x of 3.75
  b0 <- 0.39894228 + y * (0.01328592 + y * (0.00225319 + y * (-0.00157565 + y * (0.00916281 +
        y * (-0.02057706 + y * (0.02635537 + y * (-0.01647633 + y * 0.00392377)))))))
  expect_identical(kernel("shim_bessel_I0", c(3.75, -3.75)), rep(b0 / sqrt(3.75), 2))
})

test_that("symmetries: I1 odd, In of -x is (-1)^n In of x, orders n and -n agree", {
  x <- c(0.3, 2, 4, 15, 40)
  expect_identical(kernel("shim_bessel_I1", -x), -kernel("shim_bessel_I1", x))
  for (n in c(2L, 3L, 60L, 61L)) {
    expect_identical(kernel("shim_bessel_In", n, -x), (-1)^n * kernel("shim_bessel_In", n, x))
    expect_identical(kernel("shim_bessel_In", -n, x), kernel("shim_bessel_In", n, x))
  }
  expect_identical(kernel("shim_bessel_In", c(0L, 1L, -1L), 2.5),
                   c(kernel("shim_bessel_I0", 2.5), kernel("shim_bessel_I1", 2.5),
                     kernel("shim_bessel_I1", 2.5)))
})

test_that("higher orders: series to full precision, ratio branch at the order-0 accuracy", {
  expect_identical(kernel("shim_bessel_In", c(2L, 5L, 60L, -61L), 0), c(0, 0, 0, 0))
  expect_equal(kernel("shim_bessel_In", 2L, 1), 0.0499387769, tolerance = 1e-9)
  expect_equal(kernel("shim_bessel_In", 2L, 1), besselI(1, 2, TRUE), tolerance = 4 * eps)
  expect_equal(kernel("shim_bessel_In", 2L, 5), 0.117951906, tolerance = 1e-8)
  # Series branch below the switch x^2 < (m + 1) 10 / e, ratio branch above.
  for (m in c(2L, 7L, 60L, 61L)) {
    cut <- sqrt((m + 1) * 10 / exp(1))
    xs <- c(cut * c(0.1, 0.5, 0.999), cut * c(1.001, 2, 10, 100))
    got <- kernel("shim_bessel_In", m, xs)
    ref <- besselI(xs, m, expon.scaled = TRUE)
    series <- xs < cut
    expect_equal(got[series], ref[series], tolerance = 1e-14)
    expect_equal(got[!series], ref[!series], tolerance = 3e-7)
  }
  expect_true(is.nan(kernel("shim_bessel_In", 5L, NaN)))
})

test_that("the power series keeps its term limit and sign selector", {
  taylor <- function(...) kernel("shim_bessel_IJ_taylor", ...)
  expect_identical(c(taylor(0L, 0, 1L, 50L, eps), taylor(3L, -0, -1L, 0L, 1)), c(1, 0))
  expect_identical(taylor(2L, 1, 1L, 0L, 0), 0.125)
  expect_identical(taylor(2L, 1, 1L, -3L, 0), 0.125)
  expect_equal(taylor(2L, 1, 1L, 1L, 0), 0.125 * (1 + 1 / 12), tolerance = eps)
  expect_identical(taylor(2L, 1, 1L, 2L, 0), 0.1357421875)
  expect_equal(taylor(0L, 1, -1L, 50L, eps), besselJ(1, 0), tolerance = 4 * eps)
  expect_equal(taylor(0L, 1, -1L, 50L, eps), 0.7651976866, tolerance = 1e-10)
  expect_equal(taylor(4L, 3, 1L, 50L, eps), besselI(3, 4), tolerance = 4 * eps)
})

test_that("the continued-fraction ratio is I_(nu+1)/I_nu", {
  # The series needs about x terms at large x; their rounding adds up to ~1e-13.
  expect_identical(kernel("shim_bessel_I_CF1", 0L, 0), 0)
  for (nu in c(0L, 1L, 60L)) for (x in c(0.5, 10, 200)) {
    expect_equal(kernel("shim_bessel_I_CF1", nu, x),
                 besselI(x, nu + 1, TRUE) / besselI(x, nu, TRUE),
                 tolerance = 1e-12, label = sprintf("ratio at nu = %d, x = %g", nu, x))
  }
})
