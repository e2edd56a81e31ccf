# Longitude and latitude in, map units out. The bridges measure diffusion in
# squared map units per second and areas in squared map units, so fixes in
# degrees are projected before anything else sees them. The default target is
# an azimuthal equidistant projection centred on the fixes: distances and
# directions from its centre are exact, and the scale across them grows only
# as 1 + (d / R)^2 / 6 at a distance d from the centre (R the Earth's radius),
# 4e-5 at 100 km and 0.4 % at 1000 km, so bridges and areas of an animal's
# range keep their metres anywhere on the globe, across the date line and near the
# poles, where a UTM zone would not. sf does the projecting.

# Whether a coordinate reference system, as the user gives it, is
# longitude/latitude. Without sf, terra or the common spellings decide, so
# that such a system is refused rather than taken as map units.
is_geographic_crs <- function(crs) {
  if (requireNamespace("sf", quietly = TRUE)) {
    parsed <- tryCatch(sf::st_crs(crs), error = function(e) sf::NA_crs_)
    return(!is.na(parsed) && isTRUE(sf::st_is_longlat(parsed)))
  }
  text <- if (is.numeric(crs)) paste0("EPSG:", crs) else if (inherits(crs, "crs")) crs$wkt else crs
  if (!is.character(text) || length(text) != 1L || is.na(text)) return(FALSE)
  if (requireNamespace("terra", quietly = TRUE)) {
    lonlat <- tryCatch(suppressWarnings(terra::is.lonlat(text)), error = function(e) NA)
    if (isTRUE(lonlat) || isFALSE(lonlat)) return(lonlat)
  }
  grepl(paste0("^\\s*(EPSG:(4326|4258|4269|4267|4283|7844)\\s*$",
               "|GEOGCS|GEOGCRS|GEODCRS|\\+proj=(longlat|latlong|lonlat))"),
        text, ignore.case = TRUE)
}

# `crs = NA` says the coordinates are map units, whatever they look like.
is_insisted_map_units <- function(crs) {
  is.atomic(crs) && length(crs) == 1L && is.na(crs)
}

# A projected system for `project_to`, as WKT (NULL stays NULL).
check_projection_target <- function(project_to) {
  if (is.null(project_to)) return(NULL)
  need_package("sf", "`project_to`")
  if (is_geographic_crs(project_to)) {
    stop_arg("project_to",
             "must be a projected coordinate reference system (map units such as metres), ",
             "not a geographic one")
  }
  check_crs(project_to, "project_to")
}

# The coordinates of the fixes in map units and their system (WKT or NULL).
# Longitude/latitude are projected to `project_to` or to the local azimuthal
# equidistant projection; projected coordinates are moved to `project_to`
# when one is given. `group` (the animal of each fix, fixes in time order
# within it) lets coordinates that look like degrees be recognised.
fixes_in_map_units <- function(x, y, group, crs, project_to) {
  if (is_insisted_map_units(crs)) {
    if (!is.null(project_to)) {
      stop_arg("project_to", "needs `crs`, the system the coordinates are in, not NA")
    }
    return(list(x = x, y = y, crs = NULL))
  }
  if (!is.null(crs) && is_geographic_crs(crs)) {
    need_package("sf", "A track in longitude and latitude (a geographic `crs`)")
    check_lonlat(x, y)
    from <- sf::st_crs(crs)$wkt
    # the centre once: it sorts every longitude
    centre <- if (is.null(project_to)) lonlat_centre(x, y)
    to <- project_to %||% local_equidistant_crs(centre)
    xy <- project_points(x, y, from, to)
    message_lormet(sprintf("Projected longitude/latitude to %s%s", crs_label(to),
                           if (is.null(project_to)) {
                             paste0(" (", local_equidistant_proj(centre),
                                    "); give `project_to` for another")
                           } else {
                             ""
                           }))
    return(list(x = xy[, 1], y = xy[, 2], crs = to))
  }
  if (!is.null(project_to)) {
    if (is.null(crs)) stop_arg("project_to", "needs `crs`, the system the coordinates are in")
    from <- check_crs(crs)
    xy <- project_points(x, y, from, project_to)
    message_lormet(sprintf("Projected the fixes from %s to %s", crs_label(from),
                           crs_label(project_to)))
    return(list(x = xy[, 1], y = xy[, 2], crs = project_to))
  }
  if (is.null(crs)) refuse_degrees(x, y, group)
  list(x = x, y = y, crs = check_crs(crs))
}

project_points <- function(x, y, from, to) {
  xy <- sf::sf_project(from, to, cbind(x, y), warn = FALSE)
  bad <- which(!is.finite(xy[, 1]) | !is.finite(xy[, 2]))
  if (length(bad)) {
    stop_arg("data",
             sprintf("has a fix that cannot be projected to %s: row %d (%s, %s)", crs_label(to),
                             bad[1], format(x[bad[1]]), format(y[bad[1]])))
  }
  xy
}

check_lonlat <- function(lon, lat) {
  # Longitudes from 180 to 360 are the other common convention.
  bad <- which(lon < -180 | lon > 360)
  if (length(bad)) {
    stop_arg("x",
             sprintf(paste("must be longitudes in degrees (from -180 to 360)",
                           "for a geographic `crs`; row %d is %s"),
                     bad[1], format(lon[bad[1]])))
  }
  bad <- which(abs(lat) > 90)
  if (length(bad)) {
    stop_arg("y",
             sprintf(paste("must be latitudes in degrees (from -90 to 90)",
                           "for a geographic `crs`; row %d is %s"),
                     bad[1], format(lat[bad[1]])))
  }
}

