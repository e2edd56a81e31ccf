# The utilisation-distribution raster (.C entry utilizationDistribution).

# The package's own entry function, on a raster prefilled with -7 so that
# every cell the entry must write is seen to be written.
native_raster <- function(mx, my, v, w, xc, yc, raster = rep(-7, length(xc) * length(yc)), ...) {
  lormet:::native_ud_raster(mx, my, v, w, xc, yc, raster = raster, ...)
}

# The cell-by-cell loop with its order of operations, vectorised over the cells
# (cell i * ny + j, y fastest) but taking the components one by one in order.
literal_raster <- function(mx, my, v, w, xc, yc, erf = function(z) kernel("shim_erf", z)) {
  h <- (xc[2] - xc[1]) * 0.5
  x <- rep(xc, each = length(yc))
  y <- rep(yc, times = length(xc))
  cell <- numeric(length(x))
  for (k in seq_along(mx)) {
    s <- suppressWarnings(sqrt(v[k] + v[k]))
    a <- erf(((h + x) - mx[k]) / s)
    b <- erf(((x - h) - mx[k]) / s)
    c <- erf(((h + y) - my[k]) / s)
    d <- erf(((y - h) - my[k]) / s)
    cell <- ((c - d) * (a - b)) * w[k] + cell
  }
  cell
}

# Bit for bit, sign of zero included (an NA and a NaN met in one cell may
# come out either way: see DEVELOPING.md).
expect_same_bits <- function(got, want, label) {
  bits <- function(x) matrix(writeBin(x, raw()), nrow = 8)
  differs <- which(colSums(bits(got) != bits(want)) > 0)
  expect(length(got) == length(want) && !length(differs),
         sprintf("%s: %d cells differ; first cell %d is %s, the literal loop gives %s",
                 label, length(differs), differs[1] - 1,
                 format(got[differs[1]], digits = 17), format(want[differs[1]], digits = 17)))
}

test_that(paste0("the worked examples: one component on a one-row raster and the x half-width on ",
                 "both axes"), {
  expect_equal(native_raster(0, 0, 0.5, 1, c(0, 1), 0),
               c(1.0836804912135853, 0.4638749757831166), tolerance = 1e-15)
  # y centres 10 apart still get cells of the x spacing, 1
  got <- native_raster(0, 10, 0.5, 1, c(0, 1), c(0, 10))
  expect_equal(got[2], 1.0836804912135853, tolerance = 1e-15)
  expect_identical(got[1], 0)
  expect_identical(native_raster(0, 0, 0.5, 1, c(0, 1), 0, unused = "anything"),
                   native_raster(0, 0, 0.5, 1, c(0, 1), 0, unused = c(1.5, NaN)))
})

test_that("cell (i, j) is element i * ny + j, y fastest", {
  got <- native_raster(3.2, 1.1, 0, 0.25, 0:4, 0:2)
  expect_identical(which(got != 0), 3L * 3L + 1L + 1L)
  expect_identical(matrix(got, nrow = 3)[2, 4], 1)
})

test_that("degenerate counts: no components zero the raster, no cells write nothing", {
  xc <- c(0, 1, 2)
  yc <- c(0, 1)
  expect_identical(native_raster(numeric(), numeric(), numeric(), numeric(), xc, yc), rep(0, 6))
  expect_identical(native_raster(0, 0, 1, 1, xc, yc, n = -3), rep(0, 6))
  untouched <- rep(-7, 6)
  expect_identical(native_raster(0, 0, 1, 1, xc, yc, nx = 0), untouched)
  expect_identical(native_raster(0, 0, 1, 1, xc, yc, nx = -2), untouched)
  expect_identical(native_raster(0, 0, 1, 1, xc, yc, ny = 0), untouched)
  # One x centre gives no cell size: the raster is left as it was.
  expect_identical(native_raster(0, 0, 1, 1, 0, yc, raster = c(-7, -7)), c(-7, -7))
})

test_that("a component far inside the raster sums to 4 times its weight", {
  xc <- seq(-20, 20, by = 0.5)
  got <- native_raster(c(0.3, -1.2), c(-0.7, 2.1), c(4, 0.01), c(1, 0.5), xc, xc)
  expect_equal(sum(got), 6, tolerance = 1e-12)
  expect_true(all(got >= 0))
})

test_that("zero variance: 4 w in the cell holding the mean, NaN along an edge it sits on", {
  xc <- c(0, 1, 2, 3)
  yc <- c(0, 1, 2)
  inside <- matrix(native_raster(2.2, 0.9, 0, 1.5, xc, yc), nrow = 3)
  expect_identical(inside, replace(matrix(0, 3, 4), cbind(2, 3), 6))
  # The mean on the edge x = 1.5: 0/0 in both columns beside it, every row.
  edge <- matrix(native_raster(1.5, 0.9, 0, 1, xc, yc), nrow = 3)
  expect_true(all(is.nan(edge[, 2:3])))
  expect_identical(edge[, c(1, 4)], matrix(0, 3, 2))
})

