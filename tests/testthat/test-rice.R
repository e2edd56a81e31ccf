# Encounter probability of bridge pairs, the Rice test entry and price().

encounter_sum <- function(start, distance, records) {
  lormet:::native_encounter_bbmm(records, distance, start = start)
}
rice_test <- function(nu, sigma, x, n = length(x), out = double(length(x))) {
  lormet:::native_rice(x, nu, sigma, out = out, n = n)
}

test_that("encounterBBMM adds weighted probabilities to the incoming sum", {
  expect_equal(encounter_sum(0.25, 2, c(3, 4, 4, 0.5)), 0.26659144, tolerance = 1e-8)
  expect_identical(encounter_sum(0.25, 2, numeric()), 0.25)
  # d = 0: every record with a positive variance adds exactly 0.
  expect_identical(encounter_sum(0.7, 0, c(3, 4, 4, 0.5, 0, 0, 1, 2)), 0.7)
  # Records sum in order, each (1 - Q1(|mu| / sigma, d / sigma)) w.
  recs <- c(3, 4, 4, 0.5, -1, 0, 0.25, 2, 0, 0, 9, 1)
  each <- c(0.5 * pchisq((2 / 2)^2, 2, (5 / 2)^2), 2 * pchisq(4^2, 2, 2^2), pchisq((2 / 3)^2, 2, 0))
  expect_equal(encounter_sum(1, 2, recs), 1 + sum(each), tolerance = 1e-14)
  # A negative variance makes the whole sum NaN.
  expect_true(is.nan(encounter_sum(0, 2, c(recs, 1, 1, -1, 1))))
})

test_that("encounterBBMM's batched tails give the doubles of one record at a time", {
  # Each record's tail from riceTest (one evaluation), summed in order in R,
  # against one call over all records: the batches of 256, the Neumann lanes
  # (a b < 30, groups of 8) and the large-z lanes (groups of 4) with their
  # remainders, and records that take neither (a = 0, d / sd infinite, NaN
  # arguments later in a second sum, tails past the expansion's cut).
  set.seed(3)
  n <- 600
  sd <- 10^runif(n, -1, 1.5)
  mu <- sd * c(runif(n / 2, 0, 6), runif(n / 2, 5, 80))
  mu[c(7, 300, 555)] <- 0
  sd[c(11, 401)] <- 1e-200
  mu[c(20, 420)] <- sd[c(20, 420)] * 60
  w <- 2^-(seq_len(n) %% 40) * runif(n)
  recs <- as.double(rbind(mu * cos(seq_len(n)), mu * sin(seq_len(n)), sd^2, w))
  one_by_one <- function(recs, distance) {
    r <- matrix(recs, 4)
    total <- 0
    for (i in seq_len(ncol(r))) {
      p <- rice_test(sqrt(r[1, i]^2 + r[2, i]^2), sqrt(r[3, i]), distance)
      total <- p * r[4, i] + total
    }
    total
  }
  for (m in c(1, 5, 8, 13, 256, 257, n)) {
    expect_identical(encounter_sum(0, 20, recs[seq_len(4 * m)]),
                     one_by_one(recs[seq_len(4 * m)], 20),
                     label = paste(m, "records"))
  }
  expect_identical(encounter_sum(0, 20, c(recs, NaN, 1, 1, 1)), NaN)
})

test_that("far-apart records keep the digits of their tiny probabilities", {
  # |mu| = 1037, sd 1, d = 1000: 1 - Q1(1037, 1000) = 5.6224245368595552e-300.
  expect_equal(encounter_sum(0, 1000, c(1037, 0, 1, 1)), 5.622424536859555e-300, tolerance = 1e-11)
  expect_equal(encounter_sum(0, 3, c(0, 12, 1, 2)), 2 * 5.559248594730816e-20, tolerance = 1e-14)
})

