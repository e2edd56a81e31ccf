# Fixes as exports give them, made ready for bb_track(): columns found and
# checked (Movebank's names in movebank.R), times as numbers, POSIXct or ISO
# 8601 text (iso8601.R), rows in time order within each animal, repeated
# fixes, location errors from HDOP, and coordinates in map units
# (geographic.R). The result is a data frame of class "bb_fixes" with
# columns time (seconds), x, y, error and, for several animals, id, checked
# and in time order within each animal, which bb_track() turns into tracks;
# its attributes say how to show the times and the system of x and y.

# The fixes of bb_track()'s arguments, in the order: rows without a location
# dropped, columns found and checked (rows named as in `data`), rows sorted,
# coordinates in map units, repeats settled.
track_fixes <- function(data, x, y, time, error, id, crs, project_to, duplicates, uere,
                        outliers = "drop", units = NULL, max_speed = NULL) {
  duplicates <- check_duplicates_choice(duplicates)
  outliers <- check_outliers_choice(outliers)
  max_speed <- check_max_speed(max_speed)
  units <- check_units(units, crs, project_to)
  if (!is.null(uere)) uere <- check_number(uere, "uere", min = 0, min_open = TRUE)
  project_to <- check_projection_target(project_to)
  if (inherits(data, "sf")) {
    points <- fixes_from_points(data, x, y, crs)
    data <- points$data
    crs <- points$crs
  }
  if (!is.data.frame(data)) stop_arg("data", "must be a data frame, not ", describe_type(data))

  x <- movebank_column(data, x, "x", "x")
  y <- movebank_column(data, y, "y", "y")
  time <- movebank_column(data, time, "time", "time")
  rows <- located_rows(data, x, y)
  if (outliers == "drop") rows <- unmarked_rows(data, rows)
  data <- data[rows, , drop = FALSE]
  if (is.null(id)) {
    mb_id <- intersect(movebank_names$id, names(data))
    if (length(mb_id) && length(unique(data[[mb_id[1]]])) > 1L) id <- mb_id[1]
  }
  xs <- track_column(data, x, "x", rows)
  ys <- track_column(data, y, "y", rows)
  if (is.null(crs) && x %in% movebank_names$x) crs <- 4326
  clock <- track_times(data[[track_column_name(data, time, "time")]], time, rows)
  errs <- fix_errors(data, error, uere, rows)
  group <- if (is.null(id)) rep("", nrow(data)) else animal_labels(data, id, rows)
  if (is.null(id) && nrow(data) < 2L) {
    stop_arg("data", "must have at least two fixes, not ", nrow(data))
  }

  order <- time_order(clock$secs, group)
  moved <- sum(order != seq_along(order))
  if (moved) {
    message_lormet(sprintf("Sorted the fixes into time order%s: %d of %d moved",
                           if (is.null(id)) "" else " within each animal", moved, length(order)))
  }
  fixes <- data.frame(time = clock$secs[order], x = xs[order], y = ys[order], error = errs[order])
  fixes$id <- group[order]

  mapped <- fixes_in_map_units(fixes$x, fixes$y, fixes$id, if (is.null(units)) crs else NA,
                               project_to)
  if (!is.null(units)) mapped$crs <- local_units_crs(units)
  fixes$x <- mapped$x
  fixes$y <- mapped$y
  # the row of `data` of each fix, for messages about single fixes
  fixes$row <- rows[order]
  fixes <- repeated_fixes(fixes, rows[order], duplicates, clock, named = !is.null(id))
  if (is.null(id) && nrow(fixes) < 2L) {
    stop_arg("data", "must have at least two fixes at different times, not ", nrow(fixes))
  }

  if (is.null(id)) fixes$id <- NULL
  fixes <- screen_fixes(fixes, max_speed, mapped$crs, function(secs) {
    if (clock$class == "POSIXct") {
      format(as.POSIXct(secs, origin = "1970-01-01", tz = clock$tz %||% ""))
    } else {
      format(secs, trim = TRUE)
    }
  })
  if (!is.null(id) && is.factor(data[[id]])) {
    fixes$id <- factor(fixes$id, levels = levels(droplevels(data[[id]])))
  }
  attr(fixes, "time_class") <- clock$class
  attr(fixes, "tz") <- clock$tz
  attr(fixes, "crs") <- mapped$crs
  attr(fixes, "uere") <- uere
  class(fixes) <- c("bb_fixes", "data.frame")
  fixes
}

