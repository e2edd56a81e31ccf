# The methods of the distributions of periods (bb_ud(periods = )), a
# bb_ud_periods for one track and a bb_ud_periods_list for several: subsets,
# data frames, printing with each period's 95 % area, and plots. Their
# constructors are in periods.R, below bb_ud(); these sit above ud_area().

#' @export
`[.bb_ud_periods` <- function(x, i) new_bb_ud_periods(unclass(x)[i])

#' @export
`[.bb_ud_periods_list` <- function(x, i) new_bb_ud_periods_list(unclass(x)[i])

#' @rdname as.data.frame.bb_ud
#' @export
as.data.frame.bb_ud_periods <- function(x, ...) stack_results(lapply(x, as.data.frame), "period")

#' @export
print.bb_ud_periods <- function(x, ...) {
  cat(sprintf("<bb_ud_periods> %d period%s of one track\n", length(x),
              if (length(x) == 1) "" else "s"))
  print(period_summary(x), row.names = FALSE)
  invisible(x)
}

#' @export
print.bb_ud_periods_list <- function(x, ...) {
  cat(sprintf("<bb_ud_periods_list> %d animal%s with periods\n", length(x),
              if (length(x) == 1) "" else "s"))
  ids <- names(x) %||% seq_along(x)
  summary <- do.call(rbind, lapply(seq_along(x), function(i) {
    cbind(id = ids[i], period_summary(x[[i]]))
  }))
  print(utils::head(summary, 20), row.names = FALSE)
  if (nrow(summary) > 20) cat(sprintf("# ... %d more rows\n", nrow(summary) - 20))
  invisible(x)
}

#' Plot the distributions of periods
#'
#' One panel per period of `bb_ud(periods = )`, all on one view (the cells
#' within the 99.9 % isopleth of any period), each titled by its period and
#' its share of the tracked time, drawn by [plot.bb_ud()].
#'
#' @param x A `bb_ud_periods` from [bb_ud()] with `periods`.
#' @param track Whether to draw the track in every panel: the whole track,
#'   the same in each, so off by default.
#' @param main Titles of the panels, recycled; `NULL` for the period and its
#'   share.
#' @param xlim,ylim The view; `NULL` for the one of all periods.
#' @param xlab,ylab Axis labels; `NULL` for the coordinates in the units of
#'   the track's coordinate reference system.
#' @param ... Further arguments to [plot.bb_ud()], such as `levels`.
#' @return `x`, invisibly.
#' @family distributions
#' @export
#' @examples
#' track <- bb_simulate(150, interval = 1800)
#' halves <- bb_ud(track, diffusion = 10, periods = track$time[75])
#' plot(halves)
plot.bb_ud_periods <- function(x, track = FALSE, main = NULL, xlim = NULL, ylim = NULL,
                               xlab = NULL, ylab = NULL, ...) {
  if (!length(x)) stop_arg("x", "holds no period")
  if (length(x) > 16L) {
    stop_arg("x", sprintf(paste("holds %d periods, too many for panels; plot x[1:16], or fewer",
                                "periods (for segments, a longer `min_duration` of bb_segments())"),
                          length(x)))
  }
  main <- rep_len(main %||% sprintf("%s: %s of the time", names(x),
                                    vapply(x, function(ud) format_share(ud$share), "")), length(x))
  half <- x[[1]]$grid$cell_size / 2
  shaded <- lapply(x, function(ud) which(ud_volume(ud) <= 0.95, arr.ind = TRUE))
  view <- function(axis, column) {
    at <- unlist(Map(function(ud, cells) ud[[axis]][cells[, column]], x, shaded))
    if (!length(at)) at <- x[[1]][[axis]]
    range(at) + c(-half, half)
  }
  xlim <- xlim %||% view("x", 1L)
  ylim <- ylim %||% view("y", 2L)
  # panels side by side: landscape rows of maps
  old <- graphics::par(mfrow = rev(grDevices::n2mfrow(length(x))))
  on.exit(graphics::par(old))
  for (k in seq_along(x)) {
    plot(x[[k]], track = track, main = main[k], xlim = xlim, ylim = ylim, xlab = xlab,
         ylab = ylab, ...)
  }
  invisible(x)
}

#' @rdname plot.bb_ud_list
#' @export
plot.bb_ud_periods_list <- function(x, ...) {
  if (!length(x)) stop_arg("x", "holds no distribution to draw")
  ids <- names(x) %||% paste("animal", seq_along(x))
  flat <- unlist(lapply(seq_along(x), function(i) {
    shares <- vapply(x[[i]], function(ud) format_share(ud$share), "")
    titles <- sprintf("%s, %s (%s of the time)", ids[i], names(x[[i]]), shares)
    stats::setNames(unclass(x[[i]]), titles)
  }), recursive = FALSE)
  plot(new_bb_ud_list(flat), ...)
  invisible(x)
}

period_summary <- function(x) {
  areas <- suppressWarnings(ud_area(x, 0.95))
  data.frame(period = names(x),
             share = vapply(x, function(ud) format_share(ud$share), ""),
             outside = vapply(x, function(ud) format_share(ud$outside), ""),
             area_95 = format(areas)$area)
}
