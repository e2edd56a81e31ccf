# Tracks held in the classes of other movement packages: adehabitatLT's
# ltraj, ctmm's telemetry (and lists of them) and amt's track_xyt. Each
# reader takes the fixes out of its class into the plain data frame that
# bb_track() reads (columns time, x, y, id and the columns `error` may name)
# with the class's coordinate reference system, and hands it to the
# data-frame path: rows are checked, sorted, repeats settled and longitude/
# latitude projected there, as for any export. None of these packages is
# needed to read their objects: the readers use only the columns and
# attributes the classes document.

#' Tracks from other movement packages
#'
#' [bb_track()] reads the track classes of adehabitatLT, ctmm and amt, so that
#' their users need not take the fixes apart first. Times, coordinates and the
#' coordinate reference system come from the object; the fixes then go through
#' the checks of the data-frame path (time order, repeated fixes, failed fixes,
#' longitude/latitude projected to metres) with its messages, and `error`,
#' `uere`, `project_to`, `duplicates`, `max_gap` and `max_speed` mean what they
#' mean there.
#' Row numbers in messages count the fixes of all animals (or bursts) of the
#' object in their order.
#'
#' **adehabitatLT's `ltraj`** (type II, with times): the columns `x`, `y`
#' and `date` of each burst, and the system of its `proj4string` attribute.
#' Relocations missing from a regular trajectory (`x` and `y` both `NA`) are
#' dropped as failed fixes. `error` may name a column of the bursts'
#' `infolocs`.
#'
#' **ctmm's `telemetry`**: `timestamp` (or `t`), `x` and `y` in the projection
#' of the object (`info$projection`, which the track keeps as its system), or
#' `longitude` and `latitude` when it has no `x` and `y`. Without `error`, the
#' location errors are ctmm's: `VAR.xy` (the variance per coordinate of a
#' calibrated telemetry, so the error is its square root), or else the mean
#' of the variances `COV.x.x` and `COV.y.y` of error ellipses (ctmm's own
#' `VAR.xy` of them; the bridges take errors as circles, and a message says
#' so when the ellipses are not circles); an uncalibrated `HDOP` column is
#' left for `error = "hdop"` with `uere` (this package's UERE is per
#' coordinate, ctmm's over both: divide ctmm's by `sqrt(2)`). A list of
#' telemetry objects, as `ctmm::as.telemetry()` gives for several animals,
#' becomes a list of tracks named by the list (or by each object's
#' `info$identity`); animals in different projections need `project_to`.
#'
#' **amt's `track_xyt`**: the columns `x_`, `y_` and `t_`, the animal of
#' each fix in the column `id` when there is one, and the system of the
#' attribute `crs_`. `error` may name any column of the track. A `track_xy`
#' has no times and is refused.
#'
#' @param data An `ltraj`, a ctmm `telemetry` object or a list of them, or an
#'   amt `track_xyt`.
#' @param by For an `ltraj`: `"id"` makes the bursts of each animal (attribute
#'   `id`) one track, `"burst"` makes each burst a track of its own. Bursts of
#'   one animal are usually separated by gaps: give `max_gap` to leave them
#'   without a bridge.
#' @param error `NULL`, one number, or the name of a column holding location
#'   errors (standard deviations per coordinate in map units) or, with
#'   `uere`, HDOP; see [bb_track()]. For a telemetry object `NULL` takes
#'   ctmm's error columns (see Details).
#' @param crs `NULL` for the system the object carries; a system (EPSG code,
#'   WKT or PROJ string) only for an object that carries none. `NA` says its
#'   coordinates are map units of no stated system.
#' @param project_to,duplicates,uere,max_gap,max_speed As in [bb_track()].
#' @param ... For a list of telemetry objects, the arguments above. Other
#'   arguments of [bb_track()] (such as `x` or `time`) are refused, as the
#'   class says where its fixes are.
#' @return A [bb_track()] for one animal (named by the object, in the
#'   attribute `"id"`), a `bb_track_list` named by animal for several (and
#'   for a list of telemetry objects).
#' @seealso [bb_track()] for data frames.
#' @name bb_track_classes
#' @examples
#' t0 <- as.POSIXct("2024-05-01", tz = "UTC")
#' fixes <- data.frame(x = c(0, 120, 260, 300), y = c(0, 40, -30, 10),
#'                     t = t0 + 3600 * (0:3), id = "cilla")
#' if (requireNamespace("amt", quietly = TRUE)) {
#'   steps <- amt::make_track(fixes, x, y, t, id = id, crs = 32736)
#'   bb_track(steps, error = 15)
#' }
#' if (requireNamespace("adehabitatLT", quietly = TRUE)) {
#'   traj <- adehabitatLT::as.ltraj(fixes[c("x", "y")], date = fixes$t, id = "cilla")
#'   bb_track(traj, crs = 32736)
#' }
#' if (requireNamespace("ctmm", quietly = TRUE) && requireNamespace("sf", quietly = TRUE)) {
#'   export <- bb_simulate(20, lonlat = c(31.9, -24.9), error = 4, hdop = TRUE)
#'   export$`individual-local-identifier` <- "cilla"
#'   telemetry <- suppressMessages(ctmm::as.telemetry(export))
#'   bb_track(telemetry, error = "hdop", uere = 4)
#' }
#' @family tracks
NULL