check_outliers_choice <- function(outliers) {
  if (!is.character(outliers) || length(outliers) != 1L || !outliers %in% c("drop", "keep")) {
    stop_arg("outliers", "must be \"drop\" or \"keep\", not ", describe_type(outliers))
  }
  outliers
}

# `units` of coordinates without a system (local_units_crs() in spatial.R).
check_units <- function(units, crs, project_to) {
  if (is.null(units)) return(NULL)
  if (!is.character(units) || length(units) != 1L || !units %in% names(local_length_units)) {
    stop_arg("units", "must be \"m\", \"km\" or \"ft\", not ", describe_type(units))
  }
  if (!is.null(crs) && !is_insisted_map_units(crs)) {
    stop_arg("units", "is for coordinates without a coordinate reference system; ",
             "`crs` already gives their unit")
  }
  if (!is.null(project_to)) {
    stop_arg("project_to", "needs `crs`, the system the coordinates are in; ",
             "`units` gives only their unit")
  }
  units
}

check_duplicates_choice <- function(duplicates) {
  choices <- c("refuse", "first", "mean")
  if (!is.character(duplicates) || length(duplicates) != 1L || !duplicates %in% choices) {
    stop_arg("duplicates", "must be \"refuse\", \"first\" or \"mean\", not ",
             describe_type(duplicates))
  }
  duplicates
}

# The animal of each fix, as text. A factor may carry NA as a level, and ""
# names no animal either.
animal_labels <- function(data, id, rows = seq_len(nrow(data))) {
  id_col <- track_column_name(data, id, "id")
  ids <- data[[id_col]]
  if (!is.atomic(ids) || !is.null(dim(ids))) {
    stop_arg("id", "must name a column of animal names or numbers; column '", id_col, "' is ",
             class(ids)[1])
  }
  labels <- as.character(ids)
  unnamed <- which(is.na(labels) | !nzchar(labels))
  if (length(unnamed)) {
    stop_arg("id", sprintf("names column '%s', whose row %d is %s", id_col, rows[unnamed[1]],
                           if (is.na(labels[unnamed[1]])) "missing" else "empty"))
  }
  labels
}

# ---- columns ---------------------------------------------------------------------

track_column_name <- function(data, name, arg) {
  if (!is.character(name) || length(name) != 1L || is.na(name)) {
    stop_arg(arg, "must be the name of a column, not ", describe_type(name))
  }
  if (!name %in% names(data)) {
    stop_arg(arg, "names column '", name, "', which `data` does not have")
  }
  name
}

# `rows` are the rows of `data` as the user gave it, for messages.
track_column <- function(data, name, arg, rows = seq_len(nrow(data))) {
  col <- data[[track_column_name(data, name, arg)]]
  if (!is.numeric(col)) {
    stop_arg(arg, "must name a numeric column; column '", name, "' is ", class(col)[1])
  }
  check_column_values(as.double(col), arg, rows)
}

check_column_values <- function(values, arg, rows = seq_along(values)) {
  bad <- which(!is.finite(values))
  if (length(bad)) {
    what <- if (is.na(values[bad[1]]) && !is.nan(values[bad[1]])) {
      "is missing"
    } else {
      paste("is", values[bad[1]])
    }
    stop_arg(arg, sprintf("must be finite; row %d %s", rows[bad[1]], what))
  }
  values
}

# The rows of `data` that have a location. Exports such as Movebank's keep a
# row for each fix the tag attempted, with both coordinates empty where it
# failed: those rows say only that the animal was somewhere, so they are
# dropped, with a message (class lormet_message_failed_fixes, their rows in
# `rows`). A row with one coordinate missing is left for
# track_column() to refuse: that is a broken row, not a failed fix.
located_rows <- function(data, x, y) {
  absent <- function(name, arg) {
    values <- data[[track_column_name(data, name, arg)]]
    if (!is.atomic(values) || !is.null(dim(values))) return(rep(FALSE, nrow(data)))
    empty <- is.na(values) & !is.nan(values)
    if (is.character(values)) empty <- empty | !nzchar(trimws(values))
    empty
  }
  failed <- which(absent(x, "x") & absent(y, "y"))
  if (length(failed)) {
    n <- length(failed)
    shown <- paste(utils::head(failed, 5L), collapse = ", ")
    message_lormet(sprintf(paste("Dropped %d fix%s without a location (failed fix%s,",
                                 "both coordinates missing): row%s %s%s"),
                           n, if (n == 1) "" else "es", if (n == 1) "" else "es",
                           if (n == 1) "" else "s", shown, if (n > 5L) ", ..." else ""),
                   "lormet_message_failed_fixes", rows = failed)
  }
  setdiff(seq_len(nrow(data)), failed)
}

