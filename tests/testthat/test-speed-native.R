# The speed raster entry and the conditional speed behind it, through the
# exported .Call entry.

native_track <- function(fix, diffusion) {
  lormet:::speed_track_layout(fix$x, fix$y, fix$time, fix$var, diffusion)
}

speed_call <- function(track, gx, gy, h, window) {
  lormet:::native_speed(track, lormet:::grid_centres_layout(list(x = gx, y = gy)), h, window)
}

const_fn <- function(value) function(t) rep(value, length(t))

# The step at time t alone, on a one-cell grid: two walks share their first
# step at T_0 - a; one also takes the step at t, the other stops. Their
# difference is that step's density, speed and host evaluations.
step_at <- function(fix, diffusion, t, window, cell) {
  calls <- 0
  counted <- function(s) {
    calls <<- calls + 1
    diffusion(s)
  }
  track <- native_track(fix, counted)
  first <- fix$time[1] - window[1]
  stopifnot(t > first, 2 * t - first > fix$time[length(fix$time)] - window[2])
  both <- speed_call(track, cell[1], cell[2], t - first, window)
  calls_both <- calls
  calls <- 0
  one <- speed_call(track, cell[1], cell[2], 1e9, window)
  density <- both[[2]][1] - one[[2]][1]
  list(speed = (both[[1]][1] - one[[1]][1]) / density, density = density,
       calls = calls_both - calls)
}

rice_mean <- function(nu, sigma) {
  z <- -nu^2 / (2 * sigma^2)
  sigma * sqrt(pi / 2) * ((1 - z) * besselI(-z / 2, 0, TRUE) - z * besselI(-z / 2, 1, TRUE))
}

test_that("the worked examples: three cells along a two-fix track and the cell at t = 5", {
  fix <- list(time = c(0, 10), x = c(0, 10), y = c(0, 0), var = c(0, 0))
  got <- speed_call(native_track(fix, const_fn(1)), c(4, 5, 6), 0, 1, c(-1, 1))
  expect_identical(dim(got[[1]]), c(3L, 1L))
  expect_equal(got[[2]][, 1], c(0.24624, 0.24183, 0.24624), tolerance = 2e-5)
  expect_equal(got[[1]][, 1], c(0.31873, 0.31299, 0.31873), tolerance = 2e-5)
  # A fix before the track leaves segment [0, 10] as it is and lets the
  # step at 5 be isolated.
  before <- list(time = c(-10, 0, 10), x = c(-10, 0, 10), y = c(0, 0, 0), var = c(0, 0, 0))
  at5 <- step_at(before, const_fn(1), 5, c(-1, 1), c(5, 0))
  expect_equal(at5$density, 1 / (5 * pi), tolerance = 1e-12)
  expect_equal(at5$speed, 1.22413, tolerance = 1e-5)
  expect_equal(at5$speed, rice_mean(1, sqrt(1.6) / 2), tolerance = 1e-6)
})

# Each case from first principles: given the fixes as independent normals and
# the position c at t, a fix of the segment holding t is the Gaussian
# conditional given c, and a window end is the bridge point between the two
# known neighbouring positions, in integrated-diffusion time.
case_fix <- list(
  time = seq(0, 100, 10),
  x = c(0, 8, 15, 19, 30, 38, 41, 52, 60, 61, 70),
  y = c(0, 5, 3, 10, 12, 6, 0, -4, 2, 9, 12),
  var = c(0.5, 1, 0.2, 0.8, 1.5, 0.6, 1.2, 0.4, 0.9, 0.3, 0.7)
)
case_diffusion <- function(t) 0.5 + t / 100
case_tau <- function(t) 0.5 * t + t^2 / 200

