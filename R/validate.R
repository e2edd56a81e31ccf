# Argument checks shared by the user-facing functions. Each stops with a
# message that names the argument and says what is wrong with it.

describe_value <- function(x) {
  if (is.na(x) && !is.nan(x)) "NA" else format(x)
}

# A single number; `min`/`max` bound it, `min_open` makes the lower bound strict.
check_number <- function(x, arg, min = -Inf, max = Inf, min_open = FALSE, finite = TRUE) {
  if (!is.numeric(x) || length(x) != 1L) {
    stop_arg(arg, "must be a single number, not ", describe_type(x))
  }
  if (is.na(x)) stop_arg(arg, "must be a number, not ", describe_value(x))
  if (finite && !is.finite(x)) stop_arg(arg, "must be finite, not ", describe_value(x))
  if (min_open && !(x > min)) {
    stop_arg(arg, if (min == 0) "must be positive" else paste("must be greater than", min),
             ", not ", describe_value(x))
  }
  if (!min_open && x < min) {
    stop_arg(arg, if (min == 0) "must be non-negative" else paste("must be at least", min),
             ", not ", describe_value(x))
  }
  if (x > max) stop_arg(arg, "must be at most ", max, ", not ", describe_value(x))
  as.double(x)
}

# A numeric vector of finite values, at least `min_length` long.
check_numeric_vector <- function(x, arg, min_length = 1L, finite = TRUE) {
  if (!is.numeric(x) || !is.null(dim(x))) {
    stop_arg(arg, "must be a numeric vector, not ", describe_type(x))
  }
  if (length(x) < min_length) {
    stop_arg(arg, "must have at least ", min_length, " element", if (min_length != 1) "s",
             ", not ", length(x))
  }
  bad <- if (finite) which(!is.finite(x)) else which(is.na(x))
  if (length(bad)) {
    stop_arg(arg, "must be ", if (finite) "finite" else "free of missing values",
             "; element ", bad[1], " is ", describe_value(x[bad[1]]))
  }
  as.double(x)
}

check_flag <- function(x, arg) {
  if (!is.logical(x) || length(x) != 1L || is.na(x)) {
    stop_arg(arg, "must be TRUE or FALSE, not ", describe_type(x))
  }
  x
}

describe_type <- function(x) {
  if (is.null(x)) return("NULL")
  if (is.function(x)) return("a function")
  if (is.data.frame(x)) return("a data frame")
  type <- if (is.numeric(x)) "numeric" else class(x)[1]
  if (length(x) == 1L && is.atomic(x)) paste0(type, " ", describe_value(x))
  else paste0("a ", type, " of length ", length(x))
}

# Values of a vector that must increase strictly, with the first offending row.
check_increasing <- function(x, arg, rows = seq_along(x)) {
  d <- which(!(diff(x) > 0))
  if (length(d)) {
    i <- d[1]
    relation <- if (x[i + 1] == x[i]) "repeats" else "is earlier than"
    stop_arg(arg, sprintf("must be strictly increasing; row %d %s row %d",
                          rows[i + 1], relation, rows[i]))
  }
  invisible(x)
}

# An odd whole number of at least `min`, as an integer (the window and margin
# of the windowed estimate, which centre a fix).
check_odd_count <- function(x, arg, min) {
  x <- check_number(x, arg, min = min)
  if (x != round(x) || x %% 2 != 1) {
    stop_arg(arg, "must be an odd whole number, not ", describe_value(x))
  }
  as.integer(x)
}
