# bb_track() on a large Movebank export: ISO 8601 text times, longitude and
# latitude, several animals, against the plain steps any reader of the file
# takes (times parsed by as.POSIXct() with a fixed format, the coordinates
# projected by sf, the rows put in order by animal and time). The ratio is
# what bb_track() adds to them: its checks, messages and repeated fixes.
#
# Run from the project root after `make install`:
#   LORMET_LIB=.lib Rscript bench/track-input.R
# BENCH_ROWS (default "3e5,1e6") sets the numbers of rows.
lib <- Sys.getenv("LORMET_LIB", ".lib")
if (dir.exists(lib)) .libPaths(c(normalizePath(lib), .libPaths()))
suppressPackageStartupMessages(library(lormet))
L <- asNamespace("lormet")
sizes <- as.double(strsplit(Sys.getenv("BENCH_ROWS", "3e5,1e6"), ",")[[1]])

# Ten animals, fixes about 15 minutes apart with millisecond times, as
# Movebank writes them, around 10 E 50 N.
movebank_rows <- function(n, animals = 10L) {
  set.seed(1)
  id <- rep(sprintf("animal-%02d", seq_len(animals)), length.out = n)
  id <- sort(id)
  start <- as.POSIXct("2019-03-01", tz = "UTC")
  secs <- ave(stats::runif(n, 600, 1200), id, FUN = cumsum)
  data.frame(
    "event-id" = seq_len(n),
    timestamp = format(start + secs, "%Y-%m-%d %H:%M:%OS3"),
    "location-long" = 10 + ave(stats::rnorm(n, sd = 1e-3), id, FUN = cumsum),
    "location-lat" = 50 + ave(stats::rnorm(n, sd = 1e-3), id, FUN = cumsum),
    "individual-local-identifier" = id,
    check.names = FALSE
  )
}

best_of <- function(reps, expr) {
  expr <- substitute(expr)
  env <- parent.frame()
  min(vapply(seq_len(reps), function(i) system.time(eval(expr, env))[["elapsed"]], 0))
}

plain_steps <- function(data) {
  secs <- as.double(as.POSIXct(data$timestamp, format = "%Y-%m-%d %H:%M:%OS", tz = "UTC"))
  lon <- data[["location-long"]]
  lat <- data[["location-lat"]]
  to <- sprintf("+proj=aeqd +lat_0=%.6f +lon_0=%.6f +datum=WGS84 +units=m", mean(lat), mean(lon))
  xy <- sf::sf_project(sf::st_crs(4326)$wkt, to, cbind(lon, lat), warn = FALSE)
  id <- data[["individual-local-identifier"]]
  order <- order(id, secs)
  list(secs = secs[order], x = xy[order, 1], y = xy[order, 2], id = id[order])
}

cat(sprintf("%s; sf %s\n\n", R.version.string, utils::packageVersion("sf")))
cat("bb_track() on Movebank rows (10 animals) against the plain steps (parse, project, order)\n")
cat(sprintf("%10s %12s %12s %12s %8s\n", "rows", "bb_track s", "plain s", "parse s", "ratio"))
for (n in sizes) {
  data <- movebank_rows(n)
  reps <- if (n <= 3e5) 3L else 1L
  lormet_s <- best_of(reps, suppressMessages(bb_track(data)))
  plain_s <- best_of(reps, plain_steps(data))
  parse_s <- best_of(reps, L$parse_iso8601(data$timestamp))
  cat(sprintf("%10.0f %12.3f %12.3f %12.3f %8.2f\n", n, lormet_s, plain_s, parse_s, lormet_s / plain_s))
}
# the fast path gives each time the double the general path gives
data <- movebank_rows(1e4)
cat(sprintf("\nfast path = general path on 10^4 times: %s\n",
            identical(L$iso8601_fixed(data$timestamp), L$iso8601_general(data$timestamp))))
