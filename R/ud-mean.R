# Herd surfaces: the mixture of several animals' utilisation distributions on
# one grid, each weighted by the time it was tracked or all equally. The
# result is a bb_ud, so areas, isopleths, plots and terra rasters take it.

#' The utilisation distribution of a herd: a mixture of distributions
#'
#' The distribution of a location drawn from one animal, picked with
#' probability given by its weight, at a time drawn uniformly over that
#' animal's tracked time: the weighted mean of the animals' distributions,
#' cell by cell, on their one grid. With `weights = "time"` each animal
#' weighs the time its distribution stands for (its tracked time, outside
#' the gaps longer than `max_gap`; for a period of [bb_ud()] with `periods`,
#' the period's share of it), so that every tracked hour of the herd counts
#' the same and the periods of one track mix back to the distribution of the
#' whole track. With `"equal"` every animal counts the same however long it
#' was tracked, so that a long track does not drown a short one.
#'
#' The probability beyond the grid is mixed the same way: the result's
#' `outside` is the weighted mean of the distributions' `outside`.
#'
#' @param uds A list of distributions on one grid: a `bb_ud_list` from
#'   [bb_ud()] given a list of tracks and one grid (such as `bb_grid(tracks,
#'   cell_size, buffer)`, or its default grid, which is shared), the periods
#'   of one track (a `bb_ud_periods`), or a plain list of `bb_ud`.
#' @param weights `"time"` (the default) to weigh each distribution by the
#'   time it stands for, `"equal"` for equal weights, or a numeric vector of
#'   non-negative weights, one per distribution (scaled to sum to 1).
#' @return A `bb_ud` of class `c("bb_ud_mean", "bb_ud")` on the grid of
#'   `uds`, with the fields of [new_bb_ud()], `track` (the tracks of the
#'   distributions, a list named like `uds`, drawn by [plot.bb_ud()]),
#'   `weights` (the weights used, summing to 1, named like `uds`) and
#'   `bridge_sd` (the weighted mean of the distributions' median bridge
#'   standard deviations, which [ud_area()] judges the cells by).
#' @seealso [bb_ud()], [ud_area()], [ud_overlap()].
#' @family distributions
#' @export
#' @examples
#' herd <- rbind(cbind(id = "a", as.data.frame(bb_simulate(60, seed = 1))),
#'               cbind(id = "b", as.data.frame(bb_simulate(30, seed = 2))))
#' tracks <- bb_track(herd, error = "error", id = "id")
#' uds <- bb_ud(tracks, diffusion = 10, grid = bb_grid(tracks, 100, buffer = 1000))
#' herd_ud <- ud_mean(uds)
#' herd_ud$weights
#' ud_area(herd_ud)
#' plot(herd_ud)
#' ud_area(ud_mean(uds, weights = "equal"))
ud_mean <- function(uds, weights = c("time", "equal")) {
  if (inherits(uds, "bb_ud_periods_list")) {
    stop_arg("uds", "holds the periods of several animals; give one level of it, such as ",
             "the periods of one animal (`uds[[1]]`), or the animals without periods")
  }
  if (!is_ud_list(uds)) {
    stop_arg("uds", "must be a list of utilisation distributions, ",
             "such as bb_ud() gives for a list ",
             "of tracks, not ", describe_type(uds))
  }
  labels <- if (is.null(names(uds))) {
    sprintf("uds[[%d]]", seq_along(uds))
  } else {
    sprintf("uds$%s", names(uds))
  }
  for (i in seq_along(uds)) {
    if (!(sum(ud_cells(uds[[i]])) + uds[[i]]$outside > 0)) {
      stop_arg("uds", sprintf("has an empty distribution, `%s`, which holds no probability to mix",
                              labels[i]))
    }
  }
  same_mean_grid(uds, labels)
  w <- mean_weights(uds, weights, labels)
  # Cell by cell over the smallest window that holds every distribution's
  # (see ud-window.R): a cell beyond a distribution's window takes its term
  # 0 * w, +0, which changes no sum, so each adds to its own cells only.
  box <- Reduce(window_union, lapply(uds, ud_window))
  size <- window_dim(box)
  z <- matrix(0, size[1], size[2])
  for (i in seq_along(uds)) {
    own <- ud_window(uds[[i]])
    rows <- own[["x0"]]:own[["x1"]] - box[["x0"]] + 1L
    cols <- own[["y0"]]:own[["y1"]] - box[["y0"]] + 1L
    z[rows, cols] <- z[rows, cols] + ud_cells(uds[[i]]) * w[i]
  }
  outside <- sum(w * vapply(uds, `[[`, numeric(1), "outside"))
  sds <- vapply(uds, function(ud) ud$bridge_sd %||% NA_real_, numeric(1))
  tracks <- lapply(uds, `[[`, "track")
  tracks <- if (all(vapply(tracks, inherits, logical(1), "bb_track"))) tracks
  # Rounding may leave sum(z) + outside a hair above 1.
  bb_ud_object(uds[[1]]$grid, z, min(1, outside),
               list(track = tracks, weights = stats::setNames(w, names(uds)),
                    bridge_sd = if (!anyNA(sds)) sum(w * sds)),
               subclass = "bb_ud_mean", window = box)
}

