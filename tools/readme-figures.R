# The README's figures, from the buffalo tracks beside the project: Cilla's
# utilisation distribution and mean speed over her first month, and where
# Cilla and Mvubu come within 200 m of each other over two weeks. Each PNG
# stays under 100 kB.
# Run from the project root after `make install`:
#   LORMET_LIB=.lib Rscript tools/readme-figures.R
lib <- Sys.getenv("LORMET_LIB", ".lib")
.libPaths(c(normalizePath(lib), .libPaths()))
suppressPackageStartupMessages(library(lormet))

buffalo <- read.csv("../shared/data/buffalo.csv")
buffalo$time <- as.POSIXct(buffalo$t, origin = "1970-01-01", tz = "UTC")
tracks <- bb_track(buffalo, error = 20, id = "id")
cilla <- tracks$Cilla
mvubu <- tracks$Mvubu
diffusion <- bb_diffusion(tracks[c("Cilla", "Mvubu")])

# Small PNGs: few colours compress well.
figure <- function(file, code, width = 720, height = 600) {
  path <- file.path("man", "figures", file)
  if (capabilities("cairo")) {
    grDevices::png(path, width = width, height = height, res = 100, type = "cairo")
  } else {
    grDevices::png(path, width = width, height = height, res = 100)
  }
  graphics::par(mar = c(4, 4, 2.5, 1))
  code
  grDevices::dev.off()
  cat(sprintf("%s: %.0f kB\n", path, file.size(path) / 1024))
}

between <- function(track, from, to) {
  keep <- track$time >= from & track$time <= to
  bb_track(data.frame(time = track$time[keep], x = track$x[keep], y = track$y[keep]), error = 20)
}

month <- between(cilla, cilla$time[1], cilla$time[1] + 30 * 86400)
ud <- bb_ud(month, diffusion$Cilla, bb_grid(month, cell_size = 100, buffer = 1500))
figure("ud.png", plot(ud, main = "Cilla's first month: 50 % and 95 % isopleths",
                      xlab = "x (m)", ylab = "y (m)"))

from <- max(cilla$time[1], mvubu$time[1])
pair <- list(Cilla = between(cilla, from, from + 14 * 86400),
             Mvubu = between(mvubu, from, from + 14 * 86400))
meet <- encounter_ud(pair$Cilla, pair$Mvubu, distance = 200, diffusion$Cilla, diffusion$Mvubu,
                     grid = bb_grid(pair, cell_size = 50, buffer = 500), time_step = 600)
meet$track <- pair
figure("encounter.png", plot(meet, main = "Where Cilla and Mvubu come within 200 m, two weeks",
                             xlab = "x (m)", ylab = "y (m)"))

speed <- speed_distribution(month, diffusion$Cilla, bb_grid(month, cell_size = 100, buffer = 300),
                            time_step = 900, window = c(-1800, 1800))
figure("speed.png", plot(speed, main = "Cilla's mean speed, one month",
                         xlab = "x (m)", ylab = "y (m)"))
