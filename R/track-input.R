# Fixes as exports give them, made ready for bb_track(): Movebank's column
# names, times as numbers, POSIXct or ISO 8601 text, rows in time order within
# each animal, repeated fixes, location errors from HDOP, and coordinates in
# map units (geographic.R). The result is a data frame of class "bb_fixes"
# with columns time (seconds), x, y, error and, for several animals, id,
# checked and in time order within each animal, which bb_track() turns into
# tracks; its attributes say how to show the times and the system of x and y.

# Movebank's column names, as in its CSV files and in the dotted form
# read.csv() makes of them. Its coordinates are WGS 84 longitude/latitude.
movebank_names <- list(
  x = c("location-long", "location.long"),
  y = c("location-lat", "location.lat"),
  time = "timestamp",
  id = c("individual-local-identifier", "individual.local.identifier"),
  # compared in lower case: exports write HDOP, hdop or GPS_HDOP alike
  hdop = c("hdop", "gps:hdop", "gps.hdop", "gps_hdop", "eobs:horizontal-accuracy-estimate",
           "eobs.horizontal.accuracy.estimate")
)

# Movebank's marks of fixes that are not to be used: `visible` false, or one
# of the outlier marks true (hyphenated as in its CSV files, dotted as
# read.csv() makes them), their names compared in lower case.
movebank_outlier_marks <- list(
  visible = "visible",
  "manually-marked-outlier" = c("manually-marked-outlier", "manually.marked.outlier"),
  "algorithm-marked-outlier" = c("algorithm-marked-outlier", "algorithm.marked.outlier"),
  "import-marked-outlier" = c("import-marked-outlier", "import.marked.outlier")
)

# The HDOP column of `data`: the first of Movebank's and the common spellings
# it has, whatever their case; NULL when it has none.
hdop_column <- function(data) {
  lower <- tolower(names(data))
  for (candidate in movebank_names$hdop) {
    found <- which(lower == candidate)
    if (length(found)) return(names(data)[found[1]])
  }
  NULL
}

# The column a default name stands for: the name itself when `data` has it,
# otherwise Movebank's name for it.
movebank_column <- function(data, name, default, role) {
  if (!identical(name, default) || default %in% names(data)) return(name)
  found <- intersect(movebank_names[[role]], names(data))
  if (length(found)) found[1] else name
}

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
  if (is.null(id) && nrow(data) < 2L) stop_arg("data", "must have at least two fixes, not ", nrow(data))

  order <- time_order(clock$secs, group)
  moved <- sum(order != seq_along(order))
  if (moved) message_lormet(sprintf("Sorted the fixes into time order%s: %d of %d moved",
                                    if (is.null(id)) "" else " within each animal", moved, length(order)))
  fixes <- data.frame(time = clock$secs[order], x = xs[order], y = ys[order], error = errs[order])
  fixes$id <- group[order]

  mapped <- fixes_in_map_units(fixes$x, fixes$y, fixes$id, if (is.null(units)) crs else NA, project_to)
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
    if (clock$class == "POSIXct") format(as.POSIXct(secs, origin = "1970-01-01", tz = clock$tz %||% "")) else format(secs, trim = TRUE)
  })
  if (!is.null(id) && is.factor(data[[id]])) fixes$id <- factor(fixes$id, levels = levels(droplevels(data[[id]])))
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
    stop_arg("units", "is for coordinates without a coordinate reference system; `crs` already gives their unit")
  }
  if (!is.null(project_to)) {
    stop_arg("project_to", "needs `crs`, the system the coordinates are in; `units` gives only their unit")
  }
  units
}

check_duplicates_choice <- function(duplicates) {
  choices <- c("refuse", "first", "mean")
  if (!is.character(duplicates) || length(duplicates) != 1L || !duplicates %in% choices) {
    stop_arg("duplicates", "must be \"refuse\", \"first\" or \"mean\", not ", describe_type(duplicates))
  }
  duplicates
}

# The animal of each fix, as text. A factor may carry NA as a level, and ""
# names no animal either.
animal_labels <- function(data, id, rows = seq_len(nrow(data))) {
  id_col <- track_column_name(data, id, "id")
  ids <- data[[id_col]]
  if (!is.atomic(ids) || !is.null(dim(ids))) {
    stop_arg("id", "must name a column of animal names or numbers; column '", id_col, "' is ", class(ids)[1])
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
    what <- if (is.na(values[bad[1]]) && !is.nan(values[bad[1]])) "is missing" else paste("is", values[bad[1]])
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
    message_lormet(sprintf("Dropped %d fix%s without a location (failed fix%s, both coordinates missing): row%s %s%s",
                           n, if (n == 1) "" else "es", if (n == 1) "" else "es", if (n == 1) "" else "s",
                           shown, if (n > 5L) ", ..." else ""),
                   "lormet_message_failed_fixes", rows = failed)
  }
  setdiff(seq_len(nrow(data)), failed)
}

