# A user who presses Ctrl-C during a long computation gets the R prompt
# back, with the session intact. Each long entry runs in an R subprocess
# that is sent SIGINT once it is busy; the interrupt must arrive within
# seconds, be reported as an interrupt, and leave the session able to give
# the right answers.

skip_if_not_installed("callr")
skip_on_os("windows")

interrupt_session <- function() {
  lib <- dirname(find.package("lormet"))
  rs <- callr::r_session$new(options = callr::r_session_options(libpath = c(lib, .libPaths())))
  rs$run(function() suppressPackageStartupMessages(library(lormet)))
  rs
}

# Starts `work` in the session, interrupts it after `after` seconds and
# returns how long the interrupt took and what the session reported.
interrupt_after <- function(rs, work, after = 1) {
  rs$call(work)
  Sys.sleep(after)
  state <- rs$get_state()
  started <- Sys.time()
  rs$interrupt()
  ready <- rs$poll_process(15000) == "ready"
  if (!ready) {
    rs$kill()
    return(list(state = state, ready = FALSE))
  }
  result <- rs$read()
  list(state = state, ready = TRUE, seconds = as.numeric(Sys.time() - started, units = "secs"),
       interrupted = inherits(result$error$parent, "interrupt"), result = result$result)
}

# Workloads that run for minutes uninterrupted; their setup takes well
# under the second that passes before the interrupt.
long_work <- list(
  utilizationDistribution = function() {
    nx <- 2000L
    ny <- 2000L
    k <- 50000L
    .C("utilizationDistribution", double(nx * ny), 0, k, rep(0, k), rep(0, k), rep(1e12, k),
       rep(1, k),
       seq(-1, 1, length.out = nx), seq(-1, 1, length.out = ny), ny, nx, PACKAGE = "lormet")
    "finished"
  },
  encounterUD = function() {
    nx <- 1000L
    ny <- 1000L
    k <- 5000L
    .C("encounterUD", double(nx * ny), 0, 1, k, rep(0, k), rep(0, k), rep(1e6, k), rep(1, k),
       rep(0.5, k), rep(0.5, k), rep(2, k), seq(-1, 1, length.out = nx),
       seq(-1, 1, length.out = ny),
       ny, nx, PACKAGE = "lormet")
    "finished"
  },
  diffusion_static = function() {
    n <- 1000000L
    m <- 100000L
    .C("diffusion_static", 0, rep(c(2, 1, 0.5), n), n, seq(0.01, 10, length.out = m), m,
       PACKAGE = "lormet")
    "finished"
  },
  speedDistribution = function() {
    track <- bb_simulate(200, interval = 3600)
    grid <- bb_grid(track, cell_size = 2, buffer = 300)
    speed_distribution(track, diffusion = 10, grid, time_step = 1, window = c(-600, 600))
    "finished"
  },
  bb_ud = function() {
    track <- bb_simulate(200, interval = 3600)
    bb_ud(track, diffusion = 10, grid = bb_grid(track, cell_size = 5, buffer = 200), time_step = 1)
    "finished"
  }
)

test_that("long native computations stop at an interrupt and leave the session usable", {
  rs <- interrupt_session()
  on.exit(rs$close())
  for (entry in names(long_work)) {
    got <- interrupt_after(rs, long_work[[entry]])
    expect_identical(got$state, "busy", info = entry)
    expect_true(got$ready, info = paste(entry, "ignored the interrupt for 15 s"))
    if (!got$ready) {
      rs <- interrupt_session()
      next
    }
    expect_true(got$interrupted, info = entry)
    expect_null(got$result, info = entry)
    expect_lt(got$seconds, 5, label = paste(entry, "seconds to stop"))
    # The same session computes correctly afterwards.
    after <- rs$run(function() {
      ud <- .C("utilizationDistribution", double(2), 0, 1L, 0, 0, 0.5, 1, c(0, 1), 0, 1L, 2L,
               PACKAGE = "lormet")[[1]]
      states <- .Call("UDTimesteps", rbind(c(0, 10), c(0, 0), c(1, 1), c(0, 10)),
                      list(function(t) rep(2, length(t))), c(-2, 5, 12), PACKAGE = "lormet")
      list(ud = ud, states = states, gc = gc())
    })
    expect_equal(after$ud, c(1.0836804912135853, 0.4638749757831166), tolerance = 1e-15,
                 info = entry)
    expect_equal(after$states, cbind(c(0, 0, 1, 2.5), c(5, 0, 5.5, 7), c(10, 0, 1, 2.5)),
                 tolerance = 1e-12, ignore_attr = TRUE, info = entry)
  }
})

