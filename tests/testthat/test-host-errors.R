# Errors raised by R code that a native entry runs (the diffusion function,
# or R's integrate() around it) end the entry through R's error mechanism.
# They must reach the caller unchanged, leave R's protection stack as it was,
# and leak nothing, however often they happen.

# Read at the same depth of R's evaluation each time (a plain assignment
# statement), since R's evaluator itself protects more in nested calls.
protect_depth <- function() kernel("shim_protect_depth")

# A constant diffusion function that raises `condition` on its n-th call.
failing_at <- function(n, condition = simpleError(paste("diffusion fails at call", n))) {
  calls <- 0
  function(t) {
    calls <<- calls + 1
    if (calls == n) stop(condition)
    rep(1, length(t))
  }
}

counting <- function() {
  calls <- 0
  f <- function(t) {
    calls <<- calls + 1
    rep(1, length(t))
  }
  list(f = f, calls = function() calls)
}

# The two entries that run R code, on a track of n fixes an hour apart.
host_entries <- function(n = 6, m = 4, nx = 5) {
  times <- (seq_len(n) - 1) * 3600
  x <- cumsum(c(0, rep(c(30, -10), length.out = n - 1)))
  y <- cumsum(c(0, rep(c(5, 20), length.out = n - 1)))
  grid <- list(seq(min(x) - 100, max(x) + 100, length.out = nx),
               seq(min(y) - 100, max(y) + 100, length.out = nx))
  requested <- seq(times[1] + 600, times[n] - 600, length.out = m)
  list(
    UDTimesteps = function(f) {
      .Call("UDTimesteps", rbind(x, y, 100, times), list(f), requested, PACKAGE = "lormet")
    },
    speedDistribution = function(f) {
      .Call("speedDistribution", list(as.vector(rbind(x, y)), times, rep(100, n), list(f)),
            grid, 1800, c(-1800, 1800), PACKAGE = "lormet")
    }
  )
}

test_that("an error on any call of the diffusion function reaches the caller, stack unchanged", {
  for (entry in names(host_entries())) {
    run <- host_entries()[[entry]]
    count <- counting()
    expected <- run(count$f)
    total <- count$calls()
    expect_gt(total, 5)
    for (n in unique(c(1, 2, 3, round(total / 2), total - 1, total))) {
      before <- protect_depth()
      expect_error(run(failing_at(n)), paste0("^diffusion fails at call ", n, "$"),
                   info = paste(entry, "failing at call", n))
      after <- protect_depth()
      expect_identical(after, before, info = paste(entry, "failing at call", n))
    }
    # A failure on a call beyond the last changes nothing.
    expect_identical(run(failing_at(total + 1)), expected, info = entry)
  }
})

test_that("errors of R's integrate() and classed conditions pass through unchanged", {
  classed <- structure(class = c("lormet_test_error", "error", "condition"),
                       list(message = "custom condition", call = NULL))
  cases <- list(
    list(f = function(t) rep(NA_real_, length(t)), pattern = "non-finite function value"),
    list(f = function(t) 1, pattern = "wrong length"),
    list(f = function(t) stop(classed), pattern = "custom condition", class = "lormet_test_error"),
    list(f = function(t) {
      warning("turned into an error")
      rep(1, length(t))
    },
         pattern = "turned into an error", warn = 2)
  )
  for (entry in names(host_entries())) {
    run <- host_entries()[[entry]]
    for (case in cases) {
      before <- protect_depth()
      withr::with_options(list(warn = case$warn %||% 0), {
        if (is.null(case$class)) expect_error(run(case$f), case$pattern, info = entry)
        else expect_error(run(case$f), case$pattern, class = case$class, info = entry)
      })
      after <- protect_depth()
      expect_identical(after, before, info = entry)
    }
  }
})

test_that("a normal return leaves the protection stack as it was", {
  for (entry in names(host_entries())) {
    run <- host_entries()[[entry]]
    before <- protect_depth()
    run(function(t) rep(1, length(t)))
    after <- protect_depth()
    expect_identical(after, before, info = entry)
  }
})

