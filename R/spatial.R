# Spatial classes: tracks from sf points, the coordinate reference system
# carried from tracks to grids and results, results as terra rasters and
# isopleths as sf polygons. terra and sf are optional: only the functions that
# hand objects to them need them.

# Stops with a message naming the missing package and the feature that needs it.
need_package <- function(package, feature) {
  if (!requireNamespace(package, quietly = TRUE)) {
    stop_lormet(sprintf("%s needs the %s package; install it with install.packages(\"%s\")",
                        feature, package, package), "lormet_error_package", package = package)
  }
  invisible(TRUE)
}

# ---- coordinate reference systems ------------------------------------------

# A coordinate reference system as a WKT string, or NULL for none. Accepts an
# EPSG code, any string sf or terra understand ("EPSG:32735", WKT, PROJ) and
# an sf crs object. Without sf or terra a string is kept as given. A
# geographic system is refused: the bridges need map units such as metres.
check_crs <- function(crs, arg = "crs") {
  if (is.null(crs)) return(NULL)
  if (inherits(crs, "crs")) crs <- crs$wkt
  if (is.numeric(crs) && length(crs) == 1L && !is.na(crs) && crs == round(crs) && crs > 0) {
    crs <- paste0("EPSG:", format(crs, scientific = FALSE))
  }
  if (!is.character(crs) || length(crs) != 1L || is.na(crs)) {
    stop_arg(arg,
             "must be a coordinate reference system (an EPSG code or a WKT or PROJ string), not ",
             describe_type(crs))
  }
  if (!nzchar(crs)) return(NULL)
  if (requireNamespace("sf", quietly = TRUE)) {
    parsed <- tryCatch(sf::st_crs(crs), error = function(e) sf::NA_crs_)
    if (is.na(parsed)) {
      stop_arg(arg, "is not a coordinate reference system that sf recognises: \"", crs, "\"")
    }
    if (isTRUE(sf::st_is_longlat(parsed))) {
      stop_arg(arg, "is geographic (longitude and latitude in degrees); tracks need projected ",
               "coordinates in map units such as metres: project the fixes first, for example ",
               "with sf::st_transform() to a UTM zone")
    }
    return(parsed$wkt)
  }
  if (requireNamespace("terra", quietly = TRUE)) {
    wkt <- tryCatch(terra::crs(crs), error = function(e) "")
    if (nzchar(wkt)) return(wkt)
  }
  crs
}

# ---- local coordinates in a known unit ------------------------------------------

# Coordinates in metres (or another length) of no stated system, as a track
# of local coordinates: `bb_track(units = "m")` gives them an engineering
# system, a plain Cartesian frame in that unit with no place on the globe.
# It travels with the track as any system does (grids, results, areas in
# km^2, rasters and polygons know their unit) and cannot be transformed.
local_length_units <- c(m = "metre\",1", km = "kilometre\",1000", ft = "foot\",0.3048")

local_units_crs <- function(units) {
  unit <- sprintf("LENGTHUNIT[\"%s]", local_length_units[[units]])
  sprintf(paste0("ENGCRS[\"local coordinates in %s\",EDATUM[\"unknown\"],CS[Cartesian,2],",
                 "AXIS[\"easting (X)\",east,ORDER[1],%s],",
                 "AXIS[\"northing (Y)\",north,ORDER[2],%s]]"),
          units, unit, unit)
}

# An engineering (local) system: a frame without a place on the globe.
is_local_crs <- function(crs) {
  is.character(crs) && length(crs) == 1L && grepl("^\\s*(ENGCRS|ENGINEERINGCRS|LOCAL_CS)\\[", crs)
}

# The coordinate reference system kept on a track, grid or result.
# A list of results (several animals, or periods, or both) has the system
# its results share.
crs_of <- function(x) {
  own <- attr(x, "crs", exact = TRUE)
  if (!is.null(own) || !is.list(x) || is.data.frame(x)) return(own)
  if (inherits(x, "bb_ud_list")) return(shared_crs(list(x = unclass(x))))
  attr(x[["grid"]], "crs", exact = TRUE)
}

