# Coordinate reference systems from tracks to results, tracks from sf points,
# results as terra rasters and isopleths as sf polygons.

utm36s <- function() sf::st_crs(32736)$wkt

test_that("a track's coordinate reference system reaches its grid and results", {
  skip_if_not_installed("sf")
  track <- bb_simulate(30, interval = 600)
  track <- bb_track(as.data.frame(track), error = "error", crs = 32736)
  expect_identical(attr(track, "crs"), utm36s())
  expect_output(print(track), "WGS 84 / UTM zone 36S")
  grid <- bb_grid(track, cell_size = 100, buffer = 500)
  expect_identical(attr(grid, "crs"), utm36s())
  ud <- bb_ud(track, diffusion = 10, grid = grid)
  expect_identical(attr(ud, "crs"), utm36s())
  speed <- speed_distribution(track, 10, grid, time_step = 600, window = c(-600, 600))
  expect_identical(attr(speed, "crs"), utm36s())
  expect_null(attr(as.data.frame(track), "crs"))
  # the same system written another way is the same system
  expect_identical(attr(bb_track(as.data.frame(track), crs = "EPSG:32736"), "crs"), utm36s())
})

test_that("mismatched or geographic systems stop with a message naming the arguments", {
  skip_if_not_installed("sf")
  fixes <- as.data.frame(bb_simulate(10))
  a <- bb_track(fixes, crs = 32736)
  b <- bb_track(fixes, crs = 32735)
  expect_error(bb_grid(list(a, b), 100),
               paste0("`track[[1]]` and `track[[2]]` have different coordinate reference systems ",
                      "(WGS 84 / UTM zone 36S and WGS 84 / UTM zone 35S)"),
               fixed = TRUE, class = "lormet_error_crs")
  expect_error(bb_ud(a, 10, grid = bb_grid(b, 100, buffer = 500)),
               "`track` and `grid` have different coordinate reference systems",
               class = "lormet_error_crs")
  expect_error(encounter_time(a, b, 10), "`track1` and `track2` have different",
               class = "lormet_error_crs")
  expect_error(bb_track(fixes, crs = 4326), "`x` must be longitudes in degrees",
               class = "lormet_error_argument")
  expect_error(bb_track(fixes, crs = "no such system"),
               "`crs` is not a coordinate reference system", class = "lormet_error_argument")
  expect_error(bb_track(fixes, crs = TRUE), "`crs` must be a coordinate reference system",
               class = "lormet_error_argument")
  # no system on one side is no mismatch
  expect_identical(attr(bb_grid(list(a, bb_track(fixes)), 100), "crs"), utm36s())
})

test_that("an sf data frame of points gives the track of its coordinates and system", {
  skip_if_not_installed("sf")
  fixes <- data.frame(time = c(0, 600, 1200), px = c(500000, 500100, 500250),
                      py = c(7e6, 7e6 + 50, 7e6 - 20), sd = c(5, 10, 15))
  points <- sf::st_as_sf(fixes, coords = c("px", "py"), crs = 32736)
  track <- bb_track(points, error = "sd")
  plain <- bb_track(data.frame(fixes, x = fixes$px, y = fixes$py), error = "sd", crs = 32736)
  expect_identical(track, plain)
  back <- sf::st_as_sf(track)
  expect_equal(sf::st_coordinates(back), sf::st_coordinates(points), ignore_attr = TRUE)
  expect_true(sf::st_crs(back) == sf::st_crs(32736))
  herd <- sf::st_as_sf(bb_track(rbind(cbind(id = "a", fixes), cbind(id = "b", fixes)),
                                x = "px", y = "py", id = "id", crs = 32736))
  expect_identical(herd$id, rep(c("a", "b"), each = 3))
  expect_true(sf::st_crs(herd) == sf::st_crs(32736))

  lonlat <- sf::st_transform(points, 4326)
  expect_message(projected <- bb_track(lonlat, error = "sd"), "Projected longitude/latitude")
  expect_equal(diff(projected$x), diff(track$x), tolerance = 1e-3)
  line <- sf::st_sf(time = 0, geometry = sf::st_sfc(sf::st_linestring(rbind(c(0, 0), c(1, 1)))))
  expect_error(bb_track(line), "`data` must hold POINT geometries.*row 1 is a LINESTRING",
               class = "lormet_error_argument")
  # another system would relabel the points' coordinates, not move them
  expect_error(bb_track(points, error = "sd", crs = 32735),
               paste0("`crs` is WGS 84 / UTM zone 35S, but the points of `data` are in WGS 84 / ",
                      "UTM zone 36S; transform them"), class = "lormet_error_argument")
  expect_identical(bb_track(points, error = "sd", crs = "EPSG:32736"), track)
  expect_identical(attr(bb_track(sf::st_set_crs(points, NA), error = "sd", crs = 32736), "crs"),
                   utm36s())
})