test_that("a thousand failing calls do not grow R's heap or the process", {
  # Large enough that the working storage and result of one call (about
  # 0.3 MB) would show if any of it outlived the error.
  entries <- host_entries(n = 4000, m = 4000, nx = 120)
  rss_mb <- function() {
    status <- "/proc/self/status"
    if (!file.exists(status)) return(NA_real_)
    line <- grep("^VmRSS:", readLines(status), value = TRUE)
    as.numeric(sub("^VmRSS:[[:space:]]*([0-9]+).*", "\\1", line)) / 1024
  }
  heap_mb <- function() sum(gc(full = TRUE)[, 2])
  for (entry in names(entries)) {
    run <- entries[[entry]]
    fail <- function(i) tryCatch(run(failing_at(1 + i %% 3)), error = function(e) NULL)
    for (i in 1:100) fail(i)
    heap <- heap_mb()
    rss <- rss_mb()
    before <- protect_depth()
    for (i in 1:1000) fail(i)
    after <- protect_depth()
    expect_identical(after, before, info = entry)
    expect_lt(heap_mb() - heap, 1, label = paste(entry, "R heap growth in MB"))
    # Freed memory stays in the quarantine of AddressSanitizer or valgrind,
    # so the process size says nothing there.
    if (!is.na(rss) && !grepl("asan|vgpreload", Sys.getenv("LD_PRELOAD"))) {
      expect_lt(rss_mb() - rss, 30, label = paste(entry, "process growth in MB"))
    }
  }
})

# R's integrate() returns a list whose first element is the integral. A
# function of that name in the global environment may return anything: the
# entry must stop with what came back named, never read past a vector.
masked_returns <- list(
  list(value = NULL, said = "returned NULL, not a list"),
  list(value = list(), said = "returned a list of length 0, not a list"),
  list(value = list("a"),
       said = "returned a list whose first element is a character vector of length 1"),
  list(value = list(numeric(0)),
       said = "returned a list whose first element is a double vector of length 0"),
  list(value = numeric(0), said = "returned a double vector of length 0, not a list"),
  list(value = 5, said = "returned a double vector of length 1, not a list"),
  # a number in R's shape, but no integral of a non-negative function
  list(value = list(-1000),
       said = "returned a list whose first element is -1000, not the integral"),
  list(value = list(NaN), said = "returned a list whose first element is nan, not the integral"),
  list(value = list(Inf), said = "returned a list whose first element is inf, not the integral")
)

test_that("a masked integrate() returning no integral stops each entry, naming what it returned", {
  expected <- host_entries()$UDTimesteps(function(t) rep(2, length(t)))
  withr::defer(rm("integrate", envir = globalenv()))
  for (entry in names(host_entries())) {
    run <- host_entries()[[entry]]
    for (case in masked_returns) {
      assign("integrate", function(f, lower, upper, ...) case$value, envir = globalenv())
      before <- protect_depth()
      expect_error(run(function(t) rep(1, length(t))), paste0("^`integrate` ", case$said),
                   info = paste(entry, case$said))
      after <- protect_depth()
      expect_identical(after, before, info = entry)
    }
  }
  # What R's own returns, and a list with a number first, are read as before.
  assign("integrate", function(f, lower, upper, ...) list(value = 2 * (upper - lower)),
         envir = globalenv())
  expect_equal(host_entries()$UDTimesteps(function(t) stop("not called")), expected,
               tolerance = 1e-14)
})

test_that("the verbs restate a masked integrate()'s wrong return with a class and where it lives", {
  withr::defer(rm("integrate", envir = globalenv()))
  track <- bb_simulate(10)
  five <- function(t) rep(5, length(t))
  grid <- bb_grid(track, 100, buffer = 2000)
  for (case in masked_returns[c(1, 3, 6, 7, 8)]) {
    assign("integrate", function(f, lower, upper, ...) case$value, envir = globalenv())
    for (call in list(quote(bb_states(track, c(100, 5000), five)),
                      quote(speed_distribution(track, five, grid, 3600, c(-3600, 3600))))) {
      err <- tryCatch(suppressWarnings(eval(call)), error = identity)
      expect_s3_class(err, "lormet_error_masked_integrate")
      expect_match(conditionMessage(err), case$said, fixed = TRUE, info = deparse(call))
      expect_match(conditionMessage(err),
                   "The `integrate` in the global environment is not stats::integrate()",
                   fixed = TRUE)
    }
  }
  # A number is integrated in closed form, never through the masked one.
  expect_no_error(bb_states(track, c(100, 5000), 5))
})