# The rows of `rows` that Movebank does not mark as outliers. A mark is true
# or false (logical, or text such as "true" and "false"); an empty or missing
# mark is no mark, and `visible` missing is visible. The rows left out are
# counted in a message of class lormet_message_marked_outliers, with their
# rows of `data` in `rows` and the count of each mark in `marks`.
unmarked_rows <- function(data, rows) {
  marked <- rep(FALSE, length(rows))
  counts <- integer()
  for (mark in names(movebank_outlier_marks)) {
    # in any case, as the HDOP column is found (`Visible`, `VISIBLE`)
    column <- names(data)[tolower(names(data)) %in% movebank_outlier_marks[[mark]]]
    if (!length(column)) next
    flag <- mark_values(data[[column[1]]][rows], column[1], rows)
    hit <- if (mark == "visible") !flag else flag
    hit[is.na(hit)] <- FALSE
    if (any(hit)) counts[[sprintf("%s %s", column[1], if (mark == "visible") "false" else "true")]] <- sum(hit)
    marked <- marked | hit
  }
  if (!any(marked)) return(rows)
  n <- sum(marked)
  shown <- paste(utils::head(rows[marked], 5L), collapse = ", ")
  message_lormet(sprintf(paste("Left out %d fix%s that Movebank marks as outlier%s (%s): row%s %s%s;",
                               "give `outliers = \"keep\"` to keep them"),
                         n, if (n == 1) "" else "es", if (n == 1) "" else "s",
                         paste(sprintf("%s: %d", names(counts), counts), collapse = ", "),
                         if (n == 1) "" else "s", shown, if (n > 5L) ", ..." else ""),
                 "lormet_message_marked_outliers", rows = rows[marked], marks = counts)
  rows[!marked]
}

# A column of true/false marks as logical, NA where it is empty.
mark_values <- function(values, column, rows) {
  if (is.factor(values)) values <- as.character(values)
  if (is.logical(values)) return(values)
  if (is.numeric(values) && all(is.na(values) | values %in% c(0, 1))) return(as.logical(values))
  if (is.character(values)) {
    text <- tolower(trimws(values))
    out <- rep(NA, length(text))
    out[text %in% c("true", "t", "1", "yes")] <- TRUE
    out[text %in% c("false", "f", "0", "no")] <- FALSE
    bad <- which(is.na(out) & !is.na(text) & nzchar(text))
    if (!length(bad)) return(out)
    stop_arg("data", sprintf("column '%s' must hold true or false; row %d is \"%s\" (give `outliers = \"keep\"` to ignore the column)",
                             column, rows[bad[1]], values[bad[1]]))
  }
  stop_arg("data", sprintf("column '%s' must hold true or false, not %s (give `outliers = \"keep\"` to ignore the column)",
                           column, describe_type(values)))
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
    stop_arg("time", "must name a column of numeric seconds, POSIXct times or ISO 8601 text; column '",
             column, "' is ", class(raw)[1])
  }
  check_column_values(clock$secs, "time", rows)
  clock
}

# ISO 8601 date-times as seconds since 1970-01-01 UTC: a date, a "T" or a
# space, hours and minutes, optional seconds with a fraction, and an optional
# offset (Z, +02, +0200 or +02:00); without an offset the time is UTC. Empty
# text and NA give NA; any other text that is not such a time stops, naming
# its row. Times in the fixed layout of exports (no spaces around them) take
# the fast path, iso8601_fixed(); the rest, and any the fast path cannot
# vouch for, take iso8601_general(), which gives the same seconds and the
# message about the first row it refuses.
parse_iso8601 <- function(text, rows = seq_along(text)) {
  secs <- rep(NA_real_, length(text))
  layout <- regexpr(iso8601_fixed_layout, text, perl = TRUE)
  fixed <- which(layout > 0L)
  if (length(fixed)) {
    zone_at <- attr(layout, "capture.start")[, "zone"]
    secs[fixed] <- if (length(fixed) == length(text)) iso8601_fixed(text, zone_at)
                   else iso8601_fixed(text[fixed], zone_at[fixed])
  }
  # (only text outside the layout may be blank)
  other <- which(is.na(secs))
  rest <- other[!(is.na(text[other]) | !nzchar(trimws(text[other])))]
  if (length(rest)) secs[rest] <- iso8601_general(text[rest], rows[rest])
  secs
}