first_principles_speed <- function(fix, tau, t, window, cell) {
  Tfix <- fix$time
  known <- function(k) list(mean = c(fix$x[k], fix$y[k]), var = fix$var[k])
  between <- function(s, s0, p0, s1, p1) {
    w <- (tau(s) - tau(s0)) / (tau(s1) - tau(s0))
    list(mean = (1 - w) * p0$mean + w * p1$mean,
         var = (1 - w)^2 * p0$var + w^2 * p1$var + w * (1 - w) * (tau(s1) - tau(s0)))
  }
  j <- max(1L, max(which(Tfix < t)))
  here <- list(mean = cell, var = 0)
  position <- between(t, Tfix[j], known(j), Tfix[j + 1], known(j + 1))
  given_cell <- function(k) {
    share <- if (k == j) (tau(Tfix[j + 1]) - tau(t)) / (tau(Tfix[j + 1]) - tau(Tfix[j])) else
      (tau(t) - tau(Tfix[j])) / (tau(Tfix[j + 1]) - tau(Tfix[j]))
    gain <- share * fix$var[k] / position$var
    list(mean = known(k)$mean + gain * (cell - position$mean),
         var = fix$var[k] * (1 - gain * share))
  }
  ta <- t + window[1]
  tb <- t + window[2]
  start <- if (window[1] == 0) {
    here
  } else if (ta >= Tfix[j]) {
    between(ta, Tfix[j], given_cell(j), t, here)
  } else if (ta >= Tfix[j - 1]) {
    between(ta, Tfix[j - 1], known(j - 1), Tfix[j], given_cell(j))
  } else {
    k <- max(which(Tfix <= ta))
    between(ta, Tfix[k], known(k), Tfix[k + 1], known(k + 1))
  }
  end <- if (window[2] == 0) {
    here
  } else if (tb <= Tfix[j + 1]) {
    between(tb, t, here, Tfix[j + 1], given_cell(j + 1))
  } else if (tb <= Tfix[j + 2]) {
    between(tb, Tfix[j + 1], given_cell(j + 1), Tfix[j + 2], known(j + 2))
  } else {
    k <- min(which(Tfix >= tb)) - 1
    between(tb, Tfix[k], known(k), Tfix[k + 1], known(k + 1))
  }
  len <- diff(window)
  rice_mean(sqrt(sum((end$mean - start$mean)^2)) / len, sqrt(start$var + end$var) / len)
}

