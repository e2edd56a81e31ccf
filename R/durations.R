# Durations as a user writes them (seconds, a difftime, or text such as
# "2 days"), and the check of `max_gap`, the longest interval bridged.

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
  if (length(text) != 1L || is.na(text)) {
    stop_arg(arg, "must be one duration, not ", describe_type(text))
  }
  pattern <- "^\\s*([0-9]*[.]?[0-9]+(?:[eE][+-]?[0-9]+)?)\\s*([A-Za-z]*)\\s*$"
  parts <- regmatches(text, regexec(pattern, text))[[1]]
  unit <- if (length(parts) == 3L) {
    if (nzchar(parts[3])) duration_text_units[tolower(parts[3])] else 1
  }
  if (!length(unit) || is.na(unit)) {
    stop_arg(arg, sprintf(paste("must be seconds, a difftime, or a number and a unit such as",
                                "\"2 days\" (s, min, h, day or week); \"%s\" is none of them"),
                          text))
  }
  as.double(parts[2]) * unname(unit)
}