# The layout of the fast path: a date alone, or a date, T or space, hours
# and minutes, optional seconds and fraction, optional offset, nothing else.
iso8601_fixed_layout <- paste0("^[0-9]{4}-[0-9]{2}-[0-9]{2}(?:[T ][0-9]{2}:[0-9]{2}",
                               "(?::[0-9]{2}(?:[.,][0-9]*)?)?(?<zone>Z|[+-][0-9]{2}(?::?[0-9]{2})?)?)?$")

# Seconds of times in iso8601_fixed_layout, read by position: the fields
# through digit_fields(), the offset where the layout's `zone` starts
# (`zone_at`, as regexpr() gives it, found when not given), the day from
# the calendar date by arithmetic (days from 1970-01-01 in the proleptic
# Gregorian calendar, as as.Date() counts them), the seconds and their
# fraction through as.double() and the sum in the order of
# iso8601_general(), so that each time has the same double. NA where a
# field is out of range (such as 2023-02-29), for the general path to
# refuse.
iso8601_fixed <- function(text, zone_at = NULL) {
  n <- nchar(text)
  field <- digit_fields(text, n)
  year <- field(1L, 4L)
  month <- field(6L, 7L)
  day <- field(9L, 10L)
  hours <- minutes <- integer(length(text))
  seconds <- numeric(length(text))
  offset <- 0
  timed <- which(n > 10L)
  # (where every row holds a time, as in most exports, the rows' vectors are
  # used whole rather than through their indices)
  every <- length(timed) == length(text)
  rows_of <- function(i) if (every) i else timed[i]
  if (length(timed)) {
    if (every) {
      hours <- field(12L, 13L)
      minutes <- field(15L, 16L)
    } else {
      text <- text[timed]
      n <- n[timed]
      zone_at <- zone_at[timed]
      field <- digit_fields(text, n)
      hours[timed] <- field(12L, 13L)
      minutes[timed] <- field(15L, 16L)
    }
    # The offset ends the text, after the minutes: a final Z, or a sign and
    # its hours and minutes, where the layout's `zone` starts (0 without one).
    zone_at <- zone_at %||% attr(regexpr(iso8601_fixed_layout, text, perl = TRUE), "capture.start")[, "zone"]
    width <- as.integer(n - zone_at + 1L)
    width[zone_at <= 0L] <- 0L
    zoned <- which(width >= 3L)
    if (length(zoned)) {
      sign <- rep(1, length(year))
      zone_hours <- zone_minutes <- numeric(length(year))
      zone <- substring(text[zoned], n[zoned] - width[zoned] + 1L)
      sign[rows_of(zoned)] <- ifelse(substr(zone, 1L, 1L) == "-", -1, 1)
      zone_hours[rows_of(zoned)] <- as.double(substr(zone, 2L, 3L))
      long <- width[zoned] >= 5L
      zone_minutes[rows_of(zoned[long])] <- as.double(substring(zone[long], width[zoned[long]] - 1L))
      offset <- sign * (3600 * zone_hours + 60 * zone_minutes)
    }
    # ":SS" and a fraction between the minutes and the offset
    clocked <- which(n - width > 17L)
    if (length(clocked)) {
      clock <- if (length(clocked) == length(text)) substr(text, 18L, n - width)
               else substr(text[clocked], 18L, n[clocked] - width[clocked])
      comma <- grepl(",", clock, fixed = TRUE)
      if (any(comma)) clock[comma] <- sub(",", ".", clock[comma], fixed = TRUE)
      seconds[rows_of(clocked)] <- as.double(clock)
    }
  }

  leap <- (year %% 4L == 0L & year %% 100L != 0L) | year %% 400L == 0L
  month_days <- c(31L, 28L, 31L, 30L, 31L, 30L, 31L, 31L, 30L, 31L, 30L, 31L)
  valid <- month >= 1L & month <= 12L & day >= 1L &
    day <= month_days[pmin(pmax(month, 1L), 12L)] + (leap & month == 2L) &
    hours < 24L & minutes < 60L & seconds < 60
  # days from civil: years from March, so that the leap day ends a year
  y <- year - (month <= 2L)
  era <- y %/% 400L
  of_era <- y - era * 400L
  of_year <- (153L * (month + 9L - 12L * (month > 2L)) + 2L) %/% 5L + day - 1L
  days <- as.double(era * 146097L + of_era * 365L + of_era %/% 4L - of_era %/% 100L + of_year - 719468L)
  secs <- days * 86400 + hours * 3600 + minutes * 60 + seconds - offset
  secs[!valid] <- NA_real_
  secs
}