test_that("as_spatraster puts every cell where the grid has it", {
  skip_if_not_installed("terra")
  skip_if_not_installed("sf")
  track <- bb_track(as.data.frame(bb_simulate(40)), error = "error", crs = 32736)
  grid <- bb_grid(track, cell_size = 150, buffer = 600)
  ud <- bb_ud(track, diffusion = 10, grid = grid)
  r <- as_spatraster(ud)
  expect_equal(c(terra::nrow(r), terra::ncol(r)), c(length(grid$y), length(grid$x)))
  expect_identical(names(r), "probability")
  expect_equal(terra::res(r), c(150, 150))
  centres <- expand.grid(i = seq_along(grid$x), j = seq_along(grid$y))
  at <- terra::extract(r, cbind(grid$x[centres$i], grid$y[centres$j]))
  expect_identical(at$probability, ud$z[cbind(centres$i, centres$j)])
  expect_identical(terra::crs(r, describe = TRUE)$code, "32736")

  speed <- speed_distribution(track, 10, grid, time_step = 1800, window = c(-1800, 1800))
  rs <- as_spatraster(speed)
  expect_identical(names(rs), c("speed", "speed_sum", "density_sum"))
  k <- which.max(speed$density_sum)
  cell <- arrayInd(k, dim(speed$speed))
  expect_identical(terra::extract(rs, cbind(grid$x[cell[1]], grid$y[cell[2]]))$speed,
                   speed$speed[k])
})

test_that("a list of results on one grid is one raster with a layer per animal", {
  skip_if_not_installed("terra")
  tracks <- list(a = bb_simulate(30, seed = 1), b = bb_simulate(30, seed = 2))
  grid <- bb_grid(tracks, cell_size = 200, buffer = 600)
  uds <- bb_ud(tracks, diffusion = 10, grid = grid)
  r <- as_spatraster(uds)
  expect_identical(names(r), c("a", "b"))
  expect_equal(as.vector(terra::global(r, "sum")$sum), c(sum(uds$a$z), sum(uds$b$z)))
  # the default grid of a list is shared; grids of each animal's own are not
  expect_identical(names(as_spatraster(bb_ud(tracks, diffusion = 10))), c("a", "b"))
  own <- bb_ud(tracks, diffusion = 10,
               grid = lapply(tracks, bb_grid, cell_size = 200, buffer = 600))
  expect_error(as_spatraster(own), "`x` must share one grid; element b",
               class = "lormet_error_argument")
  expect_error(as_spatraster(list(a = uds$a, b = 1)), "element b is numeric 1",
               class = "lormet_error_argument")
  expect_error(new_bb_ud(new_bb_grid(c(0, 1, 3), c(0, 1), 1), matrix(0.1, 3, 2), 0.4),
               "must be evenly spaced", class = "lormet_error_argument")
  expect_error(as_spatraster(1), "`x` must be a utilisation distribution or a speed raster",
               class = "lormet_error_argument")
})

test_that("a missing optional package is named in the error", {
  expect_error(need_package("lormetNoSuchPackage", "This plot"),
               "This plot needs the lormetNoSuchPackage package; install it",
               class = "lormet_error_package")
})

# A ring of probability: the 50 % region is an annulus, a polygon with a hole.
ring_ud <- function(inner = 300, outer = 600, cell = 20, edge = 800) {
  centres <- seq(-edge + cell / 2, edge - cell / 2, by = cell)
  grid <- new_bb_grid(centres, centres, cell)
  r <- sqrt(outer(centres^2, centres^2, `+`))
  z <- ifelse(r >= inner & r <= outer, 2, 1)
  new_bb_ud(grid, z / sum(z), outside = 0)
}

test_that("sf isopleths are closed polygons with their holes and areas", {
  skip_if_not_installed("sf")
  ud <- ring_ud()
  level <- sum(ud$z[ud$z > min(ud$z)]) # exactly the annulus cells
  polygons <- ud_contour(ud, level, as = "sf")
  expect_s3_class(polygons, "sf")
  expect_identical(names(polygons), c("level", "area", "geometry"))
  geometry <- sf::st_geometry(polygons)[[1]]
  expect_length(geometry, 1L)      # one polygon
  expect_length(geometry[[1]], 2L) # its shell and one hole
  expect_true(sf::st_is_valid(polygons))
  annulus <- pi * (600^2 - 300^2)
  expect_equal(polygons$area, ud_area(ud, level)$area, tolerance = 0.05)
  expect_equal(polygons$area, annulus, tolerance = 0.05)
  inside <- sf::st_sfc(sf::st_point(c(0, 0)), sf::st_point(c(450, 0)))
  expect_identical(lengths(sf::st_intersects(inside, polygons)), c(0L, 1L))
})

