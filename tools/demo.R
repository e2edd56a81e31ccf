# The main road, from a GPS track to a utilisation distribution.
#
#   Rscript tools/demo.R OUTDIR [DATA]
#
# Without DATA the track is simulated. DATA is a CSV file with one row per
# fix and columns id, t (seconds) and x, y (metres); the animal is the first
# one in the file, or the one named by the environment variable ID. The
# location error is the CSV's `error` column if it has one, otherwise the
# environment variable ERROR, otherwise 20 m. MAX_GAP (seconds, or a number
# and a unit such as "2 days") says which intervals between fixes are gaps
# that carry no bridge. LORMET_LIB names the library to load lormet from.
# Writes OUTDIR/ud.png and prints the diffusion, the 50 % and 95 %
# isopleth (home-range) areas and the time each step took.

args <- commandArgs(trailingOnly = TRUE)
if (!length(args)) stop("usage: Rscript tools/demo.R OUTDIR [DATA]", call. = FALSE)
out_dir <- args[[1]]
data_file <- if (length(args) > 1 && nzchar(args[[2]])) args[[2]] else NULL

# An environment variable set but empty (as make passes an unset one) counts
# as not given.
setting <- function(name, default = "") {
  value <- Sys.getenv(name, "")
  if (nzchar(value)) value else default
}

# MAX_GAP as bb_track() takes it: seconds, or text such as "2 days".
max_gap <- if (nzchar(setting("MAX_GAP"))) setting("MAX_GAP")

lib <- setting("LORMET_LIB")
suppressPackageStartupMessages(
  if (nzchar(lib)) library(lormet, lib.loc = lib) else library(lormet)
)

timed <- function(label, expr) {
  started <- proc.time()[["elapsed"]]
  value <- expr
  cat(sprintf("%-26s %6.2f s\n", label, proc.time()[["elapsed"]] - started))
  value
}

read_track <- function(file) {
  fixes <- utils::read.csv(file, stringsAsFactors = FALSE)
  missing <- setdiff(c("id", "t", "x", "y"), names(fixes))
  if (length(missing)) {
    stop(file, " lacks the column(s) ", paste(missing, collapse = ", "), call. = FALSE)
  }
  id <- setting("ID", fixes$id[1])
  fixes <- fixes[fixes$id == id, , drop = FALSE]
  if (!nrow(fixes)) stop("no fixes of animal '", id, "' in ", file, call. = FALSE)
  error <- if ("error" %in% names(fixes)) "error" else as.numeric(setting("ERROR", "20"))
  fixes$time <- as.POSIXct(fixes$t, origin = "1970-01-01", tz = "UTC")
  list(track = bb_track(fixes, error = error, max_gap = max_gap),
       title = sprintf("%s, %s (%d fixes)", id, basename(file), nrow(fixes)))
}

started <- proc.time()[["elapsed"]]
input <- if (is.null(data_file)) {
  list(track = bb_track(as.data.frame(bb_simulate(500, interval = 3600, diffusion = 10, error = 20)),
                        error = "error", max_gap = max_gap),
       title = "Simulated track (500 hourly fixes, diffusion 10 m^2/s)")
} else {
  timed("reading the track", read_track(data_file))
}
track <- input$track
cat(input$title, "\n")

diffusion <- timed("best diffusion", bb_diffusion(track))
# The default grid: cells fine against the bridges, and a buffer that holds
# the widest of them.
ud <- timed("utilisation distribution", bb_ud(track, diffusion))
grid <- ud$grid
areas <- ud_area(ud, c(0.5, 0.95))

dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
png_file <- file.path(out_dir, "ud.png")
invisible(timed("plot", {
  if (capabilities("cairo")) {
    grDevices::png(png_file, width = 1600, height = 1400, res = 200, type = "cairo")
  } else {
    grDevices::png(png_file, width = 1600, height = 1400, res = 200)
  }
  plot(ud, main = input$title, xlab = "x (m)", ylab = "y (m)")
  grDevices::dev.off()
}))

cat(sprintf("\ndiffusion: %.4g m^2/s (maximum likelihood over %d bridges)\n",
            as.numeric(diffusion), attr(diffusion, "n_bridges")))
cat(sprintf("grid: %d x %d cells of %g m; time step %.4g s; probability outside the grid %s\n",
            length(grid$x), length(grid$y), grid$cell_size, ud$time_step,
            if (ud$outside < 1e-5) "under 0.001 %" else sprintf("%.3g %%", 100 * ud$outside)))
cat(sprintf("%g %% isopleth (home-range) area: %.4g km^2\n", 100 * areas$level, areas$area / 1e6), sep = "")
cat(sprintf("total time: %.2f s\nplot: %s\n", proc.time()[["elapsed"]] - started, png_file))
