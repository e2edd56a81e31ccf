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
# The file's projection is in metres but has no code: a local system in
# metres gives the maps their units (and speeds in km/h).
local_metres <- paste0('ENGCRS["buffalo.csv projection",EDATUM["unknown"],CS[Cartesian,2],',
                       'AXIS["x",east,ORDER[1],LENGTHUNIT["metre",1]],',
                       'AXIS["y",north,ORDER[2],LENGTHUNIT["metre",1]]]')
tracks <- bb_track(buffalo, error = 20, id = "id", crs = local_metres)
cilla <- tracks$Cilla
mvubu <- tracks$Mvubu
diffusion <- bb_diffusion(tracks[c("Cilla", "Mvubu")])

# Small PNGs: few colours compress well.
figure <- function(file, code, width = 700, height = 580) {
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

# Rows of a track keep its name, for the legends.
between <- function(track, from, to) track[track$time >= from & track$time <= to, ]

month <- between(cilla, cilla$time[1], cilla$time[1] + 30 * 86400)
ud <- bb_ud(month, diffusion$Cilla, bb_grid(month, cell_size = 100, buffer = 1500))
figure("ud.png", plot(ud, main = "Cilla's first month: 50 % and 95 % isopleths"))

from <- max(cilla$time[1], mvubu$time[1])
pair <- list(Cilla = between(cilla, from, from + 14 * 86400),
             Mvubu = between(mvubu, from, from + 14 * 86400))
meet <- encounter_ud(pair$Cilla, pair$Mvubu, distance = 200, diffusion$Cilla, diffusion$Mvubu,
                     grid = bb_grid(pair, cell_size = 50, buffer = 500), time_step = 600)
figure("encounter.png", plot(meet, main = "Where Cilla and Mvubu come within 200 m, two weeks"))

speed <- speed_distribution(month, diffusion$Cilla, bb_grid(month, cell_size = 100, buffer = 300),
                            time_step = 900, window = c(-1800, 1800))
figure("speed.png", plot(speed, main = "Cilla's mean speed, one month"))