test_that("the raster is bit-identical to the literal loop, degenerate components included", {
  set.seed(20261222)
  xc <- 10.37 + 1.3 * (0:22)
  yc <- -4.1 + 0.9 * (0:16)
  h <- (xc[2] - xc[1]) * 0.5
  n <- 25
  base <- data.frame(
    mx = c(runif(n, 5, 45), xc[7] + 0.3 * h, 200, xc[3], 1e6, -1e300, Inf, xc[12], xc[9], xc[4],
           xc[20], xc[15], xc[1]),
    my = c(runif(n, -8, 15), yc[5] - 0.2 * h, yc[3], -1e300, yc[8], yc[2], yc[9], yc[6], yc[6],
           yc[16], yc[1], yc[3], 1e6),
    v = c(runif(n, 0.2, 5)^2, 0, 0, 1e12, 2, 2, 3, 1e308, 1e-300, 5e-324, 0.7, 0.7, 0.04),
    w = c(rexp(n), 2, 1, 1, 1, 1, 1, 1, 1, 1, 0, -0, -2.5)
  )
  base <- base[sample(nrow(base)), ]
  poison <- list(
    "NaN weight" = c(xc[10], yc[10], 1, NaN),
    "Inf weight" = c(xc[10], yc[10], 1, Inf),
    "-Inf weight, far mean" = c(1e5, yc[4], 0.5, -Inf),
    "NaN mean x" = c(NaN, yc[10], 1, 1),
    "NaN mean y" = c(xc[10], NaN, 1, 1),
    "NaN variance" = c(xc[10], yc[10], NaN, 1),
    "negative variance" = c(xc[10], yc[10], -1, 1),
    "zero variance on an x edge" = c(h + xc[6], yc[4] + 0.1, 0, 1),
    "zero variance on a y edge" = c(xc[6], h + yc[4], 0, 1),
    "infinite mean and variance" = c(Inf, yc[4], Inf, 1)
  )
  cases <- c(list("ordinary and extreme components" = base),
             lapply(poison, function(p) {
               at <- 12
               rbind(base[seq_len(at), ], setNames(as.list(p), names(base)), base[-seq_len(at), ])
             }))
  for (name in names(cases)) {
    cmp <- cases[[name]]
    expect_same_bits(native_raster(cmp$mx, cmp$my, cmp$v, cmp$w, xc, yc),
                     literal_raster(cmp$mx, cmp$my, cmp$v, cmp$w, xc, yc), name)
  }
  # Unordered and decreasing centres, and many small components on a wider grid.
  cmp <- base
  ys <- sample(yc)
  expect_same_bits(native_raster(cmp$mx, cmp$my, cmp$v, cmp$w, xc, ys),
                   literal_raster(cmp$mx, cmp$my, cmp$v, cmp$w, xc, ys), "shuffled y")
  expect_same_bits(native_raster(cmp$mx, cmp$my, cmp$v, cmp$w, rev(xc), rev(yc)),
                   literal_raster(cmp$mx, cmp$my, cmp$v, cmp$w, rev(xc), rev(yc)),
                   "decreasing centres")
  xw <- seq(0, 59) * 0.7
  yw <- seq(0, 44) * 0.7
  k <- 300
  cmp <- data.frame(mx = runif(k, -2, 44), my = runif(k, -2, 33), v = runif(k, 0, 1.5)^2,
                    w = runif(k))
  expect_same_bits(native_raster(cmp$mx, cmp$my, cmp$v, cmp$w, xw, yw),
                   literal_raster(cmp$mx, cmp$my, cmp$v, cmp$w, xw, yw), "many small components")
})