# ---- times ---------------------------------------------------------------------

# Seconds since 1970-01-01 UTC of a time column, and how to show them again.
track_times <- function(raw, column, rows = seq_along(raw)) {
  if (is.factor(raw)) raw <- as.character(raw)
  clock <- if (inherits(raw, "POSIXct")) {
    list(secs = as.double(raw), class = "POSIXct", tz = attr(raw, "tzone"))
  } else if (is.numeric(raw)) {
    list(secs = as.double(raw), class = "numeric", tz = NULL)
  } else if (is.character(raw)) {
    list(secs = parse_iso8601(raw, rows), class = "POSIXct", tz = "UTC")
  } else {
    stop_arg("time", "must name a column of numeric seconds, POSIXct times or ISO 8601 text; ",
             "column '", column, "' is ", class(raw)[1])
  }
  check_column_values(clock$secs, "time", rows)
  clock
}

# The permutation that puts the fixes of each animal in time order while each
# animal keeps the rows it had; fixes at one time keep their order.
time_order <- function(secs, group) {
  order <- seq_along(secs)
  for (rows in split(order, group)) order[rows] <- rows[order(secs[rows], rows)]
  order
}

# ---- repeated fixes -----------------------------------------------------------------

# Drops fixes that repeat another exactly (time, location and error) and
# settles different fixes at one time as `duplicates` says. `row` gives each
# fix's row of `data` for messages.
repeated_fixes <- function(fixes, row, duplicates, clock, named) {
  # a fix can repeat another exactly only at a time that repeats: the rows
  # are compared only there (comparing all rows costs seconds on 10^6)
  exact <- logical(nrow(fixes))
  again <- which(duplicated(fixes$time) | duplicated(fixes$time, fromLast = TRUE))
  if (length(again)) exact[again] <- duplicated(fixes[again, c("id", "time", "x", "y", "error")])
  if (any(exact)) {
    one <- sum(exact) == 1
    message_lormet(sprintf(paste("Dropped %d fix%s that repeat%s another exactly",
                                 "(same time and location)"),
                           sum(exact), if (one) "" else "es", if (one) "s" else ""))
    fixes <- fixes[!exact, , drop = FALSE]
    row <- row[!exact]
  }
  n <- nrow(fixes)
  starts <- c(TRUE, fixes$id[-1] != fixes$id[-n] | fixes$time[-1] != fixes$time[-n])
  if (all(starts)) return(fixes)
  run <- cumsum(starts)
  if (duplicates == "refuse") {
    second <- which(!starts)[1]
    first <- which(run == run[second])[1]
    when <- if (clock$class == "POSIXct") {
      format(as.POSIXct(fixes$time[second], origin = "1970-01-01", tz = clock$tz %||% ""))
    } else {
      format(fixes$time[second])
    }
    clash <- lormet_error(sprintf(paste0("`time` has two different fixes at one time (%s): ",
                                         "rows %d and %d of `data`; ",
                                         "give `duplicates = \"first\"` to keep the first of them ",
                                         "or `duplicates = \"mean\"` to average them"),
                                  when, min(row[first], row[second]), max(row[first], row[second])),
                          "lormet_error_argument", arg = "time")
    stop(if (named) with_animal(clash, sprintf("animal '%s'", fixes$id[second])) else clash)
  }
  shared <- sum(tabulate(run) > 1L)
  if (duplicates == "first") {
    message_lormet(sprintf(paste("Kept the first of the fixes at each of %d repeated time%s",
                                 "(`duplicates = \"first\"`), dropping %d"),
                           shared, if (shared == 1) "" else "s", sum(!starts)))
  } else {
    message_lormet(sprintf(paste("Averaged the fixes at each of %d repeated time%s",
                                 "(`duplicates = \"mean\"`)"),
                           shared, if (shared == 1) "" else "s"))
    for (column in c("x", "y", "error")) fixes[[column]] <- stats::ave(fixes[[column]], run)
  }
  fixes[starts, , drop = FALSE]
}

# ---- location errors ---------------------------------------------------------------

