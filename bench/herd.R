# A herd: the six buffalo (17,342 fixes, location error taken as 20 m) on one
# grid of 200 m cells with a 3 km margin: their utilisation distributions,
# the overlap matrices of ud_overlap() and the encounter network within 100 m
# of encounter_network(), each with its time, the network one after another
# under the default sequential future plan and on six workers of
# plan(multisession) (started and warmed up before timing). Prints tables in
# Markdown for the README. Run from the project root after `make install`:
#   LORMET_LIB=.lib Rscript bench/herd.R
# PNG=path.png also draws the network there, whole and around the eastern three.
lib <- Sys.getenv("LORMET_LIB", ".lib")
.libPaths(c(normalizePath(lib), .libPaths()))
suppressPackageStartupMessages(library(lormet))

buffalo <- read.csv(file.path(Sys.getenv("LORMET_SHARED_DATA", "../shared/data"), "buffalo.csv"))
tracks <- bb_track(buffalo, time = "t", error = 20, id = "id")
cat(sprintf("%d animals, %d fixes\n\n", length(tracks), nrow(buffalo)))

best_of <- function(reps, expr) {
  expr <- substitute(expr)
  env <- parent.frame()
  min(vapply(seq_len(reps), function(i) system.time(eval(expr, env))[["elapsed"]], numeric(1)))
}

diffusion <- bb_diffusion(tracks)
grid <- bb_grid(tracks, cell_size = 200, buffer = 3000)
uds <- bb_ud(tracks, diffusion, grid = grid)
overlaps <- ud_overlap(uds, levels = 0.95)
distance <- 100
network <- encounter_network(tracks, distance, diffusion)

times <- c(
  "bb_ud(), 6 animals" = best_of(3, bb_ud(tracks, diffusion, grid = grid)),
  "ud_overlap(), all six indices" = best_of(3, ud_overlap(uds, levels = 0.95)),
  "ud_overlap(), BA only" = best_of(3, ud_overlap(uds, method = "BA")),
  "encounter_network(), sequential" = best_of(3, encounter_network(tracks, distance, diffusion))
)
parallel_ok <- requireNamespace("future.apply", quietly = TRUE)
if (parallel_ok) {
  future::plan("multisession", workers = 6)
  invisible(future.apply::future_lapply(1:6, function(i) library(lormet)))
  invisible(encounter_network(tracks, distance, diffusion))
  times["encounter_network(), 6 workers"] <- best_of(3, encounter_network(tracks, distance, diffusion))
  same <- identical(encounter_network(tracks, distance, diffusion), network)
  future::plan("sequential")
}

cat(sprintf("grid: %d x %d cells of %g m\n\n", length(grid$x), length(grid$y), grid$cell_size))
cat("| run | time (s) |\n|---|---|\n")
cat(sprintf("| %s | %.2f |\n", names(times), times), sep = "")
if (parallel_ok) cat(sprintf("\nnetwork identical on 6 workers: %s\n", same))

markdown_matrix <- function(m, digits = 2) {
  cells <- formatC(m, format = "f", digits = digits)
  diag(cells) <- "-"
  cat("| |", paste(colnames(m), collapse = " | "), "|\n")
  cat("|---|", paste(rep("---", ncol(m)), collapse = "|"), "|\n", sep = "")
  for (i in seq_len(nrow(m))) cat("|", rownames(m)[i], "|", paste(cells[i, ], collapse = " | "), "|\n")
}
cat("\nBhattacharyya's affinity BA\n\n")
markdown_matrix(overlaps$BA)
cat("\nHome-range overlap HR at 95 %: the share of the row's home range that the column's covers\n\n")
markdown_matrix(overlaps$HR)

# with the test of every pair (199 shifts), which leaves out the pairs that
# never came within the distance
tested <- suppressWarnings(encounter_network(tracks, distance, diffusion, test = TRUE))
cat(sprintf("\nEncounter network within %g m (days), test = TRUE\n\n", distance))
cat(paste("| pair | tracked together | expected under the bridges | straight lines | straight-line encounters |",
          "observed / shifted | p-value | adjusted |\n|---|---|---|---|---|---|---|---|\n"))
days <- function(s) ifelse(s == 0 | s >= 864, sprintf("%.2f", s / 86400), sprintf("%.2g", s / 86400))
p_text <- function(p, tested) ifelse(tested, format.pval(p, digits = 2), "untested")
cat(sprintf("| %s - %s | %s | %s | %s | %d | %s | %s | %s |\n", tested$id1, tested$id2, days(tested$overlap),
            days(tested$expected_time), days(tested$linear_time), tested$encounters,
            ifelse(tested$tested, format(tested$ratio, digits = 3), "-"), p_text(tested$p_value, tested$tested),
            p_text(tested$p_adjusted, tested$tested)), sep = "")

# Day and night in South African time (the buffalo are in Kruger park), from
# one set of bridge states per animal.
light <- bb_periods("day", tz = "Africa/Johannesburg")
by_light <- bb_ud(tracks, diffusion, grid = grid, periods = light)
light_time <- best_of(3, bb_ud(tracks, diffusion, grid = grid, periods = light))
light_areas <- ud_area(by_light, 0.95)
cat(sprintf("\nDay (6 h to 18 h) and night: bb_ud(periods = ) of all six %.2f s (without periods %.2f s)\n\n",
            light_time, times[["bb_ud(), 6 animals"]]))
cat("| animal | share of the day | 95 % day (km^2) | 95 % night (km^2) | BA day-night |\n|---|---|---|---|---|\n")
for (id in names(by_light)) {
  area <- light_areas$area[light_areas$id == id] / 1e6
  cat(sprintf("| %s | %.3f | %.1f | %.1f | %.2f |\n", id, by_light[[id]]$day$share, area[1], area[2],
              ud_overlap(by_light[[id]]$day, by_light[[id]]$night, "BA")))
}

png_path <- Sys.getenv("PNG", "")
if (nzchar(png_path)) {
  grDevices::png(png_path, width = 1200, height = 600)
  graphics::par(mfrow = c(1, 2))
  plot(network, main = sprintf("Buffalo: expected time within %g m", distance))
  east <- attr(network, "animals")
  east <- east[east$id %in% c("Cilla", "Gabs", "Mvubu"), ]
  plot(network, main = "Cilla, Gabs and Mvubu", xlim = range(east$x) + c(-1500, 1500),
       ylim = range(east$y) + c(-1500, 1500))
  grDevices::dev.off()
}
cat(sprintf("\ncores: %d\n", parallel::detectCores()))
