grid_8x8 <- function() lormet:::new_bb_grid(seq(5, 75, by = 10), seq(5, 75, by = 10), 10)

# A distribution of probability `each` on the block of cells `cols` by
# `rows` of the 8 x 8 grid, and the rest in the cell `tail`, or outside the
# grid without one. The tail lies beyond the home ranges of levels below it.
block_ud <- function(cols, rows, each, tail = NULL) {
  grid <- grid_8x8()
  z <- matrix(0, 8, 8)
  z[cols, rows] <- each
  rest <- 1 - sum(z)
  if (!is.null(tail)) z[tail[1], tail[2]] <- rest
  new_bb_ud(grid, z, outside = if (is.null(tail)) rest else 0)
}

# Cell probabilities of a normal with independent axes, exact per cell.
normal_ud <- function(grid, mean, sd) {
  h <- grid$cell_size / 2
  px <- stats::pnorm(grid$x + h, mean[1], sd[1]) - stats::pnorm(grid$x - h, mean[1], sd[1])
  py <- stats::pnorm(grid$y + h, mean[2], sd[2]) - stats::pnorm(grid$y - h, mean[2], sd[2])
  z <- outer(px, py)
  new_bb_ud(grid, z, outside = max(0, 1 - sum(z)))
}

test_that("every index of a small distribution nested in a larger one, both ways", {
  # small: 4 cells of 0.24; large: the 16 cells around them, 0.06 each; each
  # has 0.04 in a cell of its own, so that the 0.97 home ranges are the blocks
  # and a quarter of that cell (the 0.01 the level needs beyond 0.96).
  small <- block_ud(3:4, 3:4, 0.24, tail = c(8, 8))
  large <- block_ud(2:5, 2:5, 0.06, tail = c(1, 8))
  uds <- list(small = small, large = large)
  cases <- list(
    BA   = c(small_large = 4 * sqrt(0.24 * 0.06), large_small = 4 * sqrt(0.24 * 0.06)),
    VI   = c(0.24, 0.24),
    UDOI = c(4 * 4 * 0.24 * 0.06, 4 * 4 * 0.24 * 0.06),
    HR   = c(4 / 4.25, 4 / 16.25),
    PHR  = c(4 * 0.06, 4 * 0.24),
    HD   = c(sqrt(2 - 2 * 0.48), sqrt(2 - 2 * 0.48))
  )
  for (m in names(cases)) {
    expected <- unname(cases[[m]])
    expect_equal(ud_overlap(small, large, m, levels = 0.97), expected[1], info = m)
    expect_equal(ud_overlap(large, small, m, levels = 0.97), expected[2], info = m)
    both <- ud_overlap(uds, method = m, levels = 0.97)
    expect_identical(dimnames(both), list(names(uds), names(uds)))
    expect_equal(c(both["small", "large"], both["large", "small"]), expected, info = m)
  }
  all <- ud_overlap(uds, levels = 0.97)
  # the list bb_ud() makes of a list of tracks is taken as a list
  expect_identical(ud_overlap(lormet:::new_bb_ud_list(uds), levels = 0.97), all)
  expect_named(all, c("BA", "UDOI", "VI", "HR", "PHR", "HD"))
  expect_equal(diag(all$BA), c(small = 1, large = 1))
  expect_equal(diag(all$PHR), c(small = 0.97, large = 0.97))
  # probability outside the grid overlaps nothing, not even itself
  edge <- block_ud(3:4, 3:4, 0.24)
  expect_equal(ud_overlap(edge, edge, c("BA", "VI", "HD")),
               list(BA = 0.96, VI = 0.96, HD = sqrt(0.08)))
})

test_that("identical distributions overlap fully and disjoint ones not at all", {
  grid <- lormet:::new_bb_grid(seq(-1495, 1495, by = 10), seq(-1495, 1495, by = 10), 10)
  # 27 standard deviations apart: an affinity of exp(-91)
  a <- normal_ud(grid, c(-800, 0), c(60, 60))
  b <- normal_ud(grid, c(800, 0), c(60, 60))
  same <- ud_overlap(a, a, levels = 0.9)
  expect_equal(same$BA, 1)
  expect_equal(same$VI, 1)
  expect_equal(same$HD, 0, tolerance = 1e-7)
  expect_equal(same$HR, 1)
  expect_equal(same$PHR, 0.9, tolerance = 1e-3)
  apart <- ud_overlap(a, b, levels = 0.9)
  expect_equal(apart$BA, 0, tolerance = 1e-12)
  expect_equal(apart$VI, 0, tolerance = 1e-12)
  expect_equal(apart$UDOI, 0)
  expect_equal(apart$HR, 0)
  expect_equal(apart$PHR, 0, tolerance = 1e-12)
  expect_equal(apart$HD, sqrt(2))
})