# The system of results to report together, such as areas: the one they
# share; for results on systems of one length unit, the first of them (their
# areas are in the same unit); otherwise NULL (map units).
reported_crs <- function(results) {
  tryCatch(shared_crs(list(x = results)), lormet_error_crs = function(e) {
    all_crs <- lapply(results, crs_of)
    metres <- vapply(all_crs, function(crs) crs_metres(crs), numeric(1))
    if (all(!is.na(metres)) && all(metres == metres[1])) all_crs[[1]]
  })
}

# The name a WKT string gives its system, for printing; a system made from a
# PROJ string (as ctmm's projections) is named "unknown", and its method then
# says more.
crs_label <- function(crs) {
  name <- regmatches(crs, regexec("^\\s*[A-Z]+\\[\"([^\"]*)\"", crs))[[1]]
  if (length(name) != 2L) return(crs)
  if (identical(name[2], "unknown")) {
    method <- regmatches(crs, regexec("METHOD\\[\"([^\"]*)\"", crs))[[1]]
    if (length(method) == 2L) return(method[2])
  }
  name[2]
}

# The unit of a system's coordinates: its name and, for a length, metres per
# unit; NULL when the system (or its unit) is unknown. A WKT string names the
# unit of its axes last (the units of projection parameters and of the base
# geographic system come before it); a PROJ string gives `+units=`; other
# descriptions (EPSG codes) are expanded to WKT through sf where it is
# installed.
crs_unit <- function(crs) {
  if (is.null(crs) || !is.character(crs) || !nzchar(crs)) return(NULL)
  units <- regmatches(crs, gregexpr("(LENGTH|ANGLE)?UNIT\\[\"[^\"]+\",\\s*[-+0-9.eE]+", crs))[[1]]
  if (length(units)) {
    last <- units[length(units)]
    name <- sub("^[A-Z]+\\[\"([^\"]*)\".*$", "\\1", last)
    angle <- startsWith(last,
                        "ANGLEUNIT") || grepl("degree|radian|grad|arc", name, ignore.case = TRUE)
    return(list(name = name,
                metres = if (angle) NA_real_ else as.numeric(sub("^.*,\\s*", "", last))))
  }
  proj <- regmatches(crs, regexec("\\+units=([^ ]+)", crs))[[1]]
  if (length(proj) == 2L) {
    metres <- c(m = 1, km = 1000, ft = 0.3048, "us-ft" = 1200 / 3937)
    return(list(name = proj[2],
                metres = if (proj[2] %in% names(metres)) metres[[proj[2]]] else NA_real_))
  }
  if (grepl("+proj=longlat", crs, fixed = TRUE)) return(list(name = "degree", metres = NA_real_))
  if (!requireNamespace("sf", quietly = TRUE)) return(NULL)
  wkt <- tryCatch(sf::st_crs(crs)$wkt, error = function(e) NA_character_)
  if (is.na(wkt) || identical(wkt, crs)) NULL else crs_unit(wkt)
}

# Metres per map unit, NA without a system or when its unit is not a length.
crs_metres <- function(crs) crs_unit(crs)$metres %||% NA_real_

# The unit of a system's coordinates for axis titles and speeds: "m", "km",
# "ft", "US ft", "\u00b0" for a geographic system, the unit's own name for
# others, NULL when unknown.
crs_units <- function(crs) {
  name <- crs_unit(crs)$name
  if (is.null(name) || !nzchar(name) || identical(name, "unknown")) return(NULL)
  short <- c(metre = "m", meter = "m", m = "m", kilometre = "km", kilometer = "km", km = "km",
             foot = "ft", ft = "ft", "US survey foot" = "US ft", "us-ft" = "US ft",
             degree = "\u00b0", Degree = "\u00b0")
  if (name %in% names(short)) short[[name]] else name
}

