# A utilisation distribution recomputed at the two ends of its diffusion's
# 95 % confidence interval, for the range of isopleth areas that the
# uncertainty of the diffusion alone gives (ud_area(ci = TRUE)). The track,
# the grid, the time step and any periods stay as they were: the
# distribution's own recipe, which ud_again() (ud-animal.R) follows.

# The distributions at the lower and upper ends of the interval of `ud`'s
# diffusion, a list of `lower` and `upper`; an end that is infinite (a
# profile that never falls far enough) is NULL, with a warning.
diffusion_ci_uds <- function(ud) {
  ends <- checked_interval_ends(ud)
  # the track checked and the state times made once for both ends
  ud_again(ud, ends)
}

# The diffusion at the ends of `ud`'s interval, for a distribution made by
# bb_ud(); the warning on an infinite upper end (NULL).
checked_interval_ends <- function(ud) {
  if (!made_by_bb_ud(ud)) {
    stop_arg("ci", "needs a distribution made by bb_ud(), which it recomputes at the ends of the ",
             "diffusion's confidence interval; `ud` is a ", class(ud)[1])
  }
  ends <- diffusion_interval_ends(ud$diffusion, ud$track)
  if (is.null(ends$upper)) {
    warn_lormet(paste("the upper end of the diffusion's confidence interval is infinite",
                      "(for a path, on some piece): its areas are NA"),
                "lormet_warning_ci_infinite")
  }
  ends
}

made_by_bb_ud <- function(ud) {
  identical(class(ud)[1], "bb_ud") && !is.null(ud$track) && !is.null(ud$diffusion) &&
    !is.null(ud$time_step)
}

# The ends of every animal of a list of distributions of bb_ud() (`uds`,
# whose conditions name the animals by `labels`), a list by animal of what
# diffusion_ci_uds() gives: each end is one run over the animals
# (for_each_animal() with bb_ud()'s pool), so that under a parallel plan
# the animals and their pieces share the workers, each distribution made
# from its own recipe as ud_again() makes it.
herd_ci_uds <- function(uds, labels) {
  ends <- lapply(seq_along(uds), function(i) {
    with_animal_label(labels[i], checked_interval_ends(uds[[i]]))
  })
  at_end <- lapply(c(lower = "lower", upper = "upper"), function(end) {
    own <- which(!vapply(ends, function(e) is.null(e[[end]]), logical(1)))
    made <- vector("list", length(uds))
    if (!length(own)) return(made)
    tracks <- lapply(uds[own], `[[`, "track")
    args <- list(diffusion = lapply(ends[own], `[[`, end), grid = lapply(uds[own], `[[`, "grid"),
                 time_step = lapply(uds[own], recipe_time_step),
                 time_rule = lapply(uds[own], function(ud) ud$time_rule %||% "uniform"),
                 states = lapply(uds[own], function(ud) ud$states %||% "bridge"),
                 checked = c("track", "grid"))
    made[own] <- without_long_gap_warnings(for_each_animal(
      tracks, ud_part_of, args,
      per_animal = c("diffusion", "grid", "time_step", "time_rule", "states"),
      what = sprintf("Areas at the diffusion's %s end", end), stripes = TRUE, pool = ud_pool
    ))
    made
  })
  lapply(seq_along(uds), function(i) list(lower = at_end$lower[[i]], upper = at_end$upper[[i]]))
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
      stop_arg("ci", "needs the diffusion's confidence band, ",
               "and the distribution's diffusion is a bb_diffusion_path without one: ",
               "estimate it with bb_diffusion(method = \"windowed\"), ",
               "or give bb_diffusion_path() `lower` and `upper`")
    }
    pieces <- attr(diffusion, "lormet_path")
    return(lapply(list(lower = band[, "lower"], upper = band[, "upper"]), function(end) {
      if (!all(is.finite(end))) return(NULL)
      new_diffusion_path(end, pieces$breaks,
                         time_class = attr(diffusion, "time_class") %||% "numeric",
                         tz = attr(diffusion, "tz"))
    }))
  }
  ci <- attr(diffusion, "ci", exact = TRUE)
  if (is.function(diffusion) || !is.numeric(ci) || length(ci) != 2L) {
    stop_arg("ci", "needs the diffusion's confidence interval, ",
             "and the distribution's diffusion is ",
             if (is.function(diffusion)) "a function of time" else "a number without one",
             ": give bb_ud() the estimate of bb_diffusion() itself ",
             "(a constant with attribute `ci`, ",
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
  interval <- sprintf("95 %% interval %s to %s", format(ci[[1]], digits = 4),
                      format(ci[[2]], digits = 4))
  at_candidates <- paste(sprintf("`area_%s` is the area at the %s candidate, %s", held,
                                 candidate[held], "not at an end of the profile"),
                         collapse = ", ")
  what <- c(
    if (!is.null(edge)) {
      sprintf("is the %s of its candidates (the optimum may lie %s them)", edge,
              if (edge == "smallest") "below" else "above")
    },
    if (length(held)) {
      sprintf("has its %s bounded by them: %s", interval, at_candidates)
    } else {
      sprintf("has its %s", interval)
    },
    if (!is.null(widened)) {
      sprintf(paste("its candidates are coarse against the profile, whose interval (%s to %s)",
                    "is widened to hold the estimate"),
              format(widened[[1]], digits = 4), format(widened[[2]], digits = 4))
    }
  )
  warn_lormet(sprintf("the diffusion, %s, %s", format(as.vector(unclass(diffusion)), digits = 4),
                      paste(what, collapse = ", and ")),
              "lormet_warning_edge", edge = edge, bounded = bounded)
}
