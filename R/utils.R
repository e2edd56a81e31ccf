# Small helpers for the rest of the package: defaults and formatting.

`%||%` <- function(a, b) if (is.null(a)) b else a

# A duration in seconds in its largest whole unit, to four digits.
format_duration <- function(seconds) {
  units <- c(day = 86400, hour = 3600, minute = 60, second = 1)
  u <- units[which(seconds >= units)[1] %||% 4]
  if (is.na(u)) u <- units[4]
  value <- sprintf("%.4g", seconds / u)
  paste0(value, " ", names(u), if (value != "1") "s")
}

# Seconds as a difftime in the largest unit that the largest of
# `reference` reaches (seconds, minutes, hours or days), to four digits.
as_duration <- function(seconds, reference = seconds) {
  top <- suppressWarnings(max(abs(reference), na.rm = TRUE))
  unit <- if (!is.finite(top) || top < 60) {
    "secs"
  } else if (top < 3600) {
    "mins"
  } else if (top < 86400) {
    "hours"
  } else {
    "days"
  }
  d <- as.difftime(seconds, units = "secs")
  units(d) <- unit
  signif(d, 4)
}

# A probability as a percentage, "under 0.001 %" below that.
format_share <- function(p) {
  if (p < 1e-5) "under 0.001 %" else sprintf("%.3g %%", 100 * p)
}

# Seconds in the time class of a track's original time column.
as_track_time <- function(seconds, track) {
  if (identical(attr(track, "time_class"), "POSIXct")) {
    as.POSIXct(seconds, origin = "1970-01-01", tz = attr(track, "tz") %||% "")
  } else {
    seconds
  }
}

# Areas in map units squared as text: in km^2, ha or m^2 (one unit for all,
# the one that fits the largest) when a map unit is `metres` metres, in
# map units^2 when that is not known (NA).
format_area <- function(area, metres = NA_real_, unit = area_unit(area, metres)) {
  number <- function(v) ifelse(is.na(v), "NA", format_number(v))
  paste(number(area * (if (is.na(metres)) 1 else metres^2) / unit$m2), unit$name)
}

# The unit of format_area() for areas that are shown together: km^2, ha or
# m^2, the one that fits the largest; map units^2 when the map unit's length
# is not known.
area_unit <- function(area, metres = NA_real_) {
  if (is.na(metres)) return(list(m2 = 1, name = "map units^2"))
  top <- suppressWarnings(max(area * metres^2, na.rm = TRUE))
  if (is.finite(top) && top >= 1e6) return(list(m2 = 1e6, name = "km^2"))
  if (is.finite(top) && top >= 1e4) return(list(m2 = 1e4, name = "ha"))
  list(m2 = 1, name = "m^2")
}

# A number to four significant digits, never in scientific notation.
format_number <- function(x, digits = 4) {
  vapply(x, function(v) format(signif(v, digits), scientific = FALSE, trim = TRUE, big.mark = ""),
         "")
}

# Variable `name` of `env`, removed from there, in a box for a function that
# may drop the value when done: the function opens it with taken(), which
# leaves its own variable the only reference. (An argument given the value
# itself would keep it to the end of the call, whatever the function
# removes: the call's promise holds it.)
take <- function(name, env = parent.frame()) {
  box <- new.env(parent = emptyenv())
  assign("value", get(name, envir = env, inherits = FALSE), envir = box)
  rm(list = name, envir = env)
  structure(list(box = box), class = "lormet_taken")
}

# Variable `name` of `env` as a function's value, removed from there: a
# function that ends with a variable returns a value the caller can change
# only by copying it whole (the ended call's frame may still count as a
# reference to it); ending with give("x") leaves the caller the one
# reference.
give <- function(name, env = parent.frame()) {
  value <- get(name, envir = env, inherits = FALSE)
  rm(list = name, envir = env)
  value
}

# The value in a box of take(), emptying it; any other value as it is.
taken <- function(x) {
  if (!inherits(x, "lormet_taken")) return(x)
  value <- get("value", envir = x$box, inherits = FALSE)
  rm("value", envir = x$box)
  value
}

# Splits rows 1..ny into `n` runs of consecutive rows of about equal work,
# `row_work` being an estimate of each row's work (all equal by default):
# the stripes of a raster, and the chunks of a run of jobs. Returns a list
# of integer vectors of rows.
stripe_rows <- function(ny, n, row_work = rep(1, ny)) {
  n <- max(1L, min(as.integer(n), ny))
  if (n == 1L) return(list(seq_len(ny)))
  total <- cumsum(as.double(row_work) + sum(row_work) / (100 * ny))
  cuts <- findInterval(total[ny] * seq_len(n - 1L) / n, total)
  ends <- unique(pmin(ny, pmax(1L, c(cuts, ny))))
  starts <- c(1L, ends[-length(ends)] + 1L)
  keep <- starts <= ends
  Map(seq.int, starts[keep], ends[keep])
}