# ---- adehabitatLT ------------------------------------------------------------

#' @rdname bb_track_classes
#' @export
bb_track.ltraj <- function(data, by = c("id", "burst"), # nolint: object_name_linter. S3 method
                           error = NULL, crs = NULL, project_to = NULL, duplicates = "refuse",
                           uere = NULL, max_gap = NULL, max_speed = NULL, ...) {
  check_no_other_arguments(list(...), "an ltraj")
  if (!is.character(by) || !length(by) || !by[1] %in% c("id", "burst")) {
    stop_arg("by", "must be \"id\" or \"burst\", not ", describe_type(by))
  }
  by <- by[1]
  if (!isTRUE(attr(data, "typeII"))) {
    stop_arg("data", "is an ltraj of type I, without times; bridges need the time of each fix")
  }
  bursts <- unclass(data)
  if (!length(bursts)) stop_arg("data", "is an ltraj without bursts")
  wanted <- wanted_columns(error)
  parts <- lapply(seq_along(bursts), function(k) {
    burst <- bursts[[k]]
    info <- attr(burst, "infolocs")
    extra <- c(as.list(burst)[intersect(wanted, names(burst))],
               if (is.data.frame(info) && nrow(info) == nrow(burst)) {
                 as.list(info)[intersect(wanted, names(info))]
               })
    part <- data.frame(time = burst$date, x = burst$x, y = burst$y,
                       id = as.character(attr(burst, by)))
    extra <- extra[setdiff(names(extra), names(part))]
    if (length(extra)) {
      part <- cbind(part, as.data.frame(extra[unique(names(extra))], optional = TRUE))
    }
    part
  })
  names_seen <- unique(unlist(lapply(parts, names)))
  if (is.character(error) && !identical(error, "hdop") && !error %in% names_seen) {
    stop_arg("error", "names column '", error,
             "', which neither the bursts of `data` nor their infolocs have")
  }
  # bursts whose infolocs lack a column get it as NA, which the checks name
  fixes <- do.call(rbind, lapply(parts, function(part) {
    part[setdiff(names_seen, names(part))] <- NA
    part[names_seen]
  }))
  own <- ltraj_crs(attr(data, "proj4string"))
  read_class_tracks(fixes, class_crs(own, crs, "the ltraj"), error, project_to, duplicates, uere,
                    max_gap, max_speed)
}

# The system of an ltraj: sp's CRS object keeps WKT in its comment and a PROJ
# string in its slot projargs (NA for none). Read as attributes, so that sp
# is not needed.
ltraj_crs <- function(crs) {
  if (is.null(crs)) return(NULL)
  wkt <- comment(crs)
  if (is.character(wkt) && length(wkt) == 1L && !is.na(wkt) && nzchar(wkt)) return(wkt)
  proj <- attr(crs, "projargs", exact = TRUE)
  if (is.character(proj) && length(proj) == 1L && !is.na(proj) && nzchar(proj)) return(proj)
  NULL
}

# ---- ctmm -----------------------------------------------------------------------

#' @rdname bb_track_classes
#' @export
bb_track.telemetry <- function(data, error = NULL, # nolint: object_name_linter. S3 method
                               crs = NULL, project_to = NULL, duplicates = "refuse", uere = NULL,
                               max_gap = NULL, max_speed = NULL, ...) {
  check_no_other_arguments(list(...), "a telemetry object")
  read <- telemetry_fixes(data, error, crs, name = NULL)
  read_class_tracks(read$fixes, read$crs, read$error, project_to, duplicates, uere, max_gap,
                    max_speed)
}

#' @rdname bb_track_classes
#' @export
bb_track.list <- function(data, ...) { # nolint: object_name_linter. S3 method
  if (!length(data) || !all(vapply(data, inherits, logical(1), "telemetry"))) return(NextMethod())
  telemetry_list_tracks(data, ...)
}