# The one coordinate reference system of several objects (tracks, grids, lists
# of tracks), NULL when none has one. `objects` is a named list; the names are
# the arguments a mismatch is reported against.
shared_crs <- function(objects) {
  found <- list()
  for (arg in names(objects)) {
    x <- objects[[arg]]
    several <- is.list(x) && !inherits(x, c("bb_track", "bb_grid"))
    parts <- if (several) x else list(x)
    labels <- if (!several) arg
              else if (is.null(names(x))) sprintf("%s[[%d]]", arg, seq_along(x))
              else sprintf("%s$%s", arg, names(x))
    for (i in seq_along(parts)) {
      crs <- crs_of(parts[[i]])
      if (!is.null(crs)) found[[length(found) + 1L]] <- list(arg = labels[i], crs = crs)
    }
  }
  if (!length(found)) return(NULL)
  first <- found[[1]]
  for (other in found[-1]) {
    if (!same_crs(first$crs, other$crs)) {
      stop_lormet(sprintf(paste("`%s` and `%s` have different coordinate reference systems",
                                "(%s and %s);",
                                "transform one of them first"),
                          first$arg, other$arg, crs_label(first$crs), crs_label(other$crs)),
                  c("lormet_error_crs", "lormet_error_argument"), arg = other$arg)
    }
  }
  first$crs
}

same_crs <- function(a, b) {
  identical(a, b) ||
    (requireNamespace("sf", quietly = TRUE) && isTRUE(sf::st_crs(a) == sf::st_crs(b)))
}

# ---- tracks from sf points ----------------------------------------------------

# The columns of an sf data frame of points as a plain data frame, with the
# coordinates of the points in the columns `x` and `y` and the system of the
# points in the attribute "crs".
sf_track_data <- function(data, x, y) {
  need_package("sf", "A track from an sf data frame")
  geometry <- sf::st_geometry(data)
  types <- as.character(sf::st_geometry_type(geometry))
  bad <- which(types != "POINT")
  if (length(bad)) {
    stop_arg("data", sprintf("must hold POINT geometries, one fix per row; row %d is a %s",
                             bad[1], types[bad[1]]))
  }
  empty <- which(sf::st_is_empty(geometry))
  if (length(empty)) stop_arg("data", sprintf("has an empty point in row %d", empty[1]))
  crs <- sf::st_crs(data)
  coords <- sf::st_coordinates(geometry)
  plain <- sf::st_drop_geometry(data)
  plain[[x]] <- coords[, "X"]
  plain[[y]] <- coords[, "Y"]
  attr(plain, "crs") <- if (is.na(crs)) NULL else crs$wkt
  plain
}

# Tracks back to sf points, registered with sf's generic when sf is loaded.
#' @exportS3Method sf::st_as_sf
st_as_sf.bb_track <- function(x, ...) { # nolint: object_name_linter. sf's generic
  need_package("sf", "st_as_sf() of a track")
  fixes <- as.data.frame(x)
  sf::st_as_sf(fixes, coords = c("x", "y"), crs = crs_of(x) %||% sf::NA_crs_, remove = FALSE, ...)
}

#' @exportS3Method sf::st_as_sf
st_as_sf.bb_track_list <- function(x, ...) { # nolint: object_name_linter. sf's generic
  need_package("sf", "st_as_sf() of tracks")
  fixes <- as.data.frame(x)
  sf::st_as_sf(fixes, coords = c("x", "y"), crs = shared_crs(list(x = x)) %||% sf::NA_crs_,
               remove = FALSE, ...)
}

# ---- rasters ------------------------------------------------------------------