# The mixture adds cells one by one: every distribution must lie on the
# cell centres of the first (to rounding).
same_mean_grid <- function(uds, labels) {
  first <- uds[[1]]
  for (i in seq_along(uds)[-1]) {
    u <- uds[[i]]
    if (!same_cells(first, u)) {
      stop_lormet(sprintf(paste("`%s` and `%s` lie on different grids",
                                "(%d x %d cells of %s and %d x %d of %s);",
                                "a mixture adds cell by cell: compute the distributions on one",
                                "grid, such as",
                                "bb_ud(tracks, grid = bb_grid(tracks, cell_size, buffer))"),
                          labels[1], labels[i], length(first$x), length(first$y),
                          format(first$grid$cell_size), length(u$x), length(u$y),
                          format(u$grid$cell_size)),
                  c("lormet_error_grids", "lormet_error_argument"), arg = "uds")
    }
  }
  shared_crs(list(uds = uds))
  invisible(TRUE)
}

# The weights of the distributions, summing to 1.
mean_weights <- function(uds, weights, labels) {
  n <- length(uds)
  if (is.numeric(weights)) {
    w <- check_numeric_vector(weights, "weights")
    if (length(w) != n) {
      stop_arg("weights", sprintf("must have one weight per distribution, %d, not %d", n,
                                  length(w)))
    }
    if (any(w < 0)) stop_arg("weights", "must be non-negative; element ", which(w < 0)[1], " is ",
                             format(w[w < 0][1]))
    if (!(sum(w) > 0)) stop_arg("weights", "must not all be 0")
    return(w / sum(w))
  }
  if (!is.character(weights) || !length(weights) || !weights[1] %in% c("time", "equal")) {
    stop_arg("weights", "must be \"time\", \"equal\" or one number per distribution, not ",
             describe_type(weights))
  }
  if (weights[1] == "equal") return(rep(1 / n, n))
  time <- vapply(seq_len(n), function(i) tracked_time_of(uds[[i]], labels[i]), numeric(1))
  if (!(sum(time) > 0)) {
    stop_arg("weights", "= \"time\" needs tracked time, and every distribution stands for none; ",
             "use weights = \"equal\"")
  }
  time / sum(time)
}

# The time a distribution of bb_ud() stands for: its track's tracked time
# (the runs between gaps), times the period's share for a period.
tracked_time_of <- function(ud, label) {
  track <- ud$track
  if (!inherits(track, "bb_track")) {
    stop_arg("weights", sprintf(paste("= \"time\" needs the track of every distribution,",
                                      "and `%s` has none (it was not made by bb_ud() from one",
                                      "track); use weights = \"equal\" or give the weights"),
                                label))
  }
  spans <- run_spans(track)
  sum(spans[, "end"] - spans[, "start"]) * (ud$share %||% 1)
}