test_that("every start and end case gives its point distributions and costs its evaluations", {
  cases <- read.table(header = TRUE, text = "
      t    a   b start         end           calls
     57    0   2 S0            E1            3
     57   -3   0 S1            E0            3
     57   -3   2 S1            E1            4
     57   -7   2 S1_on_fix     E1            4
     57   -9   9 S2            E2            4
     57  -17  13 S2_on_fix     E2_on_fix     4
     57  -24  24 S3            E3            3
     57   -7  33 S1_on_fix     E3_on_fix     4
     73  -35   0 S3_stepping   E0            2
     75  -70  21 S3_to_first   E3_to_last    3
     60   -3   2 S1            E2_step_on_fix 3
  ")
  tau <- case_tau
  for (i in seq_len(nrow(cases))) {
    row <- cases[i, ]
    Tfix <- case_fix$time
    j <- max(which(Tfix < row$t))
    u <- (tau(row$t) - tau(Tfix[j])) / (tau(Tfix[j + 1]) - tau(Tfix[j]))
    cell <- c((1 - u) * case_fix$x[j] + u * case_fix$x[j + 1] + 0.6,
              (1 - u) * case_fix$y[j] + u * case_fix$y[j + 1] - 0.4)
    got <- step_at(case_fix, case_diffusion, row$t, c(row$a, row$b), cell)
    label <- paste(row$start, row$end)
    expect_equal(got$speed, first_principles_speed(case_fix, tau, row$t, c(row$a, row$b), cell),
                 tolerance = 1e-6, label = label)
    expect_identical(got$calls, as.numeric(row$calls), label = label)
  }
})

test_that("without any variance of the displacement the speed is the straight-line speed", {
  # The single step at t = 10 sits on fix 1; its window [0, 20] runs from fix 0 to fix 2.
  fix <- list(time = c(0, 10, 20), x = c(0, 6, 12), y = c(0, 8, 16), var = c(0, 1, 0))
  got <- speed_call(native_track(fix, const_fn(2)), 6.5, 8, 1e9, c(-10, 10))
  expect_identical(got[[1]] / got[[2]], matrix(1))
  # Zero diffusion and an exact fix 0: fix 1 given the cell is known exactly.
  fix <- list(time = c(0, 10), x = c(0, 10), y = c(0, 0), var = c(0, 1))
  cell <- c(5.3, 0.2)
  got <- step_at(fix, const_fn(0), 5, c(0, 2), cell)
  expect_equal(got$speed, 0.2 * sqrt(sum(cell^2)), tolerance = 1e-14)
})

# A plain R version of the walk and the conditional speed: no step
# constants, no shared integrals, every quantity evaluated afresh for every
# cell, cells visited x-major. With the same order of operations and the same
# Bessel approximations the library must give the same doubles.
reference_i0e <- function(x) {
  ax <- abs(x)
  if (ax < 3.75) {
    t <- (x / 3.75) * (x / 3.75)
    return(exp(-ax) * (1 + t * (3.5156229 + t * (3.0899424 + t * (1.2067492 + t * (0.2659732 +
      t * (0.0360768 + t * 0.0045813)))))))
  }
  y <- 3.75 / ax
  (0.39894228 + y * (0.01328592 + y * (0.00225319 + y * (-0.00157565 + y * (0.00916281 +
    y * (-0.02057706 + y * (0.02635537 + y * (-0.01647633 + y * 0.00392377)))))))) / sqrt(ax)
}
reference_i1e <- function(x) {
  ax <- abs(x)
  if (ax < 3.75) {
    t <- (x / 3.75) * (x / 3.75)
    return(exp(-ax) * ((0.5 + t * (0.87890594 + t * (0.51498869 + t * (0.15084934 +
      t * (0.02658733 + t * (0.00301532 + t * 0.00032411)))))) * ax))
  }
  y <- 3.75 / ax
  (0.39894228 + y * (-0.03988024 + y * (-0.00362018 + y * (0.00163801 + y * (-0.01031555 +
    y * (0.02282967 + y * (-0.02895312 + y * (0.01787654 + y * -0.00420059)))))))) / sqrt(ax)
}

reference_speed_distribution <- function(fix, f, gx, gy, h, a, b) {
  J <- function(p, q) {
    if (q - p <= 1e-10 * max(abs(p), abs(q))) 0 else stats::integrate(f, p, q)$value
  }
  Tfix <- fix$time
  n <- length(Tfix)
  m <- function(k) c(fix$x[k + 1], fix$y[k + 1])
  v <- function(k) fix$var[k + 1]
  I <- vapply(0:(n - 2), function(k) J(Tfix[k + 1], Tfix[k + 2]), 0)
  Ik <- function(k) I[k + 1]
  Tk <- function(k) Tfix[k + 1]
  fraction <- function(k, p, q) if (Ik(k) > 0) J(p, q) / Ik(k) else (q - p) / (Tk(k + 1) - Tk(k))
  on_segment <- function(k, w) {
    list(m = (1 - w) * m(k) + w * m(k + 1),
         v = (1 - w) * (1 - w) * v(k) + w * w * v(k + 1) + (1 - w) * w * Ik(k))
  }
  re_estimated <- function(self, other, w, Ij, c) {
    if (!(w > 0)) return(list(m = m(self), v = v(self)))
    r <- (1 - w) / w
    V <- r * r * v(other) + r * Ij
    e <- c / w + m(other) * (w - 1) / w
    list(m = (m(self) * V + v(self) * e) / (v(self) + V), v = v(self) * V / (v(self) + V))
  }
  cases <- character()
  speed <- function(t, j, u, c) {
    ta <- t + a
    tb <- t + b
    if (a == 0) {
      cases[["start"]] <<- "S0"
      P <- list(m = c, v = 0)
    } else if (j >= 2 && Tk(j - 1) > ta) {
      cases[["start"]] <<- "S3"
      q <- j - 2
      while (q > 0 && Tk(q) > ta) q <- q - 1
      P <- on_segment(q, fraction(q, Tk(q), ta))
    } else {
      wc <- fraction(j, t, Tk(j + 1))
      fj <- re_estimated(j, j + 1, wc, Ik(j), c)
      if (j >= 1 && Tk(j) > ta) {
        cases[["start"]] <<- "S2"
        wp <- fraction(j - 1, ta, Tk(j))
        P <- list(m = wp * m(j - 1) + (1 - wp) * fj$m,
                  v = wp * wp * v(j - 1) + (1 - wp) * (1 - wp) * fj$v + (1 - wp) * wp * Ik(j - 1))
      } else {
        cases[["start"]] <<- "S1"
        Ka <- J(Tk(j), t)
        wa <- if (Ka > 0) J(ta, t) / Ka else (t - ta) / (t - Tk(j))
        P <- list(m = wa * fj$m + (1 - wa) * c, v = wa * wa * fj$v + (1 - wa) * wa * Ka)
      }
    }
    if (tb == t) {
      cases[["end"]] <<- "E0"
      Q <- list(m = c, v = 0)
    } else if (j <= n - 4 && tb > Tk(j + 2)) {
      cases[["end"]] <<- "E3"
      s <- j + 2
      while (s < n - 2 && tb > Tk(s + 1)) s <- s + 1
      Q <- on_segment(s, fraction(s, Tk(s), tb))
    } else {
      fj1 <- re_estimated(j + 1, j, u, Ik(j), c)
      if (j <= n - 3 && tb > Tk(j + 1)) {
        cases[["end"]] <<- "E2"
        wn <- fraction(j + 1, Tk(j + 1), tb)
        Q <- list(m = (1 - wn) * fj1$m + wn * m(j + 2),
                  v = (1 - wn) * (1 - wn) * fj1$v + wn * wn * v(j + 2) + (1 - wn) * wn * Ik(j + 1))
      } else {
        cases[["end"]] <<- "E1"
        Kb <- J(t, Tk(j + 1))
        wb <- if (Kb > 0) J(t, tb) / Kb else (tb - t) / (Tk(j + 1) - t)
        Q <- list(m = (1 - wb) * c + wb * fj1$m, v = wb * wb * fj1$v + (1 - wb) * wb * Kb)
      }
    }
    d <- Q$m - P$m
    nu <- sqrt(d[2] * d[2] + d[1] * d[1]) / (b - a)
    sigma <- sqrt(P$v + Q$v) / (b - a)
    z <- (-nu * nu) / ((sigma + sigma) * sigma)
    x <- -z * 0.5
    sigma * 1.2533141373155001 * ((1 - z) * reference_i0e(x) - z * reference_i1e(x))
  }
  nx <- length(gx)
  ny <- length(gy)
  speed_sum <- density_sum <- matrix(0, nx, ny)
  seen <- character()
  t <- Tk(0) - a
  j <- 0
  while (t <= Tk(n - 1) - b) {
    while (j < n - 2 && t > Tk(j + 1)) j <- j + 1
    u <- if (Ik(j) > 0) J(Tk(j), t) / Ik(j) else (t - Tk(j)) / (Tk(j + 1) - Tk(j))
    mean <- (1 - u) * m(j) + u * m(j + 1)
    var <- (1 - u) * (1 - u) * v(j) + u * u * v(j + 1) + (1 - u) * u * Ik(j)
    c2 <- 18.42068 * var
    for (l in seq_len(nx)) for (k in seq_len(ny)) {
      d2 <- (gx[l] - mean[1])^2 + (gy[k] - mean[2])^2
      if (d2 > c2) next
      p <- exp(d2 / (-2 * var)) / (6.283185307179586 * var)
      S <- speed(t, j, u, c(gx[l], gy[k]))
      seen <- union(seen, paste(cases, collapse = "/"))
      speed_sum[l, k] <- speed_sum[l, k] + S * p
      density_sum[l, k] <- density_sum[l, k] + p
    }
    t <- t + h
  }
  list(speed_sum, density_sum, cases = seen)
}

test_that("the walk gives the same doubles as a plain R version, in every case", {
  skip_without_extended_precision()
  fix <- list(time = c(0, 3, 7.5, 9, 14, 20), x = c(0, 2, 5, 4.5, 8, 11),
              y = c(0, 3, 2.5, 6, 7, 4), var = c(0.2, 0.5, 0.1, 0.3, 0.6, 0.25))
  f <- function(t) 1 + sin(t / 7)^2
  gx <- seq(-1, 12, by = 1.3)
  gy <- seq(-1, 8, by = 1.1)
  seen <- character()
  for (window in list(c(-4.5, 6.2), c(0, 2.5), c(-3, 0), c(-1.2, 0.8))) {
    ref <- reference_speed_distribution(fix, f, gx, gy, 1.7, window[1], window[2])
    got <- speed_call(native_track(fix, f), gx, gy, 1.7, window)
    expect_identical(got[[1]], ref[[1]])
    expect_identical(got[[2]], ref[[2]])
    seen <- c(seen, ref$cases)
  }
  pairs <- do.call(rbind, strsplit(seen, "/"))
  expect_setequal(unique(pairs[, 1]), c("S0", "S1", "S2", "S3"))
  expect_setequal(unique(pairs[, 2]), c("E0", "E1", "E2", "E3"))
})

test_that(paste0("host evaluations: segments, one per step for the fraction, step constants only ",
                 "where a cell is reached"), {
  fix <- list(time = c(0, 10), x = c(0, 10), y = c(0, 0), var = c(1, 1))
  count_calls <- function(value, window, gx) {
    calls <- 0
    f <- function(t) {
      calls <<- calls + 1
      rep(value, length(t))
    }
    speed_call(native_track(fix, f), if (gx == "far") 1000 else 0:10, 0, 1, window)
    calls
  }
  # Steps at t = 1, ..., 9 unless an offset is 0; each step's mean is a cell centre.
  cases <- read.table(header = TRUE, text = "
    diffusion   a   b  gx     calls  why
    1          -1   1  all    37     segment+9*(fraction+wa+split/Kb+wb)
    1          -1   1  far    10     segment+9*fraction
    1           0   1  all    30     segment+(Kb+wb)_at_T0+9*(fraction+Kb+wb)
    1          -1   0  all    30     segment+9*(fraction+wa+split)+(fraction+wa)_at_T1
    0          -1   1  all    19     segment+9*(Ka+Kb),weights_linear
    1          -6   6  all    1      no_step
  ")
  for (i in seq_len(nrow(cases))) {
    row <- cases[i, ]
    expect_identical(count_calls(row$diffusion, c(row$a, row$b), row$gx), as.numeric(row$calls),
                     label = row$why)
  }
})

test_that("degenerate steps and grids: fix positions, cut, far means, empty grids, empty windows", {
  fix <- list(time = c(0, 10, 20), x = c(0, 10, 10), y = c(0, 0, 10), var = c(0.5, 2, 1))
  track <- native_track(fix, const_fn(1))
  # Start offset 0: the first step is fix 0 itself.
  got <- speed_call(track, 0, 0, 1e9, c(0, 1))
  expect_equal(got[[2]][1], 1 / (2 * pi * 0.5), tolerance = 1e-15)
  # A step on an interior fix time stays in the segment before and sits on the fix.
  on_fix <- step_at(fix, const_fn(1), 10, c(-1, 2), c(10, 0))
  expect_equal(on_fix$density, 1 / (2 * pi * 2), tolerance = 1e-14)
  # A cell exactly on the cut is visited; a hair beyond it is not.
  v <- 9 / 18.42068
  expect_identical(18.42068 * v, 9)
  edge <- native_track(list(time = c(0, 10), x = c(0, 10), y = c(0, 0), var = c(v, 1)), const_fn(1))
  got <- speed_call(edge, c(-3, 3, 3 + 1e-12), 0, 1e9, c(0, 1))
  expect_identical(got[[2]][, 1] > 0, c(TRUE, TRUE, FALSE))
  # Means far outside the grid and grids without cells leave nothing.
  far <- speed_call(track, c(1e6, 2e6), c(1e6, 3e6), 0.5, c(-1, 1))
  expect_identical(far[[1]], matrix(0, 2, 2))
  expect_identical(far[[2]], matrix(0, 2, 2))
  expect_identical(dim(speed_call(track, numeric(), c(0, 1), 1, c(-1, 1))[[1]]), c(0L, 2L))
  expect_identical(dim(speed_call(track, c(0, 1), numeric(), 1, c(-1, 1))[[2]]), c(2L, 0L))
  # A window longer than the track: no step at all.
  none <- speed_call(track, 0:10, 0, 1, c(-15, 15))
  expect_identical(none[[2]], matrix(0, 11, 1))
  # An empty window: densities as usual, speeds not a number.
  empty <- speed_call(track, 0:10, 0, 1, c(0, 0))
  reached <- empty[[2]] > 0
  expect_true(any(reached))
  expect_true(all(is.nan(empty[[1]][reached])))
  # Zero diffusion: the bridge variance is that of the fixes alone.
  still <- step_at(fix, const_fn(0), 14, c(-1, 1), c(10, 4))
  expect_equal(still$density, 1 / (2 * pi * (0.6^2 * 2 + 0.4^2 * 1)), tolerance = 1e-14)
})

test_that("refused inputs and host errors leave nothing behind", {
  fix <- list(time = c(0, 10, 20), x = c(0, 10, 10), y = c(0, 0, 10), var = c(0.5, 2, 1))
  track <- native_track(fix, const_fn(1))
  expect_error(speed_call(native_track(fix, 1), 0, 0, 1, c(-1, 1)),
               "^The diffusion coefficient must be a function$")
  one <- native_track(list(time = 0, x = 0, y = 0, var = 1), const_fn(1))
  expect_error(speed_call(one, 0, 0, 1, c(-1, 1)), "at least two fixes")
  for (h in c(0, -1, NaN)) expect_error(speed_call(track, 0, 0, h, c(-1, 1)),
                                        "time step must be positive")
  expect_error(speed_call(track, 0, 0, 1, -1), "offsets")
  expect_error(.Call("speedDistribution", track[1:3], list(0, 0), 1, c(-1, 1), PACKAGE = "lormet"),
               "track must be a list")
  short <- track
  short[[3]] <- c(1, 1)
  expect_error(speed_call(short, 0, 0, 1, c(-1, 1)), "one variance per fix")
  late <- native_track(list(time = 1e9 + c(0, 10), x = c(0, 1), y = c(0, 0), var = c(1, 1)),
                       const_fn(1))
  expect_error(speed_call(late, 0, 0, 1e-9, c(-1, 1)), "too small to advance")
  for (n in c(1, 3, 6)) {
    calls <- 0
    f <- function(t) {
      calls <<- calls + 1
      if (calls == n) stop("boom ", n)
      rep(1, length(t))
    }
    expect_error(speed_call(native_track(fix, f), seq(0, 10, 0.5), seq(-2, 10, 0.5), 0.5, c(-1, 1)),
                 paste("boom", n))
  }
  ok <- speed_call(track, seq(0, 10, 0.5), seq(-2, 10, 0.5), 0.5, c(-1, 1))
  expect_true(all(is.finite(ok[[1]])) && any(ok[[2]] > 0))
})