test_that("two bivariate normals have the affinity and intersection of their closed forms", {
  # the sums over cells err by about (cell / sd)^2 / 100 from the integrals
  centres <- seq(-1998.75, 1998.75, by = 2.5)
  grid <- lormet:::new_bb_grid(centres, centres, 2.5)
  # Bhattacharyya distance of normals with diagonal covariances
  closed_ba <- function(m1, s1, m2, s2) {
    v <- (s1^2 + s2^2) / 2
    exp(-sum((m1 - m2)^2 / v) / 8 - sum(log(v / (s1 * s2))) / 2)
  }
  cases <- list(
    list(m1 = c(0, 0), s1 = c(100, 100), m2 = c(150, 0), s2 = c(100, 100)),
    list(m1 = c(-50, 20), s1 = c(80, 150), m2 = c(100, -60), s2 = c(120, 90)),
    list(m1 = c(0, 0), s1 = c(60, 60), m2 = c(0, 0), s2 = c(180, 180)),
    list(m1 = c(0, 0), s1 = c(100, 100), m2 = c(30, 0), s2 = c(300, 300))
  )
  for (k in seq_along(cases)) {
    cs <- cases[[k]]
    a <- normal_ud(grid, cs$m1, cs$s1)
    b <- normal_ud(grid, cs$m2, cs$s2)
    ba <- ud_overlap(a, b, "BA")
    expect_equal(ba, closed_ba(cs$m1, cs$s1, cs$m2, cs$s2), tolerance = 1e-4, info = k)
    expect_equal(ud_overlap(a, b, "HD"), sqrt(2 - 2 * ba), tolerance = 1e-9, info = k)
  }
  # equal isotropic spreads: the densities cross halfway between the means
  a <- normal_ud(grid, c(0, 0), c(100, 100))
  b <- normal_ud(grid, c(90, 120), c(100, 100))
  expect_equal(ud_overlap(a, b, "VI"), 2 * stats::pnorm(-150 / 200), tolerance = 1e-4)
})

test_that("lists compare row by column, with names, and several levels are named", {
  a <- block_ud(1:2, 1:2, 0.24, tail = c(8, 1))
  b <- block_ud(2:3, 1:2, 0.24, tail = c(8, 2))
  c <- block_ud(7:8, 7:8, 0.24, tail = c(1, 8))
  cross <- ud_overlap(list(a = a, b = b), list(c = c, a2 = a), "VI")
  expect_equal(cross, matrix(c(0, 0, 1, 0.48), 2, dimnames = list(c("a", "b"), c("c", "a2"))))
  expect_equal(unname(ud_overlap(list(a, b), method = "BA")), matrix(c(1, 0.48, 0.48, 1), 2))
  several <- ud_overlap(a, b, c("HR", "BA"), levels = c(0.5, 0.97))
  expect_named(several, c("HR 0.5", "HR 0.97", "BA"))
  expect_equal(several[["HR 0.97"]], 2 / 4.25)
})

test_that("distributions off one grid or level, and bad arguments, are refused clearly", {
  a <- block_ud(1:2, 1:2, 0.24)
  shifted <- a
  shifted$x <- shifted$x + 5
  shifted$grid$x <- shifted$x
  expect_error(ud_overlap(list(a = a, b = shifted)),
               "`x$a` and `x$b` lie on different grids; overlaps compare cell by cell",
               fixed = TRUE, class = "lormet_error_grids")
  small <- new_bb_ud(lormet:::new_bb_grid(seq(5, 35, 10), seq(5, 35, 10), 10),
                     matrix(1 / 16, 4, 4), 0)
  expect_error(ud_overlap(a, small), "`x` and `y` lie on different grids",
               class = "lormet_error_grids")
  expect_error(ud_overlap(a), "`y` must be given to compare a single distribution",
               class = "lormet_error_argument")
  expect_error(ud_overlap(list(a, a), "BA"), "`y` must be .*; name the index: method = \"BA\"",
               class = "lormet_error_argument")
  expect_error(ud_overlap(a, a, "KL"), "`method` must be among .*; \"KL\" is not",
               class = "lormet_error_argument")
  expect_error(ud_overlap(a, list(a, 3)), "`y[[2]]` must be a utilisation distribution",
               fixed = TRUE, class = "lormet_error_argument")
  expect_error(ud_overlap(a, a, "HR", levels = 1), "`levels` must lie strictly between 0 and 1",
               class = "lormet_error_argument")
  # 0.96 of each lies on the grid: no 0.99 home range, so no HR or PHR
  expect_warning(hr <- ud_overlap(list(a = a), method = c("HR", "BA"), levels = 0.99),
                 "no complete isopleth for level 0.99")
  expect_identical(hr$HR, matrix(NA_real_, dimnames = list("a", "a")))
  expect_equal(hr$BA, matrix(0.96, dimnames = list("a", "a")))
})
