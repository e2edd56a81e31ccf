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
#     lormet_error_crs             arguments in different coordinate reference systems
#     lormet_error_diffusion       a diffusion likelihood that grows without bound
#     lormet_error_disjoint        two tracks never tracked at the same time
#     lormet_error_worker          a future worker stopped before giving its result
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
#     lormet_warning_ci_infinite   a diffusion interval with an infinite upper end
#     lormet_warning_no_encounter  two animals that never come within the distance
#     lormet_warning_no_probability  a distribution that holds no probability
#   lormet_message               any message raised here (projections,
#                                reordered or dropped fixes, unused HDOP)
#     lormet_message_long_run      the estimated time of a long call
#     lormet_message_no_pairs      an encounter network of animals never
#                                  tracked at the same time
#     lormet_message_marked_outliers  fixes Movebank marks as outliers, left out
#     lormet_message_speed_outliers   fixes dropped by bb_track(max_speed =)
#     lormet_message_no_error         a track built without location error
#     lormet_message_no_encounter     an encounter test with no time within the distance
#     lormet_message_failed_fixes     fixes without a location, dropped
#     lormet_message_error_ellipses   telemetry error ellipses taken as circles
#
# Conditions about one animal of several carry its label in the field
# `animal`, and the message starts with it.
#
# Every condition carries the user's call (field `call`): the outermost call
# of an export of lormet on the stack, so that R prints "Error in
# bb_ud(track, time_step = -1) : ..." whichever inner function raised it.
# A condition made where no export is on the stack (a job run by a future
# worker) takes its call when it is raised again in the user's session.

lormet_error <- function(message, class = NULL, ..., call = user_call()) {
  structure(class = c(class, "lormet_error", "error", "condition"),
            list(message = message, call = call, ...))
}

lormet_warning <- function(message, class = NULL, ..., call = user_call()) {
  structure(class = c(class, "lormet_warning", "warning", "condition"),
            list(message = message, call = call, ...))
}

lormet_message <- function(message, class = NULL, ..., call = user_call()) {
  structure(class = c(class, "lormet_message", "message", "condition"),
            list(message = paste0(message, "\n"), call = call, ...))
}

# The call of the export of lormet the user called: the outermost frame
# whose function is an export or a registered method of the package (as
# plot(ud) calls it), NULL when there is none.
user_call <- function() {
  ns <- environment(user_call)
  methods <- getNamespaceInfo(ns, "S3methods")
  # the package's own conditionCall() methods ask for the call, never give it
  methods <- methods[methods[, 1] != "conditionCall", 3]
  names <- c(getNamespaceExports(ns), methods)
  for (i in seq_len(sys.nframe())) {
    fun <- sys.function(i)
    if (!identical(environment(fun), ns)) next
    for (name in names) {
      if (identical(get0(name, envir = ns, inherits = FALSE), fun)) {
        return(called_as(sys.call(i), name))
      }
    }
  }
  NULL
}

# A call as the user wrote it, its head the function's name. Arguments that
# do.call() has put in as values would print as their whole deparsed data,
# so such a call keeps only its name.
called_as <- function(call, name) {
  head <- call[[1]]
  if (!is.name(head) && !(is.call(head) && identical(head[[1]], as.name("::")))) {
    call[[1]] <- as.name(name)
  }
  written <- vapply(as.list(call)[-1], function(arg) {
    is.name(arg) || is.call(arg) || (is.atomic(arg) && length(arg) <= 1L)
  }, logical(1))
  if (all(written)) call else as.call(list(call[[1]]))
}

# The call of a condition: its own, or, for one made where no export was on
# the stack (a worker's job), the user's call where it is raised again.
#' @export
conditionCall.lormet_error <- function(c) if (is.null(c$call)) user_call() else c$call
#' @export
conditionCall.lormet_warning <- function(c) if (is.null(c$call)) user_call() else c$call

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
  condition["call"] <- list(user_call())
  condition
}
