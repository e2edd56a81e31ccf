# The integral bridge and the bridge states.

const_fn <- function(value) function(t) rep(value, length(t))

test_that("integrate returns the host's integral and 0 for degenerate or reversed bounds", {
  calls <- 0
  f <- function(t) {
    calls <<- calls + length(t)
    rep(2, length(t))
  }
  cases <- data.frame(
    lower = c(0, 3, 3, 1000, 0.25, 0.25),
    upper = c(1, 3, 1, 1000.00000005, 0.25000000001, 0.2500000001),
    value = c(2, 0, 0, 0, 0, 2 * (0.2500000001 - 0.25))
  )
  got <- kernel("shim_integrate", f, cases$lower, cases$upper)
  expect_equal(got, cases$value, tolerance = 1e-12)
  expect_identical(got[2:5], c(0, 0, 0, 0))
  calls <- 0
  kernel("shim_integrate", f, c(3, 3), c(3, 1))
  expect_identical(calls, 0)
})

test_that(paste0("a constant coefficient is integrated without R, to the same doubles as R's ",
                 "integrate()"), {
  # Magnitudes from zero through subnormal and tiny integrals (which R may
  # subdivide, so they go through R) to huge ones; bounds at Unix times and
  # near zero, lengths from just above the 1e-10 cut-off to decades.
  set.seed(11)
  n <- 4000
  value <- c(0, 1, 5e-324, .Machine$double.xmin, 1e-292, 2e-294, 10^runif(n - 6, -320, 300))
  lower <- c(1.6e9 + runif(n / 2, 0, 1e8), runif(n / 2, -10, 10))
  upper <- lower + 10^runif(n, -3, 9)
  marked <- plain <- numeric(n)
  asked_plain <- asked_marked <- logical(n)
  for (i in seq_len(n)) {
    v <- value[i]
    asked <- FALSE
    counted <- function(t) {
      asked <<- TRUE
      rep(v, length(t))
    }
    plain[i] <- kernel("shim_integrate", counted, lower[i], upper[i])
    asked_plain[i] <- asked
    asked <- FALSE
    marked[i] <- kernel("shim_integrate", structure(counted, lormet_constant = v), lower[i],
                        upper[i])
    asked_marked[i] <- asked
  }
  expect_identical(marked, plain)
  # R is asked only for the integrals below its error floor.
  floor <- .Machine$double.xmin / (.Machine$double.eps * 50)
  expect_identical(asked_marked, asked_plain & value > 0 & plain <= floor)
  expect_gt(sum(asked_marked), 10)
  # And the whole road: a number and the same constant as a plain function.
  track <- bb_track(data.frame(time = c(0, 2000, 5000, 6500, 9000), x = c(0, 150, 90, 400, 420),
                               y = c(0, 60, 300, 280, 500)), error = 15)
  constant <- function(t) rep(3.7, length(t))
  expect_identical(bb_states(track, seq(-500, 9500, by = 250), 3.7, states = "bridge"),
                   bb_states(track, seq(-500, 9500, by = 250), constant, states = "bridge"))
  grid <- bb_grid(track, cell_size = 25, buffer = 200)
  expect_identical(bb_ud(track, 3.7, grid, time_step = 60, states = "bridge")$z,
                   bb_ud(track, constant, grid, time_step = 60, states = "bridge")$z)
})

test_that("initIntegrate refuses a non-function with exactly its message", {
  expect_error(kernel("shim_init_integrate", 2), "^The diffusion coefficient must be a function$")
  call <- kernel("shim_init_integrate", const_fn(1))
  expect_identical(typeof(call), "language")
  expect_identical(as.character(call[[1]]), "integrate")
})

test_that("UDTimesteps gives bridge states before, inside and after the track", {
  track <- rbind(x = c(0, 10), y = c(0, 0), var = c(1, 1), time = c(0, 10))
  got <- .Call("UDTimesteps", track, list(const_fn(2)), c(-2, 5, 12), PACKAGE = "lormet")
  expect_equal(got, cbind(c(0, 0, 1, 2.5), c(5, 0, 5.5, 7), c(10, 0, 1, 2.5)),
               tolerance = 1e-12, ignore_attr = TRUE)
})