test_that("sf isopleths are the cells ud_area() counts: one area per isopleth", {
  skip_if_not_installed("sf")
  # the annulus of whole cells: its polygon is those cells exactly
  ud <- ring_ud()
  level <- sum(ud$z[ud$z > min(ud$z)])
  expect_equal(ud_contour(ud, level, as = "sf")$area, sum(ud$z > min(ud$z)) * 20^2,
               tolerance = 1e-12)
  # the buffalo Cilla on her default grid (interpolated lines differ by 2.0 % at 50 %)
  fixes <- read.csv(shared_data("buffalo.csv"))
  cilla <- bb_track(fixes[fixes$id == "Cilla", ], time = "t", error = 20)
  ud <- suppressWarnings(bb_ud(cilla))
  areas <- suppressWarnings(ud_area(ud, c(0.5, 0.95)))$area
  polygons <- ud_contour(ud, c(0.5, 0.95), as = "sf")
  expect_lt(max(abs(polygons$area / areas - 1)), 0.005)
  expect_true(all(polygons$area <= areas))
  expect_true(all(areas - polygons$area < ud$grid$cell_size^2))
  expect_true(all(sf::st_is_valid(polygons)))
})

test_that("isopleths reaching the grid's edge are closed, and off-grid levels are empty", {
  skip_if_not_installed("sf")
  track <- bb_simulate(40)
  grid <- bb_grid(track, cell_size = 100, buffer = 0)
  ud <- suppressWarnings(bb_ud(track, diffusion = 10, grid = grid))
  on_grid <- sum(ud$z) / (sum(ud$z) + ud$outside)
  polygons <- suppressWarnings(ud_contour(ud, c(0.5, on_grid * 0.999, 0.9999), as = "sf"))
  expect_true(all(sf::st_is_valid(polygons)))
  expect_false(any(sf::st_is_empty(polygons)[1:2]))
  expect_true(sf::st_is_empty(polygons)[3])
  expect_true(is.na(polygons$area[3]))
  expect_warning(ud_contour(ud, 0.9999, as = "sf"), "no complete isopleth")
  # the region of nearly all the grid's mass reaches its outer cells and is still closed
  box <- sf::st_bbox(polygons[2, ])
  expect_lte(max(abs(box[c("xmin", "xmax", "ymin", "ymax")] - c(range(grid$x), range(grid$y)))),
             100)
})

test_that("a level given twice has the isopleth of the level once", {
  skip_if_not_installed("sf")
  track <- bb_simulate(60, interval = 600, diffusion = 5, error = 10)
  ud <- bb_ud(track, 5, bb_grid(track, 20, buffer = 400), 60)
  once <- ud_contour(ud, c(0.5, 0.95), as = "sf")
  twice <- ud_contour(ud, c(0.95, 0.5, 0.5), as = "sf")
  expect_identical(twice$level, c(0.95, 0.5, 0.5))
  expect_equal(twice$area, once$area[c(2, 1, 1)])
  expect_identical(ud_contour(ud, c(0.5, 0.5)), ud_contour(ud, 0.5))
})

test_that("a grid one cell high gives isopleth lines, a plot and a raster", {
  track <- bb_track(data.frame(x = c(0, 100, 200), y = 0, time = c(0, 3600, 7200)), error = 5)
  grid <- new_bb_grid(seq(-95, 295, by = 10), 0, 10)
  ud <- suppressWarnings(bb_ud(track, 1, grid, 60))
  lines <- ud_contour(ud, 0.1)
  expect_identical(unique(lines$level), 0.1)
  # the lines run within the row, around the cells of the most probable tenth
  expect_lt(max(abs(lines$y)), 5)
  inner <- grid$x[ud_volume(ud) <= 0.1]
  expect_true(all(inner > min(lines$x) & inner < max(lines$x)))
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_identical(plot(ud, levels = 0.1), ud)
  skip_if_not_installed("terra")
  r <- as_spatraster(ud)
  expect_equal(dim(r), c(1, length(grid$x), 1))
  expect_equal(as.vector(terra::values(r)), as.vector(ud$z))
  expect_equal(as.vector(terra::ext(r)), c(xmin = -100, xmax = 300, ymin = -5, ymax = 5))
})