test_that(paste0("the raster with its axes exchanged fills R's matrix with the bits of the ",
                 "entry's own layout"), {
  set.seed(20261226)
  # centres of both axes spaced alike, as in a grid's local frame
  xc <- (0:22) * 0.75
  yc <- (0:16) * 0.75
  h <- 0.375
  k <- 40
  base <- data.frame(mx = runif(k, -2, 18), my = runif(k, -2, 14), v = runif(k, 0, 2)^2,
                     w = rexp(k))
  poison <- list(
    "zero variance on an x edge" = c(h + xc[6], yc[4] + 0.1, 0, 1),
    "zero variance on a y edge" = c(xc[6], h + yc[4], 0, 1),
    "NaN mean x" = c(NaN, yc[10], 1, 1),
    "NA mean y" = c(xc[10], NA, 1, 1),
    "NaN variance" = c(xc[10], yc[10], NaN, 1),
    "infinite mean and variance" = c(Inf, yc[4], Inf, 1),
    "Inf weight" = c(xc[10], yc[10], 1, Inf),
    "negative zero weight" = c(xc[3], yc[3], 0.5, -0)
  )
  cases <- c(list(plain = base),
             lapply(poison, function(p) rbind(base, setNames(as.list(p), names(base)))))
  for (name in names(cases)) {
    cmp <- cases[[name]]
    for (rows in list(seq_along(yc), 5L, 3:4)) {
      want <- lormet:::raster_matrix(native_raster(cmp$mx, cmp$my, cmp$v, cmp$w, xc, yc[rows]),
                                     length(xc), length(rows))
      got <- lormet:::ud_raster_xy(cmp$mx, cmp$my, cmp$v, cmp$w, xc, yc[rows])
      expect_identical(dim(got), dim(want))
      expect_same_bits(as.vector(got), as.vector(want), sprintf("%s, %d rows", name, length(rows)))
    }
  }
})

test_that("every build of the cell loop gives the doubles of the plain one", {
  # The kernel's source built as the plain loop (scalar, one component after
  # another over the whole raster), with its vectorised loops for the
  # baseline instruction set only, and with tiles of 3 x 5 cells, so that
  # boxes cross tile edges everywhere and groups of four components meet
  # boxes of every overlap; the installed library runs its AVX2 build where
  # the processor has AVX2, on tiles of 64 x 256 cells.
  plain <- source_build("plain_raster", "bridge/raster.cpp", "LORMET_PLAIN_LOOPS",
                        "-fno-tree-vectorize -fno-tree-slp-vectorize")
  baseline <- source_build("baseline_raster", "bridge/raster.cpp", "LORMET_BASELINE_LOOPS")
  small_tiles <- source_build("small_tile_raster", "bridge/raster.cpp",
                              c("LORMET_UD_TILE_COLUMNS 3", "LORMET_UD_TILE_ROWS 5"))
  build_raster <- function(package, cmp, xc, yc) {
    .C("utilizationDistribution", raster = double(length(xc) * length(yc)), 0, nrow(cmp),
       as.double(cmp$mx), as.double(cmp$my), as.double(cmp$v), as.double(cmp$w),
       as.double(xc), as.double(yc), length(yc), length(xc), NAOK = TRUE,
       PACKAGE = package)$raster
  }
  set.seed(5)
  xc <- seq(0, 99) * 1.5
  yc <- seq(0, 70) * 1.5
  k <- 60
  # Boxes of every width, odd and even, so that the vector loops meet every
  # remainder, from narrow components to ones wider than the grid.
  cases <- list(
    "narrow and wide components" = data.frame(mx = runif(k, -5, 150), my = runif(k, -5, 110),
                                              v = 10^runif(k, -2, 3.5), w = rexp(k)),
    "wide bridges" = data.frame(mx = runif(k, 20, 130), my = runif(k, 20, 90),
                                v = runif(k, 200, 3000), w = runif(k)),
    "weights of both signs and zero variances" = data.frame(mx = runif(k, 0, 148),
                                                            my = runif(k, 0, 105),
                                                             v = c(0, 0.3, 5, 40),
                                                             w = c(1, -2, 0.5, -0.25)),
    "non-finite weights" = data.frame(mx = runif(k, 0, 148), my = runif(k, 0, 105),
                                      v = runif(k, 1, 50), w = c(rexp(k - 2), Inf, NaN)),
    # Runs of wide components broken by zero weights, a NaN difference (zero
    # variance on an edge) and an infinite weight between groups of four.
    "zero weights and non-finite terms amid wide components" =
      data.frame(mx = c(runif(k - 2, 20, 130), 1.5 * 40 + 0.75, 70),
                 my = c(runif(k - 2, 20, 90), 50, 50),
                 v = c(runif(k - 2, 100, 3000), 0, 500),
                 w = c(replace(runif(k - 2), c(5, 6, 19, 33), 0), 0.5,
                       -Inf))[c(1:29, k - 1, 30:43, k, 44:(k - 2)), ],
    # More components than a batch holds (their differences fill its pool
    # first), so that the raster is added batch after batch.
    "many components, batch after batch" = data.frame(mx = runif(5000, -5, 150),
                                                      my = runif(5000, -5, 110),
                                                      v = 10^runif(5000, -1, 2.5), w = rnorm(5000))
  )
  for (name in names(cases)) {
    cmp <- cases[[name]]
    scalar <- build_raster(plain, cmp, xc, yc)
    expect_same_bits(native_raster(cmp$mx, cmp$my, cmp$v, cmp$w, xc, yc), scalar, name)
    expect_same_bits(build_raster(baseline, cmp, xc, yc), scalar, paste(name, "(baseline build)"))
    expect_same_bits(build_raster(small_tiles, cmp, xc, yc), scalar, paste(name, "(3 x 5 tiles)"))
  }
  # The literal loop on small tiles, poisoned components included.
  cmp <- cases[["zero weights and non-finite terms amid wide components"]]
  expect_same_bits(build_raster(small_tiles, cmp, xc[1:30], yc[1:22]),
                   literal_raster(cmp$mx, cmp$my, cmp$v, cmp$w, xc[1:30], yc[1:22]),
                   "literal loop, 3 x 5 tiles")
})

