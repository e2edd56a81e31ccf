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
  warn_if_limited_by_candidates(diffusion, ci)
  list(lower = ci[[1]], upper = if (is.finite(ci[[2]])) ci[[2]])
}

# An estimate that is the smallest or largest of its candidates, or whose
# interval is held at their range, gives areas at ends that are not both the
# profile's: the warning says which.
warn_if_limited_by_candidates <- function(diffusion, ci) {
  edge <- attr(diffusion, "edge", exact = TRUE)
  bounded <- attr(diffusion, "ci_bounded", exact = TRUE)
  held <- names(bounded)[bounded %in% TRUE]
  widened <- attr(diffusion, "ci_widened", exact = TRUE)
  if (is.null(edge) && !length(held) && is.null(widened)) return(invisible())
  candidate <- c(lower = "smallest", upper = "largest")
  interval <- sprintf("95 %% interval %s to %s", format(ci[[1]], digits = 4), format(ci[[2]], digits = 4))
  what <- c(
    if (!is.null(edge)) sprintf("is the %s of its candidates (the optimum may lie %s them)", edge,
                                if (edge == "smallest") "below" else "above"),
    if (length(held)) sprintf("has its %s bounded by them: %s", interval,
                              paste(sprintf("`area_%s` is the area at the %s candidate, not at an end of the profile",
                                            held, candidate[held]), collapse = ", "))
    else sprintf("has its %s", interval),
    if (!is.null(widened)) sprintf(paste("its candidates are coarse against the profile, whose interval (%s to %s)",
                                         "is widened to hold the estimate"),
                                   format(widened[[1]], digits = 4), format(widened[[2]], digits = 4))
  )
  warn_lormet(sprintf("the diffusion, %s, %s", format(as.vector(unclass(diffusion)), digits = 4),
                      paste(what, collapse = ", and ")),
              "lormet_warning_edge", edge = edge, bounded = bounded)
}

# `ud` recomputed with another diffusion: the whole track, or its own period.
# Its long gaps were told when `ud` was made. (A distribution made before
# the smoothed states had the bridges.)
ud_at_diffusion <- function(ud, diffusion) {
  time_rule <- ud$time_rule %||% "uniform"
  states <- ud$states %||% "bridge"
  # the default step again, whose Gauss nodes are capped (ud-nodes.R)
  default <- identical(ud$time_step, default_time_step(ud$track, ud$grid$cell_size))
  if (is.null(ud$period)) {
    step <- if (!default) ud$time_step
    return(without_long_gap_warnings(bb_ud(ud$track, diffusion, ud$grid, step, time_rule,
                                           states = states)))
  }
  bridges <- state_bridges(ud$track, checked_diffusion(diffusion), states)
  cap <- NULL
  if (default) {
    profile <- bridge_profile(bridges$track, bridges$diffusion)
    cap <- gauss_node_cap(bridges$track, profile, ud$grid$cell_size)
  }
  rule <- state_rule(ud$track$time, ud$time_step, time_rule, track_runs(ud$track), cap)
  ud_by_period(ud$track, rule, bridges$diffusion, ud$grid, ud$periods, diffusion,
               ud$time_step, time_rule, only = ud$period, states = states, walked = bridges$track)[[1]]
}