# Map units within the range of degrees that move less than a degree from fix
# to fix are far more likely degrees than a track in a 360 by 180 unit box.
# Fixes that do not move at all say nothing either way: they are left alone.
refuse_degrees <- function(x, y, group) {
  if (any(abs(x) > 180) || any(abs(y) > 90)) return(invisible())
  same_animal <- group[-1] == group[-length(group)]
  steps <- pmax(abs(diff(x)), abs(diff(y)))[same_animal]
  if (!length(steps) || max(steps) >= 1 || max(steps) == 0) return(invisible())
  stop_arg("data", "has coordinates that look like longitude and latitude in degrees (all within ",
           "[-180, 180] x [-90, 90], moving less than a degree per fix), not map units: give ",
           "`crs = 4326` (or the geographic system they are in) to project them, or `crs = NA` ",
           "if they are map units")
}

# The centre of the fixes: the middle of their latitudes and of the shortest
# arc of longitudes that holds them all, so that a track across the date line
# is centred on it, rounded to 1e-4 degrees (about 11 m) to read well.
lonlat_centre <- function(lon, lat) {
  l <- sort(unique(((lon + 180) %% 360) - 180))
  gaps <- c(diff(l), l[1] + 360 - l[length(l)])
  widest <- which.max(gaps)
  start <- if (widest == length(l)) l[1] else l[widest + 1]
  middle <- start + (360 - gaps[widest]) / 2
  round(c(lon = ((middle + 180) %% 360) - 180, lat = mean(range(lat))), 4)
}

# The projection centred on `centre` (lonlat_centre()).
local_equidistant_proj <- function(centre) {
  sprintf("+proj=aeqd +lat_0=%s +lon_0=%s +datum=WGS84 +units=m", format(centre[["lat"]]),
          format(centre[["lon"]]))
}

# The local projection as WKT, named after its centre so that prints say
# where it is.
local_equidistant_crs <- function(centre) {
  name <- sprintf("Azimuthal equidistant centred on %s%s %s%s",
                  format(abs(centre[["lat"]])), if (centre[["lat"]] < 0) "S" else "N",
                  format(abs(centre[["lon"]])), if (centre[["lon"]] < 0) "W" else "E")
  wkt <- sf::st_crs(local_equidistant_proj(centre))$wkt
  sub("^PROJCRS\\[\"unknown\"", sprintf("PROJCRS[\"%s\"", name), wkt)
}

# The plain data frame of an sf data frame of points, with the points'
# coordinates in columns `x` and `y`, and the system they are in: the
# points' own, or `crs` for points without one. Longitude/latitude are then
# projected with the fixes of any other data frame.
fixes_from_points <- function(data, x, y, crs) {
  plain <- sf_track_data(data, x, y)
  points_crs <- attr(plain, "crs")
  if (is.null(points_crs)) return(list(data = plain, crs = crs))
  if (!is.null(crs) && !is_insisted_map_units(crs)) {
    given <- tryCatch(sf::st_crs(crs), error = function(e) sf::NA_crs_)
    if (is.na(given)) check_crs(crs)
    # A `crs` other than the points' own would relabel their coordinates, not
    # transform them.
    if (!isTRUE(given == sf::st_crs(points_crs))) {
      stop_arg("crs",
               sprintf(paste("is %s, but the points of `data` are in %s;",
                             "transform them with sf::st_transform() instead"),
                       crs_label(given$wkt), crs_label(points_crs)))
    }
  }
  list(data = plain, crs = points_crs)
}

# ---- simulated tracks on the globe ---------------------------------------------

check_origin_lonlat <- function(lonlat) {
  lonlat <- check_numeric_vector(lonlat, "lonlat", min_length = 2L)
  if (length(lonlat) != 2L) {
    stop_arg("lonlat", "must be a longitude and a latitude, not ", length(lonlat), " numbers")
  }
  if (abs(lonlat[1]) > 180) {
    stop_arg("lonlat", "must start with a longitude from -180 to 180, not ", lonlat[1])
  }
  if (abs(lonlat[2]) >= 90) {
    stop_arg("lonlat", "must end with a latitude between -90 and 90, not ", lonlat[2])
  }
  lonlat
}

# HDOP as receivers report it: 1 at best, skewed upwards, to one decimal.
simulated_hdop <- function(n) {
  round(1 + stats::rgamma(n, shape = 1.5, rate = 1.5), 1)
}

# A simulated track in metres around `lonlat`, as a Movebank-style data frame
# in degrees, with the HDOP of its fixes when it has them.
track_on_globe <- function(track, lonlat, hdop) {
  need_package("sf", "bb_simulate(lonlat = )")
  centre <- sprintf("+proj=aeqd +lat_0=%s +lon_0=%s +datum=WGS84 +units=m", format(lonlat[2]),
                    format(lonlat[1]))
  degrees <- sf::sf_project(centre, "EPSG:4326", cbind(track$x, track$y), warn = FALSE)
  out <- data.frame(timestamp = as.POSIXct("2024-01-01", tz = "UTC") + track$time,
                    `location-long` = degrees[, 1], `location-lat` = degrees[, 2],
                    check.names = FALSE)
  if (!is.null(hdop)) out[["gps:hdop"]] <- hdop
  out
}