telemetry_list_tracks <- function(data, error = NULL, crs = NULL, project_to = NULL,
                                  duplicates = "refuse", uere = NULL, max_gap = NULL,
                                  max_speed = NULL, ...) {
  check_no_other_arguments(list(...), "a list of telemetry objects")
  given <- names(data)
  ids <- vapply(seq_along(data), function(i) {
    if (!is.null(given) && !is.na(given[i]) && nzchar(given[i])) return(given[i])
    identity <- attr(data[[i]], "info")$identity
    if (is.character(identity) && length(identity) == 1L && !is.na(identity) &&
          nzchar(identity)) {
      identity
    } else {
      sprintf("track %d", i)
    }
  }, "")
  dup <- anyDuplicated(ids)
  if (dup) {
    stop_arg("data", sprintf(paste("must name each animal once; telemetry %d repeats the name",
                                   "'%s' of telemetry %d"),
                             dup, ids[dup], match(ids[dup], ids)))
  }
  reads <- lapply(seq_along(data), function(i) {
    with_animal_label(sprintf("animal '%s'", ids[i]),
                      telemetry_fixes(data[[i]], error, crs, name = ids[i]))
  })
  sources <- vapply(reads, function(r) if (identical(r$error, "error")) "error" else "none", "")
  if (length(unique(sources)) > 1L) {
    stop_arg("data", sprintf(paste("mixes telemetry with and without location errors: '%s' has",
                                   "them (VAR.xy, COV or `error`), '%s' not; calibrate all with",
                                   "ctmm's uere<- or give `error` as a number"),
                             ids[sources == "error"][1], ids[sources == "none"][1]))
  }
  systems <- lapply(reads, `[[`, "crs")
  same_system <- function(a, b) {
    (is.null(a) && is.null(b)) || (!is.null(a) && !is.null(b) && same_crs(a, b))
  }
  same <- vapply(systems, same_system, logical(1), systems[[1]])
  if (all(same)) {
    # a column only some animals have (HDOP) is NA for the others, which the checks name
    columns <- unique(unlist(lapply(reads, function(r) names(r$fixes))))
    fixes <- do.call(rbind, lapply(reads, function(r) {
      r$fixes[setdiff(columns, names(r$fixes))] <- NA
      r$fixes[columns]
    }))
    return(read_class_tracks(fixes, systems[[1]], reads[[1]]$error, project_to, duplicates, uere,
                             max_gap, max_speed, always_list = TRUE))
  }
  if (is.null(project_to)) {
    stop_arg("data", sprintf(paste("holds animals in different projections ('%s' and '%s');",
                                   "give `project_to` to bring them into one system"),
                             ids[1], ids[which(!same)[1]]))
  }
  # one system for all, animal by animal
  tracks <- lapply(seq_along(reads), function(i) {
    with_animal_label(sprintf("animal '%s'", ids[i]), {
      read_class_tracks(reads[[i]]$fixes, systems[[i]], reads[[i]]$error, project_to, duplicates,
                        uere, max_gap, max_speed)
    })
  })
  names(tracks) <- ids
  new_bb_track_list(tracks)
}

# The fixes of one telemetry object, its system and the error column to use.
telemetry_fixes <- function(data, error, crs, name) {
  columns <- names(data)
  column <- function(name) if (name %in% columns) data[[name]]
  time <- column("timestamp") %||% column("t")
  if (is.null(time)) stop_arg("data", "is a telemetry object without the times `timestamp` or `t`")
  info <- attr(data, "info")
  projected <- all(c("x", "y") %in% columns)
  if (!projected && !all(c("longitude", "latitude") %in% columns)) {
    stop_arg("data", "is a telemetry object without the coordinates `x` and `y` or `longitude` ",
             "and `latitude`")
  }
  own <- if (projected) info$projection else 4326
  if (is.character(own) && (length(own) != 1L || is.na(own) || !nzchar(own))) own <- NULL
  fixes <- data.frame(time = time, x = if (projected) column("x") else column("longitude"),
                      y = if (projected) column("y") else column("latitude"),
                      id = name %||% telemetry_name(info))
  if (is.null(error)) {
    if ("VAR.xy" %in% columns) {
      fixes$error <- sqrt(as.double(column("VAR.xy")))
      error <- "error"
    } else if (all(c("COV.x.x", "COV.y.y") %in% columns)) {
      xx <- as.double(column("COV.x.x"))
      yy <- as.double(column("COV.y.y"))
      xy <- as.double(column("COV.x.y") %||% 0)
      if (any(xx != yy | xy != 0, na.rm = TRUE)) {
        message_lormet(paste("The telemetry's error ellipses (COV.x.x, COV.x.y, COV.y.y) are taken",
                             "as circles of their mean variance per coordinate,",
                             "(COV.x.x + COV.y.y) / 2"),
                       "lormet_message_error_ellipses")
      }
      fixes$error <- sqrt((xx + yy) / 2)
      error <- "error"
    }
  } else if (is.character(error) && !identical(error, "hdop")) {
    if (!error %in% columns) {
      stop_arg("error", "names column '", error, "', which the telemetry object does not have")
    }
    fixes$error <- column(error)
    error <- "error"
  }
  # ctmm's HDOP column, under the name the data-frame path knows for HDOP
  if ("HDOP" %in% columns && !"error" %in% names(fixes)) fixes$hdop <- column("HDOP")
  list(fixes = fixes, crs = class_crs(own, crs, "the telemetry object"), error = error)
}

