# Marcum Q: time per call on realistic mixes of arguments, and the worst error
# on the high-precision reference table.
#   Rscript bench/marcum.R        (from the project root; LORMET_LIB selects the
#                                  library holding the installed package)
lib <- Sys.getenv("LORMET_LIB", "")
if (nzchar(lib)) .libPaths(c(normalizePath(lib), .libPaths()))
suppressPackageStartupMessages(library(lormet))

set.seed(42)
n <- 1e6

# encounterBBMM with distance d sees Q1(r / sigma, d / sigma) per record, so
# records with sigma = d / b and r = a sigma time marcumTails at (a, b).
records_for <- function(a, b, d = 1) {
  sigma <- d / b
  rbind(a * sigma, 0, sigma^2, 1)
}
time_per_call <- function(a, b, reps = 5) {
  rec <- records_for(a, b)
  best <- Inf
  for (i in seq_len(reps)) {
    t <- system.time(.C("encounterBBMM", sum = 0, 1, length(a), rec, PACKAGE = "lormet"))[["elapsed"]]
    best <- min(best, t)
  }
  best / length(a) * 1e9
}
# R's non-central chi-squared sums a Poisson mixture whose length grows with
# a^2, so it is timed on a subsample, repeated until 0.2 s have passed.
time_pchisq <- function(a, b) {
  m <- min(length(a), 500)
  calls <- 0
  start <- proc.time()[["elapsed"]]
  repeat {
    suppressWarnings(pchisq(b[1:m]^2, 2, a[1:m]^2))
    calls <- calls + m
    elapsed <- proc.time()[["elapsed"]] - start
    if (elapsed > 0.2) break
  }
  elapsed / calls * 1e9
}

# Two animals some hundred metres apart, bridge sd 10 to 300 m, d = 100 m.
sigma <- exp(runif(n, log(10), log(300)))
gap <- rexp(n, 1 / 400)
mixes <- list(
  "encounter records (d = 100 m)" = list(a = gap / sigma, b = 100 / sigma),
  "small ab < 30" = { z <- exp(runif(n, log(1e-4), log(30))); r <- exp(rnorm(n, 0, 1)); list(a = sqrt(z / r), b = sqrt(z * r)) },
  "large ab >= 30, a near b" = { a <- exp(runif(n, log(6), log(1e4))); list(a = a, b = a + rnorm(n, 0, 3)) },
  "zero mean (a = 0)" = list(a = rep(0, n), b = exp(runif(n, log(0.01), log(10))))
)
mixes[[3]]$b <- pmax(mixes[[3]]$b, 1e-3)

rows <- lapply(names(mixes), function(name) {
  m <- mixes[[name]]
  data.frame(mix = name, calls = length(m$a),
             ns_per_call = round(time_per_call(m$a, m$b)),
             pchisq_ns = round(time_pchisq(m$a, m$b)))
})
timing <- do.call(rbind, rows)
cat("Time per Marcum Q evaluation (through encounterBBMM; pchisq(b^2, 2, a^2) for comparison)\n")
print(timing, row.names = FALSE)

ref_file <- file.path(Sys.getenv("LORMET_SHARED_DATA", "../shared/data"), "marcum_q_reference.tsv")
if (file.exists(ref_file)) {
  ref <- utils::read.delim(ref_file)
  lower <- vapply(seq_len(nrow(ref)), function(i)
    .C("riceTest", out = 0, 1L, ref$a[i], 1, ref$b[i], PACKAGE = "lormet")$out, 0)
  upper <- mapply(price, ref$b, ref$a, 1, lower.tail = FALSE)
  small_is_upper <- ref$Q1 <= ref$one_minus_Q1
  small_ref <- ifelse(small_is_upper, ref$Q1, ref$one_minus_Q1)
  small_got <- ifelse(small_is_upper, upper, lower)
  rel <- abs(small_got / small_ref - 1)
  worst_abs <- max(abs(1 - lower - ref$Q1))
  in_kappa <- rel / (ref$kappa * .Machine$double.eps)
  w <- which.max(in_kappa)
  cat(sprintf("\nReference table (%d points):\n", nrow(ref)))
  cat(sprintf("  worst absolute error of Q:          %.2g\n", worst_abs))
  cat(sprintf("  worst relative error, smaller tail: %.2g (a = %g, b = %g)\n",
              max(rel), ref$a[which.max(rel)], ref$b[which.max(rel)]))
  cat(sprintf("  worst relative error / (kappa eps): %.2g (a = %g, b = %g, kappa = %g)\n",
              in_kappa[w], ref$a[w], ref$b[w], ref$kappa[w]))
} else {
  cat("\nreference table not found:", ref_file, "\n")
}