# A session under plan(multisession) of two workers, with a herd and a grid.
parallel_session <- function() {
  rs <- interrupt_session()
  rs$run(function() {
    options(lormet.progress = FALSE)
    sims <- lapply(1:2, function(i) {
      cbind(id = paste0("a", i), as.data.frame(bb_simulate(200, seed = i)))
    })
    herd <- bb_track(do.call(rbind, sims), error = "error", id = "id")
    assign("a", herd[[1]], envir = globalenv())
    assign("b", herd[[2]], envir = globalenv())
    assign("lattice", function(cell) bb_grid(herd, cell_size = cell, buffer = 300),
           envir = globalenv())
    # nolint start: object_usage_linter. a, b, lattice and small: this session's globals
    assign("small", function() {
      encounter_ud(a, b, 300, 10, 10, grid = lattice(20), time_step = 900)
    }, envir = globalenv())
    assign("expected", small(), envir = globalenv())
    # nolint end
    future::plan("multisession", workers = 2)
    # the processes of the two workers, each busy at once (for one to be killed)
    pids <- future::value(lapply(1:2, function(i) {
      future::future({
        Sys.sleep(1)
        Sys.getpid()
      })
    }))
    assign("worker_pids", unlist(pids), envir = globalenv())
  })
  rs
}

test_that("an interrupted parallel raster stops the jobs it abandons, and the next call is right", {
  skip_if_not_installed("future.apply")
  rs <- parallel_session()
  on.exit(rs$close())
  # minutes of stripes on both workers
  heavy <- function() encounter_ud(a, b, 300, 10, 10, grid = lattice(2), time_step = 60)
  got <- interrupt_after(rs, heavy, after = 3)
  expect_identical(got$state, "busy")
  expect_true(got$ready)
  expect_true(got$interrupted)
  # both workers are free: a job on each ends in seconds, where the
  # abandoned stripes would hold them for minutes
  rs$call(function() {
    unlist(future::value(lapply(1:2, function(i) {
      future::future({
        Sys.sleep(1)
        Sys.getpid()
      })
    })))
  })
  expect_identical(rs$poll_process(20000), "ready")
  expect_length(unique(rs$read()$result), 2L)
  after <- rs$run(function() {
    list(same = identical(small(), expected), workers = future::nbrOfWorkers())
  })
  expect_true(after$same)
  expect_equal(after$workers, 2)
})

test_that("a worker lost in a job gives lormet's error naming the job, and the next call works", {
  skip_if_not_installed("future.apply")
  rs <- parallel_session()
  on.exit(rs$close())
  pids <- rs$run(function() worker_pids)
  rs$call(function() {
    tryCatch(encounter_ud(a, b, 300, 10, 10, grid = lattice(2), time_step = 60), error = identity)
  })
  Sys.sleep(3)
  tools::pskill(pids[1], tools::SIGKILL)
  expect_identical(rs$poll_process(60000), "ready")
  err <- rs$read()$result
  expect_s3_class(err, "lormet_error_worker")
  expect_match(conditionMessage(err),
               paste(paste0("^stripe [0-9] of [0-9]+ of the encounter raster [(]grid rows ",
                            "[0-9]+-[0-9]+[)]:"),
                                            "the worker running it stopped, or could not run it"))
  expect_match(conditionMessage(err), "run again", fixed = TRUE)
  expect_true(rs$run(function() identical(small(), expected)))
})