test_that("riceTest writes the Rice distribution function and nothing for n <= 0", {
  expect_equal(rice_test(1, 1, c(0, 1, 2, 3)), c(0, 0.2671201962, 0.7309879400, 0.9562840284),
               tolerance = 1e-9)
  expect_identical(rice_test(2, 2, 2), rice_test(1, 1, 1))
  expect_identical(rice_test(1.5, 0.7, c(0, 0)), c(0, 0))
  expect_identical(rice_test(1, 1, c(1, 2), n = 0L, out = c(-1, -2)), c(-1, -2))
  expect_identical(rice_test(1, 1, c(1, 2), n = -3L, out = c(-1, -2)), c(-1, -2))
  # nu = 0 is the Rayleigh distribution.
  x <- c(1e-9, 0.3, 2, 9)
  expect_equal(rice_test(0, 1.5, x), -expm1(-x^2 / (2 * 1.5^2)), tolerance = 2e-16)
})

test_that("price is a distribution function in the style of R's", {
  q <- c(a = -1, b = 0, c = 1, d = NA, e = 2, f = Inf, g = NaN)
  got <- price(q, nu = 1, sigma = 1)
  expect_named(got, names(q))
  expect_identical(unname(got[c(1, 2, 6)]), c(0, 0, 1))
  expect_identical(is.na(got), is.na(q))
  expect_true(is.nan(got[["g"]]) && !is.nan(got[["d"]]))
  expect_equal(unname(got[c(3, 5)]), c(0.2671201962, 0.7309879400), tolerance = 1e-9)
  up <- price(q, nu = 1, sigma = 1, lower.tail = FALSE)
  expect_identical(unname(up[c(1, 2, 6)]), c(1, 1, 0))
  expect_equal(unname(up[c(3, 5)]), 1 - unname(got[c(3, 5)]), tolerance = 1e-15)
  m <- matrix(c(0.5, 1, 2, 4), 2)
  expect_identical(dim(price(m, 1, 2)), c(2L, 2L))
  expect_identical(price(numeric(), 1, 1), numeric())
  # Scaling: the distribution of sigma X at sigma q.
  expect_equal(price(c(3, 7), nu = 10, sigma = 2.5), price(c(3, 7) / 2.5, nu = 4, sigma = 1),
               tolerance = 1e-15)
  expect_equal(price(c(0.4, 2, 5), 3, 1.2), pchisq((c(0.4, 2, 5) / 1.2)^2, 2, (3 / 1.2)^2),
               tolerance = 1e-12)
})

test_that("both tails of price keep their digits far out", {
  skip_without_extended_precision()
  ref <- utils::read.delim(shared_data("marcum_q_reference.tsv"))
  ref <- ref[ref$a > 0 & pmin(ref$Q1, ref$one_minus_Q1) < 1e-10, ]
  upper <- mapply(price, ref$b, ref$a, 1, lower.tail = FALSE)
  lower <- mapply(price, ref$b, ref$a, 1)
  rel_upper <- abs(upper / ref$Q1 - 1)
  rel_lower <- abs(lower / ref$one_minus_Q1 - 1)
  tail_upper <- ref$Q1 < 0.5
  # Within twice the conditioning of each row (kappa eps), as marcumQ itself.
  expect_true(all(rel_upper[tail_upper] <= 2 * ref$kappa[tail_upper] * .Machine$double.eps))
  expect_true(all(rel_lower[!tail_upper] <= 2 * ref$kappa[!tail_upper] * .Machine$double.eps))
})

test_that("price names the argument that is wrong", {
  expect_error(price("1", 1, 1), "`q` must be a numeric vector", class = "lormet_error_argument")
  expect_error(price(1, -1, 1), "`nu` must be non-negative", class = "lormet_error_argument")
  expect_error(price(1, c(1, 2), 1), "`nu` must be a single number",
               class = "lormet_error_argument")
  expect_error(price(1, NA_real_, 1), "`nu` must be a number", class = "lormet_error_argument")
  expect_error(price(1, 1, 0), "`sigma` must be positive", class = "lormet_error_argument")
  expect_error(price(1, 1, Inf), "`sigma` must be finite", class = "lormet_error_argument")
  expect_error(price(1, 1, 1, lower.tail = NA), "`lower.tail` must be TRUE or FALSE",
               class = "lormet_error_argument")
})
