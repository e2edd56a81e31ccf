# Conditions of the package: every error and warning it raises has a class,
# so that callers can catch or silence one kind without matching its text.
#
#   lormet_error                 any error raised here
#     lormet_error_argument        an argument is wrong (field `arg`)
#     lormet_error_package         an optional package is missing
#     lormet_error_memory          a call would need more memory than the limit
#     lormet_error_grids           distributions to compare lie on different grids
#     lormet_error_masked_integrate  a masked integrate() returned no integral
#     lormet_error_shifts          fewer shifts than asked fit an encounter test
#   lormet_warning               any warning raised here
#     lormet_warning_outside_grid  probability lies beyond a grid
#     lormet_warning_edge          a best candidate on the edge of the search, or
#                                  areas at the ends of an interval it limits
#     lormet_warning_no_cells      a raster that no state reaches
#     lormet_warning_masked_integrate  R's integrate() is masked
#     lormet_warning_long_gaps     long intervals bridged without `max_gap`
#     lormet_warning_coarse_cells  areas that depend on the cell size
#     lormet_warning_short_track   a track or piece shorter than one window
#     lormet_warning_large_errors  location errors far beyond the track's steps
#     lormet_warning_implausible_hdop  HDOP values above 50
#     lormet_warning_tag_moved     a calibration track whose tag moved
#     lormet_warning_periods_outside  break times of `periods` that all miss the track
#     lormet_warning_short_test    an encounter test over few decorrelation times
#     lormet_warning_no_test       a pair of a network too short for its test
#   lormet_message               any message raised here (projections,
#                                reordered or dropped fixes, unused HDOP)
#     lormet_message_long_run      the estimated time of a long call
#     lormet_message_no_pairs      an encounter network of animals never
#                                  tracked at the same time
#     lormet_message_marked_outliers  fixes Movebank marks as outliers, left out
#     lormet_message_speed_outliers   fixes dropped by bb_track(max_speed =)
#     lormet_message_no_error         a track built without location error
#
# Conditions about one animal of several carry its label in the field
# `animal`, and the message starts with it.

lormet_error <- function(message, class = NULL, ..., call = NULL) {
  structure(class = c(class, "lormet_error", "error", "condition"),
            list(message = message, call = call, ...))
}

lormet_warning <- function(message, class = NULL, ..., call = NULL) {
  structure(class = c(class, "lormet_warning", "warning", "condition"),
            list(message = message, call = call, ...))
}

lormet_message <- function(message, class = NULL, ..., call = NULL) {
  structure(class = c(class, "lormet_message", "message", "condition"),
            list(message = paste0(message, "\n"), call = call, ...))
}

stop_lormet <- function(message, class = NULL, ...) {
  stop(lormet_error(message, class, ...))
}

warn_lormet <- function(message, class = NULL, ...) {
  warning(lormet_warning(message, class, ...))
}

message_lormet <- function(message, class = NULL, ...) {
  message(lormet_message(message, class, ...))
}

# The error about one argument: "`arg` <what is wrong>".
stop_arg <- function(arg, ...) {
  stop_lormet(sprintf("`%s` %s", arg, paste0(...)), "lormet_error_argument", arg = arg)
}

# The same condition, its class and fields kept, with the animal it is about
# named first in its message. A condition of the user's own code keeps its
# class too, whether it came from one track or from a list of them.
with_animal <- function(condition, label) {
  condition$message <- paste0(label, ": ", conditionMessage(condition))
  condition$animal <- label
  condition$call <- NULL
  condition
}
