# bb_segments() on tracks of known diffusion: the share of constant tracks
# split (false splits) and of tracks with one switch of diffusion in which a
# segment starts within a window (31 fixes) of the switch (found switches),
# with the median number of segments, under the default minimum duration
# (three windows of median intervals) and the former one (the windowed
# estimate's margin, 11 median intervals). Hourly fixes of bb_simulate(),
# error 20 m, the windowed estimate with its defaults; also the buffalo
# Cilla (error 20 m). Prints a Markdown table. Run from the project root
# after `make install`:
#   LORMET_LIB=.lib Rscript bench/segments.R      (TRACKS=200 by default)
lib <- Sys.getenv("LORMET_LIB", ".lib")
.libPaths(c(normalizePath(lib), .libPaths()))
suppressPackageStartupMessages(library(lormet))

tracks <- as.integer(Sys.getenv("TRACKS", "200"))

constant <- function(fixes, diffusion) function(i) {
  list(track = bb_simulate(fixes, diffusion = diffusion, error = 20, seed = i), at = NULL)
}
# `before` fixes at d1, then `after` at d2, the second piece joined at the
# first's last position
switching <- function(d1, d2, before = 500, after = 500) function(i) {
  a <- bb_simulate(before, diffusion = d1, error = 20, seed = 10000 + i)
  b <- bb_simulate(after, diffusion = d2, error = 20, seed = 20000 + i)
  data <- data.frame(time = c(a$time, b$time + before * 3600), x = c(a$x, b$x - b$x[1] + a$x[before]),
                     y = c(a$y, b$y - b$y[1] + a$y[before]))
  list(track = bb_track(data, error = 20), at = before * 3600)
}

former <- function(path) 11 * stats::median(diff(attr(path, "lormet_path")$breaks))

measure <- function(make) {
  rows <- lapply(seq_len(tracks), function(i) {
    case <- make(i)
    path <- bb_diffusion(case$track, method = "windowed")
    vapply(list(now = bb_segments(path), before = bb_segments(path, min_duration = former(path))), function(s) {
      table <- attr(s, "segments")
      starts <- as.double(table$start[-1])
      found <- if (is.null(case$at)) NA else any(abs(starts - case$at) <= 31 * 3600)
      c(segments = nrow(table), found = found)
    }, numeric(2))
  })
  list(now = do.call(rbind, lapply(rows, function(r) r[, "now"])),
       before = do.call(rbind, lapply(rows, function(r) r[, "before"])))
}

cases <- list(
  "constant 10 m^2/s, 500 fixes" = constant(500, 10),
  "constant 10 m^2/s, 1000 fixes" = constant(1000, 10),
  "constant 10 m^2/s, 2000 fixes" = constant(2000, 10),
  "constant 3 m^2/s, 2000 fixes" = constant(2000, 3),
  "5 then 10 m^2/s, 500 + 500 fixes" = switching(5, 10),
  "5 then 20 m^2/s, 500 + 500 fixes" = switching(5, 20),
  "2 then 20 m^2/s, 500 + 500 fixes" = switching(2, 20),
  "5 then 20 m^2/s, 150 + 850 fixes" = switching(5, 20, 150, 850)
)
cat(sprintf("%d tracks per row, hourly fixes, error 20 m\n\n", tracks))
cat(paste("| track | split (default) | switch found (default) | median segments (default) |",
          "split (former) | switch found (former) | median segments (former) |\n|---|---|---|---|---|---|---|\n"))
for (name in names(cases)) {
  r <- measure(cases[[name]])
  cells <- unlist(lapply(r, function(m) {
    c(sprintf("%.1f %%", 100 * mean(m[, "segments"] > 1)),
      if (anyNA(m[, "found"])) "-" else sprintf("%.1f %%", 100 * mean(m[, "found"] == 1)),
      sprintf("%g", stats::median(m[, "segments"])))
  }))
  cat(sprintf("| %s | %s |\n", name, paste(cells, collapse = " | ")))
}

data <- file.path(Sys.getenv("LORMET_SHARED_DATA", "../shared/data"), "buffalo.csv")
if (file.exists(data)) {
  buffalo <- read.csv(data)
  cilla <- suppressWarnings(bb_track(buffalo[buffalo$id == "Cilla", ], time = "t", error = 20))
  path <- suppressWarnings(bb_diffusion(cilla, method = "windowed"))
  now <- bb_segments(path)
  cat(sprintf("\nCilla (%d fixes): %d segments by default (none shorter than %s), %d with the former minimum\n",
              nrow(cilla), nrow(attr(now, "segments")), sprintf("%.2f days", attr(now, "min_duration") / 86400),
              nrow(attr(bb_segments(path, min_duration = former(path)), "segments"))))
  print(now)
}
