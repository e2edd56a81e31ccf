herd_uds <- function() {
  herd <- rbind(cbind(id = "a", as.data.frame(bb_simulate(40, seed = 1))),
                cbind(id = "b", as.data.frame(bb_simulate(40, seed = 2))))
  tracks <- bb_track(herd, error = "error", id = "id", crs = 32736)
  bb_ud(tracks, diffusion = 10, grid = bb_grid(tracks, 100, buffer = 1000))
}

test_that("distributions of a herd go to a GeoTIFF and come back layer by layer", {
  skip_if_not_installed("terra")
  uds <- herd_uds()
  r <- as_spatraster(uds)
  expect_identical(names(r), c("a", "b"))
  path <- withr::local_tempfile(fileext = ".tif")
  # doubles, as the probabilities are: the default of single precision rounds them
  terra::writeRaster(r, path, datatype = "FLT8S")
  back <- terra::rast(path)
  expect_identical(names(back), c("a", "b"))
  expect_identical(as.vector(terra::ext(back)), as.vector(terra::ext(r)))
  expect_identical(terra::values(back), terra::values(r))
  expect_identical(terra::crs(back, describe = TRUE)$code, "32736")
  # the first row of a raster is the top one: the largest y of the grid
  expect_identical(terra::values(back)[seq_along(uds$b$x), "b"], uds$b$z[, length(uds$b$y)])
  expect_identical(names(as_spatraster(list(uds$a, uds$b))), c("1", "2"))
  expect_identical(names(as_spatraster(stats::setNames(uds, c("a", "")))), c("a", "2"))
})

test_that("home ranges of a herd go to a GeoPackage and come back with id, level and area", {
  skip_if_not_installed("sf")
  ranges <- ud_contour(herd_uds(), c(0.5, 0.95), as = "sf")
  path <- withr::local_tempfile(fileext = ".gpkg")
  sf::st_write(ranges, path, quiet = TRUE)
  back <- sf::st_read(path, quiet = TRUE)
  expect_identical(sf::st_drop_geometry(back), sf::st_drop_geometry(ranges))
  expect_true(sf::st_crs(back) == sf::st_crs(32736))
  expect_true(all(sf::st_equals_exact(sf::st_geometry(back), sf::st_geometry(ranges),
                                      par = 0, sparse = FALSE)[cbind(1:4, 1:4)]))
})

test_that(paste0("home ranges of a herd by day and night go to a GeoPackage and come back with id ",
                 "and period"), {
  skip_if_not_installed("sf")
  herd <- rbind(cbind(id = "a", as.data.frame(bb_simulate(40, interval = 1800, seed = 1))),
                cbind(id = "b", as.data.frame(bb_simulate(40, interval = 1800, seed = 2))))
  tracks <- bb_track(herd, error = "error", id = "id", crs = 32736)
  uds <- bb_ud(tracks, diffusion = 10, grid = bb_grid(tracks, 100, buffer = 1000),
               periods = bb_periods("day", tz = "Africa/Johannesburg"))
  ranges <- ud_contour(uds, 0.95, as = "sf")
  path <- withr::local_tempfile(fileext = ".gpkg")
  sf::st_write(ranges, path, quiet = TRUE)
  back <- sf::st_read(path, quiet = TRUE)
  expect_identical(sf::st_drop_geometry(back), sf::st_drop_geometry(ranges))
  expect_identical(back$period, c("day", "night", "day", "night"))
})