# Location errors enter the bridges squared, as variances: an error whose
# square overflows would make every variance it touches infinite. `rows`
# says whether the errors come from a column (messages then give the row):
# TRUE, FALSE, or the row of `data` of each error.
check_error_values <- function(errs, rows = TRUE, arg = "error") {
  which_is <- function(i) {
    if (isFALSE(rows)) "not " else sprintf("row %d is ", if (isTRUE(rows)) i else rows[i])
  }
  bad <- which(errs < 0)
  if (length(bad)) stop_arg(arg, "must be non-negative; ", which_is(bad[1]), format(errs[bad[1]]))
  bad <- which(!is.finite(errs^2))
  if (length(bad)) {
    stop_arg(arg, "must be small enough to square (below 1e154 map units); ", which_is(bad[1]),
             format(errs[bad[1]]))
  }
  invisible(errs)
}

# The location error of each fix: none, one number, a column, or with `uere`
# a column of HDOP (or another dilution of precision) times the UERE.
# `error = "hdop"` finds the HDOP column under Movebank's names too.
fix_errors <- function(data, error, uere, rows = seq_len(nrow(data))) {
  if (identical(error, "hdop") && !"hdop" %in% names(data)) {
    error <- hdop_column(data) %||%
      stop_arg("error", "is \"hdop\", but `data` has no HDOP column: looked for ",
               paste0("'", movebank_names$hdop, "'", collapse = ", "),
               " in any case; give `error` the name of the column")
  }
  if (!is.null(uere) && !is.character(error)) {
    stop_arg("uere", "multiplies a column of HDOP: give it with `error = \"hdop\"` ",
             "or the name of that column")
  }
  if (is.null(error)) {
    # An error of 0 is an assumption: said once per call, with the ways to
    # give one (the coati's diffusion doubles without its error).
    hdop <- hdop_column(data)
    message_lormet(paste0("No location error given: every fix is taken as exact (error 0), ",
                          "which inflates the diffusion when the error is not small against ",
                          "the steps. ",
                          if (!is.null(hdop)) {
                            sprintf("`data` has HDOP in column '%s', left unused. ", hdop)
                          },
                          "Give `error` a number (a standard deviation in map units), the name ",
                          "of a column, or `error = \"hdop\"` with the UERE of the tags ",
                          "(`uere`, see bb_uere()) for HDOP x UERE"),
                   "lormet_message_no_error", hdop = hdop)
    return(rep(0, nrow(data)))
  }
  if (!is.character(error)) {
    return(check_error_values(rep(check_number(error, "error", min = 0), nrow(data)), rows = FALSE))
  }
  values <- track_column(data, error, "error", rows)
  if (is.null(uere) && tolower(error) %in% movebank_names$hdop) {
    stop_arg("uere", "is needed to turn HDOP (column '", error, "') into location errors: ",
             "the error of a fix is UERE x HDOP; estimate the UERE with bb_uere() or take ",
             "the tag maker's")
  }
  if (!is.null(uere)) {
    warn_if_implausible_dop(values, error, rows, uere)
    values <- values * uere
  }
  check_error_values(values, rows)
}

# A dilution of precision above 50 is not one a fix with a usable position
# reports (receivers give 1 to about 20 for poor geometry): such values are
# usually another quantity in the column, or a fault, and times the UERE they
# make errors of kilometres. eobs' accuracy estimate is not a DOP and is not
# judged by this scale.
implausible_dop <- 50

warn_if_implausible_dop <- function(values, column, rows, uere) {
  if (tolower(column) %in% movebank_names$hdop[5:6]) return(invisible())
  high <- which(values > implausible_dop)
  if (!length(high)) return(invisible())
  n <- length(high)
  warn_lormet(sprintf(paste("column '%s' holds %d value%s above %d (up to %s), implausible for an",
                            "HDOP: row%s %s%s of `data`; times the UERE they give errors of up to",
                            "%s map units. Check the column, or leave those fixes out"),
                      column, n, if (n == 1) "" else "s", implausible_dop,
                      format_number(max(values[high])),
                      if (n == 1) "" else "s", paste(utils::head(rows[high], 5L), collapse = ", "),
                      if (n > 5L) ", ..." else "", format_number(max(values[high]) * uere)),
              "lormet_warning_implausible_hdop", column = column, rows = rows[high])
}

# ---- settings kept on the tracks -----------------------------------------------

# Settings given once to bb_track() and kept on each track: `max_gap` and the
# UERE the errors were made with.
with_track_settings <- function(tracks, max_gap, uere) {
  set <- function(track) {
    attr(track, "max_gap") <- max_gap
    attr(track, "uere") <- uere
    track
  }
  if (inherits(tracks, "bb_track_list")) new_bb_track_list(lapply(tracks, set)) else set(tracks)
}