#' Results as terra rasters
#'
#' Converts a utilisation distribution ([bb_ud()], [encounter_ud()]) or a
#' speed raster ([speed_distribution()]) to a terra `SpatRaster` on the same
#' cells, with the coordinate reference system of the tracks when they have
#' one. A list of results on one grid, as [bb_ud()] gives for several
#' animals on a shared grid, becomes one raster with a layer per animal; the
#' distributions of periods (`bb_ud(periods = )`), one with a layer per
#' period, and those of several animals one with a layer per animal and
#' period, named `id.period`.
#' Needs the terra package.
#'
#' @param x A `bb_ud`, a `bb_speed` (or another `bb_raster`), or a list of
#'   them on the same grid.
#' @param ... Not used.
#' @return A `SpatRaster`: one layer `probability` for a distribution; the
#'   layers `speed`, `speed_sum` and `density_sum` for a speed raster; for a
#'   list, the layers of every element, named by the list's names (and the
#'   layer, when an element has several).
#' @family distribution results
#' @export
#' @examples
#' track <- bb_simulate(60)
#' ud <- bb_ud(track, diffusion = 10, grid = bb_grid(track, cell_size = 100, buffer = 1000))
#' if (requireNamespace("terra", quietly = TRUE)) {
#'   r <- as_spatraster(ud)
#'   r
#'   terra::global(r, "sum", na.rm = TRUE)
#' }
as_spatraster <- function(x, ...) UseMethod("as_spatraster")

#' @export
as_spatraster.list <- function(x, ...) {
  need_package("terra", "as_spatraster()")
  if (!length(x)) stop_arg("x", "is an empty list")
  # Layers take the names of the elements, their positions where they have none.
  labels <- names(x) %||% character(length(x))
  labels[is.na(labels) | !nzchar(labels)] <- which(is.na(labels) | !nzchar(labels))
  layers <- lapply(seq_along(x), function(i) {
    if (!inherits(x[[i]], c("bb_ud", "bb_raster", "bb_ud_periods"))) {
      stop_arg("x",
               sprintf("must hold utilisation distributions or speed rasters; element %s is %s",
                            labels[i], describe_type(x[[i]])))
    }
    r <- as_spatraster(x[[i]])
    names(r) <- if (terra::nlyr(r) == 1L) labels[i] else paste(labels[i], names(r), sep = ".")
    r
  })
  for (i in seq_along(layers)[-1]) {
    same <- isTRUE(tryCatch(terra::compareGeom(layers[[1]], layers[[i]], crs = FALSE),
                            error = function(e) FALSE))
    if (!same) {
      stop_arg("x", sprintf("must share one grid; element %s lies on other cells than element %s: ",
                            labels[i], labels[1]),
               "compute them on a common grid such as bb_grid(tracks, cell_size)")
    }
  }
  do.call(c, layers)
}

#' @export
as_spatraster.default <- function(x, ...) {
  stop_arg("x", "must be a utilisation distribution or a speed raster, not ", describe_type(x))
}

# A SpatRaster of matrices laid out as the grid (x centres by rows, y centres
# by columns). terra stores cells row by row from the top, that is from the
# largest y down, x increasing along each row.
grid_raster <- function(x, layers) {
  need_package("terra", "as_spatraster()")
  cell <- regular_cell_size(x$x, x$y)
  nx <- length(x$x)
  ny <- length(x$y)
  values <- vapply(layers, function(z) as.vector(z[, ny:1, drop = FALSE]), numeric(nx * ny))
  r <- terra::rast(nrows = ny, ncols = nx, nlyrs = length(layers),
                   xmin = x$x[1] - cell / 2, xmax = x$x[nx] + cell / 2,
                   ymin = x$y[1] - cell / 2, ymax = x$y[ny] + cell / 2,
                   crs = crs_of(x) %||% "")
  terra::values(r) <- values
  names(r) <- names(layers)
  r
}

# The cell size of centres spaced evenly, and equally in x and y, as a raster
# needs them; grids from bb_grid() always are. A grid one cell high takes
# its size from the x centres.
regular_cell_size <- function(xs, ys) {
  steps <- c(diff(xs), diff(ys))
  cell <- steps[1]
  if (length(xs) < 2L || any(abs(steps - cell) > 1e-9 * abs(cell))) {
    stop_arg("x",
             "lies on a grid whose centres are not evenly spaced by one cell size in x and y; ",
             "a raster needs square cells such as those of bb_grid()")
  }
  cell
}
