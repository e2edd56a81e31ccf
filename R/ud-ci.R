# A utilisation distribution recomputed at the two ends of its diffusion's
# 95 % confidence interval, for the range of isopleth areas that the
# uncertainty of the diffusion alone gives (ud_area(ci = TRUE)). The track,
# the grid, the time step and any periods stay as they were.

# The distributions at the lower and upper ends of the interval of `ud`'s
# diffusion, a list of `lower` and `upper`; an end that is infinite (a
# profile that never falls far enough) is NULL, with a warning.
diffusion_ci_uds <- function(ud) {
  made_by_bb_ud <- identical(class(ud)[1], "bb_ud") && !is.null(ud$track) && !is.null(ud$diffusion) &&
    !is.null(ud$time_step)
  if (!made_by_bb_ud) {
    stop_arg("ci", "needs a distribution made by bb_ud(), which it recomputes at the ends of the ",
             "diffusion's confidence interval; `ud` is a ", class(ud)[1])
  }
  ends <- diffusion_interval_ends(ud$diffusion, ud$track)
  lapply(ends, function(diffusion) {
    if (is.null(diffusion)) {
      warn_lormet(paste("the upper end of the diffusion's confidence interval is infinite",
                        "(for a path, on some piece): its areas are NA"),
                  "lormet_warning_ci_infinite")
      return(NULL)
    }
    ud_at_diffusion(ud, diffusion)
  })
}

# The diffusion at the two ends of its interval. A constant from
# bb_diffusion() carries its interval; a path its band (attribute `ci`, each
# piece's interval), whose lower and upper ends make the two paths. A path
# without a band, like a number without an interval, has no uncertainty to
# show: scaling it by the constant estimate's interval would claim a
# precision that its pieces, each resting on a few windows, do not have.
diffusion_interval_ends <- function(diffusion, track) {
  if (inherits(diffusion, "bb_diffusion_path")) {
    band <- attr(diffusion, "ci", exact = TRUE)
    if (is.null(band)) {
      stop_arg("ci", "needs the diffusion's confidence band, and the distribution's diffusion is a ",
               "bb_diffusion_path without one: estimate it with bb_diffusion(method = \"windowed\"), ",
               "or give bb_diffusion_path() `lower` and `upper`")
    }
    pieces <- attr(diffusion, "lormet_path")
    return(lapply(list(lower = band[, "lower"], upper = band[, "upper"]), function(end) {
      if (!all(is.finite(end))) return(NULL)
      new_diffusion_path(end, pieces$breaks, time_class = attr(diffusion, "time_class") %||% "numeric",
                         tz = attr(diffusion, "tz"))
    }))
  }
  ci <- attr(diffusion, "ci", exact = TRUE)
  if (is.function(diffusion) || !is.numeric(ci) || length(ci) != 2L) {
    stop_arg("ci", "needs the diffusion's confidence interval, and the distribution's diffusion is ",
             if (is.function(diffusion)) "a function of time" else "a number without one",
             ": give bb_ud() the estimate of bb_diffusion() itself (a constant with attribute `ci`, ",
             "or a bb_diffusion_path from method = \"windowed\")")
  }
  list(lower = ci[[1]], upper = if (is.finite(ci[[2]])) ci[[2]])
}

# `ud` recomputed with another diffusion: the whole track, or its own period.
ud_at_diffusion <- function(ud, diffusion) {
  time_rule <- ud$time_rule %||% "uniform"
  if (is.null(ud$period)) return(bb_ud(ud$track, diffusion, ud$grid, ud$time_step, time_rule))
  rule <- state_rule(ud$track$time, ud$time_step, time_rule, track_runs(ud$track))
  ud_by_period(ud$track, rule, checked_diffusion(diffusion), ud$grid, ud$periods, diffusion,
               ud$time_step, time_rule, only = ud$period)[[1]]
}