test_that("UDTimesteps hits fixes exactly at their times and falls back to time fractions", {
  track <- rbind(c(0, 4, 6), c(1, 2, 3), c(0.5, 1, 2), c(0, 10, 20))
  got <- .Call("UDTimesteps", track, list(const_fn(3)), c(0, 10, 15), PACKAGE = "lormet")
  expect_identical(got[1:3, 1], track[1:3, 1])
  expect_identical(got[1:3, 2], track[1:3, 2])
  zero <- .Call("UDTimesteps", track, list(const_fn(0)), c(2.5, 15), PACKAGE = "lormet")
  w <- 0.25
  expect_equal(zero[3, 1], w^2 * 1 + (1 - w)^2 * 0.5)
  expect_equal(zero[1:2, 2], c(5, 2.5))
})

test_that("UDTimesteps weights: outer times, missing neighbours and an empty request", {
  track <- rbind(c(0, 10), c(0, 0), c(1, 1), c(0, 10))
  w <- function(times) {
    .Call("UDTimesteps", track, list(const_fn(1)), times, PACKAGE = "lormet")[4, ]
  }
  expect_identical(w(c(-5, -3, 4)), c(0, 2, 3.5))
  expect_identical(w(c(6, 11, 12)), c(2.5, 2, 0))
  expect_identical(w(-1), 0)
  expect_identical(w(11), 0)
  expect_identical(w(5), 10)
  expect_identical(dim(.Call("UDTimesteps", track, list(const_fn(1)), numeric(),
                             PACKAGE = "lormet")), c(4L, 0L))
})

test_that("UDTimesteps refuses a one-fix track and a non-function diffusion", {
  one <- matrix(c(0, 0, 1, 0), 4, 1)
  expect_error(.Call("UDTimesteps", one, list(const_fn(1)), 0, PACKAGE = "lormet"),
               "at least two fixes")
  track <- rbind(c(0, 10), c(0, 0), c(1, 1), c(0, 10))
  expect_error(.Call("UDTimesteps", track, list(1), 0, PACKAGE = "lormet"),
               "^The diffusion coefficient must be a function$")
})

test_that("an error in the diffusion function reaches the caller with nothing left protected", {
  track <- rbind(c(0, 10, 20), c(0, 0, 0), c(1, 1, 1), c(0, 10, 20))
  for (n in 1:4) {
    calls <- 0
    f <- function(t) {
      calls <<- calls + 1
      if (calls == n) stop("boom ", n)
      rep(1, length(t))
    }
    expect_error(.Call("UDTimesteps", track, list(f), c(1, 5, 15), PACKAGE = "lormet"),
                 paste("boom", n))
  }
  # A protection imbalance would make R warn or crash on the next allocation-heavy call.
  ok <- .Call("UDTimesteps", track, list(const_fn(1)), seq(0, 20, 0.5), PACKAGE = "lormet")
  expect_true(all(is.finite(ok)))
})

test_that("the shared library exports exactly the specified functions", {
  skip_if(Sys.which("nm") == "", "nm is not available")
  syms <- system2("nm", c("-D", "--defined-only", shQuote(lormet_library_path())), stdout = TRUE)
  syms <- vapply(strsplit(trimws(syms), "[[:space:]]+"), function(f) f[length(f)], "")
  expected <- c(
    "UDTimesteps", "speedDistribution", "utilizationDistribution", "diffusion_static",
    "encounterBBMM", "riceTest", "encounterUD", "encounterLinear", "encounterLinearIntervals",
    "_Z13initIntegrateP7SEXPREC", "_Z9integrateP7SEXPRECdd",
    "_Z16bessel_I0_scaledd", "_Z16bessel_I1_scaledd", "_Z16bessel_In_scaledid",
    "_Z16bessel_IJ_tayloridiid", "_Z16bessel_I_CF1_serid", "_Z7marcumQdd"
  )
  expect_setequal(syms, expected)
})

