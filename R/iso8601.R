# ISO 8601 times of a text column, for track_times() (track-input.R): a fast
# path by character position for the fixed layout exports write, and a
# general reader by regular expression that gives the same doubles and
# names the first row it refuses.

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
                               "(?::[0-9]{2}(?:[.,][0-9]*)?)?",
                               "(?<zone>Z|[+-][0-9]{2}(?::?[0-9]{2})?)?)?$")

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
    zone_at <- zone_at %||%
      attr(regexpr(iso8601_fixed_layout, text, perl = TRUE), "capture.start")[, "zone"]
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
      zone_minutes[rows_of(zoned[long])] <-
        as.double(substring(zone[long], width[zoned[long]] - 1L))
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
  days <- as.double(era * 146097L + of_era * 365L + of_era %/% 4L - of_era %/% 100L + of_year -
                      719468L)
  secs <- days * 86400 + hours * 3600 + minutes * 60 + seconds - offset
  secs[!valid] <- NA_real_
  secs
}

# A function of the whole number in characters `from` to `to` of each text
# of digits there. Texts of one width (most exports write every time alike)
# are read at once as a matrix of their character codes, one column per
# text (writeBin() ends each with a nul); others through substr().
digit_fields <- function(text, n = nchar(text)) {
  if (length(text) < 2L || any(n != n[1])) {
    return(function(from, to) as.integer(substr(text, from, to)))
  }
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
                                   "\"2024-05-01T14:30:00+02:00\"; row %d is \"%s\""),
                             rows[bad[1]], text[bad[1]]))
  }
  secs <- days * 86400 + hours * 3600 + minutes * 60 + seconds - offset
  secs[missing] <- NA_real_
  secs
}