# A function of the whole number in characters `from` to `to` of each text
# of digits there. Texts of one width (most exports write every time alike)
# are read at once as a matrix of their character codes, one column per
# text (writeBin() ends each with a nul); others through substr().
digit_fields <- function(text, n = nchar(text)) {
  if (length(text) < 2L || any(n != n[1])) return(function(from, to) as.integer(substr(text, from, to)))
  codes <- writeBin(text, raw())
  dim(codes) <- c(n[1] + 1L, length(text))
  digit <- function(at) as.integer(codes[at, ]) - 48L
  function(from, to) {
    value <- digit(from)
    for (at in seq_len(to - from) + from) value <- 10L * value + digit(at)
    value
  }
}

# Any ISO 8601 time this function accepts, with spaces around it allowed;
# text that is not one stops, naming its row.
iso8601_general <- function(text, rows = seq_along(text)) {
  missing <- is.na(text) | !nzchar(trimws(text))
  pattern <- paste0("^\\s*([0-9]{4}-[0-9]{2}-[0-9]{2})(?:[T ]([0-9]{2}):([0-9]{2})",
                    "(?::([0-9]{2}(?:[.,][0-9]*)?))?)?\\s*(Z|[+-][0-9]{2}(?::?[0-9]{2})?)?\\s*$")
  parts <- regmatches(text, regexec(pattern, text, perl = TRUE))
  matched <- lengths(parts) == 6L
  fields <- matrix("", length(text), 6L)
  if (any(matched)) fields[matched, ] <- do.call(rbind, parts[matched])
  field <- function(k) fields[, k]
  number <- function(k, empty = 0) {
    s <- sub(",", ".", field(k), fixed = TRUE)
    ifelse(nzchar(s), suppressWarnings(as.double(s)), empty)
  }
  days <- as.double(as.Date(ifelse(matched, field(2), NA_character_), format = "%Y-%m-%d"))
  hours <- number(3)
  minutes <- number(4)
  seconds <- number(5)
  zone <- field(6)
  sign <- ifelse(substr(zone, 1, 1) == "-", -1, 1)
  digits <- gsub("[^0-9]", "", zone)
  offset <- sign * (3600 * ifelse(nzchar(digits), as.double(substr(digits, 1, 2)), 0) +
                      60 * ifelse(nchar(digits) == 4L, as.double(substr(digits, 3, 4)), 0))
  valid <- matched & !is.na(days) & hours < 24 & minutes < 60 & seconds < 60
  bad <- which(!missing & !valid)
  if (length(bad)) {
    stop_arg("time", sprintf(paste("must hold ISO 8601 times such as \"2024-05-01 14:30:00\" or",
                                   "\"2024-05-01T14:30:00+02:00\"; row %d is \"%s\""), rows[bad[1]], text[bad[1]]))
  }
  secs <- days * 86400 + hours * 3600 + minutes * 60 + seconds - offset
  secs[missing] <- NA_real_
  secs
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
    message_lormet(sprintf("Dropped %d fix%s that repeat%s another exactly (same time and location)",
                           sum(exact), if (sum(exact) == 1) "" else "es", if (sum(exact) == 1) "s" else ""))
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
    when <- if (clock$class == "POSIXct") format(as.POSIXct(fixes$time[second], origin = "1970-01-01", tz = clock$tz %||% ""))
            else format(fixes$time[second])
    clash <- lormet_error(sprintf(paste0("`time` has two different fixes at one time (%s): rows %d and %d of `data`; ",
                                         "give `duplicates = \"first\"` to keep the first of them or ",
                                         "`duplicates = \"mean\"` to average them"),
                                  when, min(row[first], row[second]), max(row[first], row[second])),
                          "lormet_error_argument", arg = "time")
    stop(if (named) with_animal(clash, sprintf("animal '%s'", fixes$id[second])) else clash)
  }
  shared <- sum(tabulate(run) > 1L)
  if (duplicates == "first") {
    message_lormet(sprintf("Kept the first of the fixes at each of %d repeated time%s (`duplicates = \"first\"`), dropping %d",
                           shared, if (shared == 1) "" else "s", sum(!starts)))
  } else {
    message_lormet(sprintf("Averaged the fixes at each of %d repeated time%s (`duplicates = \"mean\"`)",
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
    stop_arg("uere", "multiplies a column of HDOP: give it with `error = \"hdop\"` or the name of that column")
  }
  if (is.null(error)) {
    # An error of 0 is an assumption: said once per call, with the ways to
    # give one (the coati's diffusion doubles without its error).
    hdop <- hdop_column(data)
    message_lormet(paste0("No location error given: every fix is taken as exact (error 0), which inflates the ",
                          "diffusion when the error is not small against the steps. ",
                          if (!is.null(hdop)) sprintf("`data` has HDOP in column '%s', left unused. ", hdop),
                          "Give `error` a number (a standard deviation in map units), the name of a column, or ",
                          "`error = \"hdop\"` with the UERE of the tags (`uere`, see bb_uere()) for HDOP x UERE"),
                   "lormet_message_no_error", hdop = hdop)
    return(rep(0, nrow(data)))
  }
  if (!is.character(error)) {
    return(check_error_values(rep(check_number(error, "error", min = 0), nrow(data)), rows = FALSE))
  }
  values <- track_column(data, error, "error", rows)
  if (is.null(uere) && tolower(error) %in% movebank_names$hdop) {
    stop_arg("uere", "is needed to turn HDOP (column '", error, "') into location errors: the error of a fix ",
             "is UERE x HDOP; estimate the UERE with bb_uere() or take the tag maker's")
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
  warn_lormet(sprintf(paste("column '%s' holds %d value%s above %d (up to %s), implausible for an HDOP: row%s %s%s",
                            "of `data`; times the UERE they give errors of up to %s map units. Check the",
                            "column, or leave those fixes out"),
                      column, n, if (n == 1) "" else "s", implausible_dop, format_number(max(values[high])),
                      if (n == 1) "" else "s", paste(utils::head(rows[high], 5L), collapse = ", "),
                      if (n > 5L) ", ..." else "", format_number(max(values[high]) * uere)),
              "lormet_warning_implausible_hdop", column = column, rows = rows[high])
}

# ---- gaps ----------------------------------------------------------------------------

# The longest interval over which bridges are to be drawn, in seconds; Inf
# bridges every interval. Seconds, a difftime, or text such as "1 day".
check_max_gap <- function(max_gap) {
  if (is.null(max_gap)) return(NULL)
  if (inherits(max_gap, "difftime")) max_gap <- as.double(max_gap, units = "secs")
  if (is.character(max_gap)) max_gap <- duration_text_seconds(max_gap, "max_gap")
  check_number(max_gap, "max_gap", min = 0, min_open = TRUE, finite = FALSE)
}

# Seconds in a duration written as a number and a unit ("2 days", "90 min",
# "1.5h"; a number alone is seconds), as tools/demo.R takes MAX_GAP.
duration_text_units <- c(s = 1, sec = 1, secs = 1, second = 1, seconds = 1,
                         min = 60, mins = 60, minute = 60, minutes = 60,
                         h = 3600, hour = 3600, hours = 3600, d = 86400, day = 86400, days = 86400,
                         w = 604800, week = 604800, weeks = 604800)

duration_text_seconds <- function(text, arg) {
  if (length(text) != 1L || is.na(text)) stop_arg(arg, "must be one duration, not ", describe_type(text))
  parts <- regmatches(text, regexec("^\\s*([0-9]*[.]?[0-9]+(?:[eE][+-]?[0-9]+)?)\\s*([A-Za-z]*)\\s*$", text))[[1]]
  unit <- if (length(parts) == 3L) {
    if (nzchar(parts[3])) duration_text_units[tolower(parts[3])] else 1
  }
  if (!length(unit) || is.na(unit)) {
    stop_arg(arg, sprintf(paste("must be seconds, a difftime, or a number and a unit such as \"2 days\"",
                                "(s, min, h, day or week); \"%s\" is none of them"), text))
  }
  as.double(parts[2]) * unname(unit)
}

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

# The longest intervals of a track, longest first, as text.
longest_intervals <- function(track, n = 3L) {
  gaps <- diff(track$time)
  if (all(gaps == gaps[1])) return(paste("every interval", format_duration(gaps[1])))
  longest <- utils::head(order(-gaps, seq_along(gaps)), n)
  starts <- as_track_time(track$time[longest], track)
  starts <- if (inherits(starts, "POSIXct")) format(starts) else paste(format(starts, trim = TRUE), "s")
  paste("longest", paste(sprintf("%s from %s", vapply(gaps[longest], format_duration, ""), starts), collapse = "; "))
}
