# Movebank's exports as bb_track() reads them: its column names (found
# beside the default names, movebank_column()), its HDOP spellings
# (hdop_column()) and its marks of fixes not to be used (unmarked_rows(),
# with `outliers = "drop"`).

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
    if (any(hit)) {
      counts[[sprintf("%s %s", column[1], if (mark == "visible") "false" else "true")]] <- sum(hit)
    }
    marked <- marked | hit
  }
  if (!any(marked)) return(rows)
  n <- sum(marked)
  shown <- paste(utils::head(rows[marked], 5L), collapse = ", ")
  message_lormet(sprintf(paste("Left out %d fix%s that Movebank marks as outlier%s (%s):",
                               "row%s %s%s; give `outliers = \"keep\"` to keep them"),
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
    stop_arg("data", sprintf(paste0("column '%s' must hold true or false; row %d is \"%s\" ",
                                    "(give `outliers = \"keep\"` to ignore the column)"),
                             column, rows[bad[1]], values[bad[1]]))
  }
  stop_arg("data", sprintf(paste0("column '%s' must hold true or false, not %s ",
                                  "(give `outliers = \"keep\"` to ignore the column)"),
                           column, describe_type(values)))
}