telemetry_name <- function(info) {
  identity <- info$identity
  if (is.character(identity) && length(identity) == 1L && !is.na(identity) && nzchar(identity)) {
    identity
  } else {
    "telemetry"
  }
}

# ---- amt ----------------------------------------------------------------------

#' @rdname bb_track_classes
#' @export
bb_track.track_xyt <- function(data, error = NULL, # nolint: object_name_linter. S3 method
                               crs = NULL, project_to = NULL, duplicates = "refuse", uere = NULL,
                               max_gap = NULL, max_speed = NULL, ...) {
  check_no_other_arguments(list(...), "a track_xyt")
  columns <- names(data)
  missing <- setdiff(c("x_", "y_", "t_"), columns)
  if (length(missing)) {
    stop_arg("data", "is a track_xyt without the column ",
             paste0("`", missing, "`", collapse = ", "))
  }
  fixes <- data.frame(time = data[["t_"]], x = data[["x_"]], y = data[["y_"]],
                      id = if ("id" %in% columns) animal_labels(data, "id") else "track")
  if (is.character(error) && !identical(error, "hdop") && !error %in% columns) {
    stop_arg("error", "names column '", error, "', which the track_xyt does not have")
  }
  for (name in setdiff(intersect(wanted_columns(error), columns), names(fixes))) {
    fixes[[name]] <- data[[name]]
  }
  own <- attr(data, "crs_", exact = TRUE)
  own <- if (inherits(own, "crs")) (if (is.na(own$wkt)) NULL else own$wkt) else ltraj_crs(own)
  tracks <- read_class_tracks(fixes, class_crs(own, crs, "the track_xyt"), error, project_to,
                              duplicates, uere, max_gap, max_speed)
  if (!"id" %in% columns) attr(tracks, "id") <- NULL
  tracks
}

#' @rdname bb_track_classes
#' @export
bb_track.track_xy <- function(data, ...) { # nolint: object_name_linter. S3 method
  stop_arg("data", "is a track_xy, without times; bridges need the time of each fix: make it with ",
           "amt::make_track() and its argument `.t`")
}

# ---- shared -----------------------------------------------------------------------

# The columns a reader carries along for `error`: the one it names, and
# the HDOP columns that `error = "hdop"` (or the note on unused HDOP) finds.
wanted_columns <- function(error) {
  c(if (is.character(error) && length(error) == 1L) error, movebank_names$hdop)
}

# The system of the fixes: the object's own, or `crs` for an object that
# carries none. A `crs` other than the object's own would relabel the
# coordinates, not transform them.
class_crs <- function(own, crs, what) {
  if (is.null(crs)) return(own)
  if (is.null(own)) return(crs)
  if (is_insisted_map_units(crs) || !same_crs(check_crs_text(crs), own)) {
    given <- if (is_insisted_map_units(crs)) "NA" else crs_label(check_crs_text(crs))
    stop_arg("crs", sprintf(paste("is %s, but %s is in %s; give `project_to` to transform the",
                                  "fixes instead"),
                            given, what, crs_label(own)))
  }
  own
}

# A system as text for comparison and messages; geographic ones are kept.
check_crs_text <- function(crs) {
  if (is.numeric(crs) && length(crs) == 1L && !is.na(crs)) {
    return(paste0("EPSG:", format(crs, scientific = FALSE)))
  }
  if (inherits(crs, "crs")) return(crs$wkt)
  if (!is.character(crs) || length(crs) != 1L || is.na(crs)) {
    stop_arg("crs", "must be a coordinate reference system (an EPSG code or a WKT or PROJ ",
             "string), not ", describe_type(crs))
  }
  crs
}

# Fixes read from a class, as tracks through the data-frame path: one
# bb_track named by its animal, or a bb_track_list for several (always with
# `always_list`).
read_class_tracks <- function(fixes, crs, error, project_to, duplicates, uere, max_gap, max_speed,
                              always_list = FALSE) {
  rownames(fixes) <- NULL
  animals <- unique(fixes$id)
  several <- always_list || length(animals) > 1L
  tracks <- bb_track.default(fixes, error = error, id = if (several) "id", crs = crs,
                             project_to = project_to, duplicates = duplicates, uere = uere,
                             max_gap = max_gap, max_speed = max_speed)
  if (!several) attr(tracks, "id") <- animals
  tracks
}