test_that("nothing of the library's own runs at load, and it holds no data or bss object", {
  so <- lormet_library_path()
  skip_if(Sys.which("readelf") == "" || Sys.which("nm") == "", "readelf or nm is not available")
  skip_if(!identical(readBin(so, "raw", 4), as.raw(c(0x7f, 0x45, 0x4c, 0x46))),
          "not an ELF library")
  run <- function(tool, ...) system2(tool, c(..., shQuote(so)), stdout = TRUE, stderr = FALSE)
  symbols <- run("nm", "--defined-only")
  skip_if(!length(symbols), "the library is stripped")
  # Sanitizer and coverage builds add constructors and data of their own.
  undefined <- run("nm", "-D", "--undefined-only")
  skip_if(any(grepl("__(asan|ubsan|tsan|msan|sanitizer|gcov|llvm_profile)", undefined)),
          "an instrumented build")
  fields <- strsplit(trimws(symbols), "[[:space:]]+")
  fields <- fields[lengths(fields) == 3]
  address <- vapply(fields, `[`, "", 1)
  type <- vapply(fields, `[`, "", 2)
  name <- vapply(fields, `[`, "", 3)
  as_address <- function(hex) as.numeric(paste0("0x", sub("^0x", "", hex)))

  # The functions that .init_array points at: the targets of its relative
  # relocations, or its bytes where the linker leaves no such relocation.
  dynamic <- run("readelf", "-W", "-d")
  entry <- function(tag) {
    line <- grep(sprintf("\\(%s\\)", tag), dynamic, value = TRUE)
    if (!length(line)) return(NA_real_)
    value <- strsplit(trimws(line[1]), "[[:space:]]+")[[1]][3]
    if (grepl("^0x", value)) as_address(value) else as.numeric(value)
  }
  start <- entry("INIT_ARRAY")
  size <- entry("INIT_ARRAYSZ")
  width <- .Machine$sizeof.pointer
  expect_true(is.na(entry("PREINIT_ARRAY")))
  targets <- numeric()
  if (!is.na(start) && size > 0) {
    parts <- strsplit(trimws(grep("_RELATIVE", run("readelf", "-W", "-r"), value = TRUE)),
                      "[[:space:]]+")
    offset <- as_address(vapply(parts, `[`, "", 1))
    targets <- as_address(vapply(parts, function(p) p[length(p)],
                                 ""))[offset >= start & offset < start + size]
    if (length(targets) != size / width) {
      dump <- run("readelf", "-x", ".init_array")
      words <- regmatches(dump, gregexpr("(?<= )[0-9a-f]{8}(?= )", dump, perl = TRUE))
      bytes <- as.hexmode(substring(paste(unlist(words), collapse = ""),
                                    seq(1, 2 * size, 2), seq(2, 2 * size, 2)))
      targets <- vapply(split(as.integer(bytes), rep(seq_len(size / width), each = width)),
                        function(b) sum(b * 256^(seq_along(b) - 1)), 0)
    }
  }
  expect_length(targets, size / width)
  functions <- type %in% c("t", "T")
  constructors <- vapply(targets, function(at) {
    hit <- name[functions & as_address(address) == at]
    if (length(hit)) hit[1] else sprintf("0x%x", at)
  }, "")
  expect_identical(setdiff(constructors, "frame_dummy"), character(),
                   label = "constructors other than the toolchain's frame_dummy")

  # Writable objects: only those the C runtime's start files bring.
  toolchain <- c("_DYNAMIC", "_GLOBAL_OFFSET_TABLE_", "__TMC_END__", "__dso_handle",
                 "__frame_dummy_init_array_entry", "__do_global_dtors_aux_fini_array_entry",
                 "__bss_start", "_edata", "_end")
  own <- name[type %in% c("d", "D", "b", "B") & !(name %in% toolchain) &
                !grepl("^completed\\.[0-9]+$", name)]
  expect_identical(own, character(), label = "data and bss objects of the library's own")
})

test_that("the processor's AVX2 is read the same from glibc and from cpuid", {
  # The entries choose their loops' builds with lormet::hasAvx2(): from the
  # features glibc's loader recorded where glibc has them, else from cpuid
  # and XCR0. Both must agree with each other and with what Linux reports.
  probe <- 'extern "C" SEXP probe_avx2(void) { return Rf_ScalarLogical(lormet::hasAvx2()); }'
  ask <- function(name, defines) {
    .Call("probe_avx2", PACKAGE = source_build(name, "host/common.h", defines, extra = probe))
  }
  by_cpuid <- ask("probe_cpuid", "LORMET_ASK_CPUID")
  expect_identical(ask("probe_default", "LORMET_DEFAULT_CHOICE"), by_cpuid)
  skip_if(!file.exists("/proc/cpuinfo") || R.version$arch != "x86_64", "not x86-64 Linux")
  flags <- grep("^flags", readLines("/proc/cpuinfo"), value = TRUE)
  expect_identical(by_cpuid, length(flags) > 0 && all(grepl("\\bavx2\\b", flags)))
})