test_that(paste0("the window ends where this erf saturates, at cell edges and on an erf that ",
                 "saturates elsewhere"), {
  erf <- function(z) kernel("shim_erf", z)
  # the least positive double z with erf(sign z) == sign, by bisection to
  # neighbouring doubles
  saturation <- function(erf, sign) {
    lo <- 0
    hi <- 64
    repeat {
      mid <- (lo + hi) / 2
      if (mid <= lo || mid >= hi) return(hi)
      if (erf(sign * mid) == sign) hi <- mid else lo <- mid
    }
  }
  plus <- saturation(erf, 1)
  minus <- saturation(erf, -1)
  xc <- 0:29
  yc <- 0:19
  # s = 1: an edge at k + 0.5 minus these means has an argument of exactly
  # +-plus or +-minus, or a double beside it
  near <- function(b) c(b, b * (1 + 2^-52), b * (1 - 2^-52))
  mx <- c(10.5 - near(plus), 10.5 + near(minus), 20.5 - near(plus))
  my <- c(5.5 + near(minus), 12.5 - near(plus), 3.5 + near(minus))
  expect_identical(10.5 - (10.5 - plus), plus)
  cmp <- data.frame(mx = mx, my = my, v = 0.5, w = seq_along(mx))
  expect_same_bits(native_raster(cmp$mx, cmp$my, cmp$v, cmp$w, xc, yc),
                   literal_raster(cmp$mx, cmp$my, cmp$v, cmp$w, xc, yc),
                   "arguments at the saturation")
  # ordered centres whose spacing misleads the first guess of the window
  set.seed(7)
  uneven <- list("uneven spacing" = cumsum(c(0, runif(39, 0.2, 2))),
                 "one wide step" = c(0:19, 60:79) * 0.5)
  k <- 60
  cmp <- data.frame(mx = runif(k, -2, 42), my = runif(k, -2, 42), v = 10^runif(k, -2, 1.5),
                    w = rexp(k))
  for (name in names(uneven)) {
    centres <- uneven[[name]]
    expect_same_bits(native_raster(cmp$mx, cmp$my, cmp$v, cmp$w, centres, centres),
                     literal_raster(cmp$mx, cmp$my, cmp$v, cmp$w, centres, centres), name)
  }
  # built on an erf that is +-1 from 4.5 and -4.25 on, or not before |z| = 12
  rough <- c(early = "z >= 4.5 ? 1.0 : z <= -4.25 ? -1.0 : std::erf(z)",
             late = paste0("std::fabs(z) >= 12 ? std::erf(z) : std::fmin(std::fmax(std::erf(z), ",
                           "-1 + 0x1p-53), 1 - 0x1p-53)"))
  xw <- seq(0, 59) * 0.7
  cmp <- data.frame(mx = runif(k, -2, 44), my = runif(k, -2, 44), v = 10^runif(k, -2, 1),
                    w = rexp(k))
  for (name in names(rough)) {
    lib <- source_build(paste0(name, "_erf_raster"), "bridge/raster.cpp", "LORMET_UD_ERF roughErf",
                        extra = c(sprintf("double roughErf(double z) { return %s; }",
                                          rough[[name]]),
                                  "extern \"C\" void rough_erf(double *z, const int *n)",
                                  "{ for (int i = 0; i < *n; i++) z[i] = roughErf(z[i]); }"))
    erf_of <- function(z) .C("rough_erf", z = as.double(z), length(z), NAOK = TRUE, PACKAGE = lib)$z
    got <- .C("utilizationDistribution", raster = double(length(xw)^2), 0, as.integer(k), cmp$mx,
              cmp$my, cmp$v, cmp$w,
              xw, xw, length(xw), length(xw), PACKAGE = lib)$raster
    expect_same_bits(got, literal_raster(cmp$mx, cmp$my, cmp$v, cmp$w, xw, xw, erf = erf_of),
                     paste("erf saturating", name))
  }
})
