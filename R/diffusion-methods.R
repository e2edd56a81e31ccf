# The methods of a diffusion estimate (bb_diffusion, of bb_diffusion()):
# arithmetic that gives plain numbers, print with the note on estimates at
# the candidates' edge, a data frame of one row; and the estimates of several
# animals, a bb_diffusion_list: subsetting, data frame, print and plot.

# How print names each estimator.
estimator_labels <- c(exact = "exact likelihood", records = "corrected leave-one-out records",
                      bridge = "classic leave-one-out records, biased up by the errors")

# Arithmetic on an estimate gives a plain number: its interval, likelihood
# profile and bridge count describe the estimate, not a value derived from it
# (a doubled estimate must not print the interval of the original).
#' @export
Ops.bb_diffusion <- function(e1, e2) {
  plain <- function(x) if (inherits(x, "bb_diffusion")) as.vector(unclass(x)) else x
  if (missing(e2)) return(get(.Generic)(plain(e1))) # nolint: object_usage_linter. (group generic)
  get(.Generic)(plain(e1), plain(e2)) # nolint: object_usage_linter.
}

#' @export
Math.bb_diffusion <- function(x, ...) get(.Generic)(as.vector(unclass(x)), ...)

#' @export
print.bb_diffusion <- function(x, ...) {
  ci <- attr(x, "ci")
  estimator <- attr(x, "estimator", exact = TRUE) %||% "bridge"
  cat(sprintf("<bb_diffusion> %s %s (%sfrom %d %s)\n",
              format(unclass(x)[1], digits = 4), diffusion_unit(x),
              if (is.null(ci)) {
                ""
              } else {
                sprintf("95 %% confidence interval %s to %s; ", format(ci[1], digits = 4),
                        format(ci[2], digits = 4))
              },
              attr(x, "n_bridges"), if (identical(estimator, "exact")) "intervals" else "bridges"))
  cat(sprintf("estimator: %s\n", estimator_labels[[estimator]]))
  note <- diffusion_edge_note(x)
  if (!is.null(note)) cat(strwrap(paste0("note: ", note), exdent = 2), sep = "\n")
  invisible(x)
}

# What to say of an estimate at the edge of its candidates, or of an
# interval held at their range; NULL for neither.
diffusion_edge_note <- function(x) {
  edge <- attr(x, "edge", exact = TRUE)
  bounded <- attr(x, "ci_bounded", exact = TRUE)
  widened <- attr(x, "ci_widened", exact = TRUE)
  held <- names(bounded)[bounded %in% TRUE]
  if (is.null(edge) && !length(held) && is.null(widened)) return(NULL)
  paste(c(
    if (!is.null(edge)) {
      sprintf("the estimate is the %s of its candidates: the optimum may lie %s them", edge,
              if (edge == "smallest") "below" else "above")
    },
    if (length(held)) {
      sprintf("the interval is %sbounded by the candidates: its %s %s the %s candidate",
              if (length(held) == 1L) "one-sided, " else "", paste(held, collapse = " and "),
              if (length(held) > 1L) "ends are" else "end is",
              paste(c(lower = "smallest", upper = "largest")[held], collapse = " and the "))
    },
    if (!is.null(widened)) {
      sprintf(paste("the candidates are coarse against the profile: its interval, %s to %s,",
                    "is widened to hold the estimate"),
              format(widened[[1]], digits = 4), format(widened[[2]], digits = 4))
    }
  ), collapse = "; ")
}

# ---- the estimates of several animals -----------------------------------------

# One estimate as a row of the table of several (bb_diffusion_list).
#' @export
as.data.frame.bb_diffusion <- function(x, ...) {
  out <- as.data.frame(new_bb_diffusion_list(list(x)))
  out$id <- NULL
  out
}

new_bb_diffusion_list <- function(estimates) structure(estimates, class = "bb_diffusion_list")

#' @export
`[.bb_diffusion_list` <- function(x, i) new_bb_diffusion_list(NextMethod())

# Whether every estimate of the list is a constant (else they are paths).
all_constant <- function(x) {
  all(vapply(x, function(d) !inherits(d, "bb_diffusion_path"), logical(1)))
}

#' @export
as.data.frame.bb_diffusion_list <- function(x, ...) {
  ids <- names(x) %||% as.character(seq_along(x))
  if (all_constant(x)) {
    ci <- vapply(x, function(d) as.double(attr(d, "ci") %||% c(NA, NA)), numeric(2))
    bridges <- function(d) as.integer(attr(d, "n_bridges") %||% NA)
    edge <- function(d) attr(d, "edge", exact = TRUE) %||% NA_character_
    value <- function(d) as.vector(unclass(d))
    return(data.frame(id = ids, diffusion = vapply(x, value, numeric(1)),
                      lower = ci[1, ], upper = ci[2, ],
                      n_bridges = vapply(x, bridges, integer(1)), edge = vapply(x, edge, ""),
                      row.names = NULL))
  }
  stack_results(stats::setNames(lapply(x, function(d) {
    if (inherits(d, "bb_diffusion_path")) {
      as.data.frame(d)
    } else {
      data.frame(value = as.vector(unclass(d)))
    }
  }), ids))
}

#' @export
print.bb_diffusion_list <- function(x, ...) {
  ids <- names(x) %||% as.character(seq_along(x))
  constant <- all_constant(x)
  estimator <- if (length(x)) attr(x[[1]], "estimator", exact = TRUE)
  cat(sprintf("<bb_diffusion_list> %d animal%s, %s%s, %s\n", length(x),
              if (length(x) == 1L) "" else "s",
              if (constant) "constant estimates" else "windowed estimates",
              if (is.null(estimator)) "" else sprintf(" (%s)", estimator_labels[[estimator]]),
              if (length(x)) diffusion_unit(x[[1]]) else "no unit"))
  if (constant) {
    table <- as.data.frame(x)
    number <- function(v) vapply(v, format, "", digits = 4)
    shown <- data.frame(id = table$id, diffusion = number(table$diffusion),
                        `95 % interval` = sprintf("%s to %s", number(table$lower),
                                                  number(table$upper)),
                        bridges = table$n_bridges, check.names = FALSE)
    notes <- vapply(x, function(d) {
      if (is.null(diffusion_edge_note(d))) "" else "at the candidates' edge"
    }, "")
    if (any(nzchar(notes))) shown$note <- notes
    print(shown, row.names = FALSE, right = FALSE)
  } else {
    for (i in seq_along(x)) {
      values <- path_pieces(x[[i]])$values
      cat(sprintf("%s: %d pieces, diffusion %s to %s, median %s\n", ids[i], length(values),
                  format(min(values), digits = 4), format(max(values), digits = 4),
                  format(stats::median(values), digits = 4)))
    }
  }
  invisible(x)
}

#' Plot the diffusion estimates of several animals
#'
#' For constant estimates, a dot chart: each animal's estimate on a
#' logarithmic axis with its 95 % confidence interval; an interval end held
#' at the range of the `candidates` (see [bb_diffusion()]), or beyond the
#' axis (a lower end of 0), ends in an arrow; an estimate that is the
#' smallest or largest of its candidates is an open point. For windowed
#' estimates, one panel per animal (in one column, two beyond four animals),
#' each a [plot.bb_diffusion_path()].
#'
#' @param x A `bb_diffusion_list`, as [bb_diffusion()] returns for a list of
#'   tracks.
#' @param col Colour of the estimates and intervals.
#' @param xlab,main Axis title and title of the dot chart; `NULL` for the
#'   defaults.
#' @param ... For constant estimates, further arguments to
#'   [graphics::plot()]; for windowed ones, arguments to
#'   [plot.bb_diffusion_path()] (such as `change_points`).
#' @return `x`, invisibly.
#' @family diffusion
#' @export
#' @examples
#' herd <- rbind(cbind(id = "a", as.data.frame(bb_simulate(100, diffusion = 4, seed = 1))),
#'               cbind(id = "b", as.data.frame(bb_simulate(100, diffusion = 15, seed = 2))))
#' d <- bb_diffusion(bb_track(herd, id = "id"))
#' d
#' plot(d)
plot.bb_diffusion_list <- function(x, col = "black", xlab = NULL, main = NULL, ...) {
  if (!length(x)) stop_arg("x", "holds no estimate to draw")
  ids <- names(x) %||% paste("animal", seq_along(x))
  if (!all_constant(x)) {
    if (!all(vapply(x, inherits, logical(1), "bb_diffusion_path"))) {
      stop_arg("x", "mixes constant estimates and paths; plot them apart")
    }
    if (length(x) > 16L) {
      stop_arg("x", sprintf("holds %d paths, too many for panels; plot x[1:16]", length(x)))
    }
    # Paths are wide: one column of panels, two beyond four animals.
    rows <- if (length(x) <= 4L) length(x) else ceiling(length(x) / 2)
    old <- graphics::par(mfrow = c(rows, if (length(x) <= 4L) 1L else 2L), mar = c(4, 4, 2, 0.5))
    on.exit(graphics::par(old))
    for (i in seq_along(x)) plot(x[[i]], main = ids[i], ...)
    return(invisible(x))
  }
  table <- as.data.frame(x)
  bounded <- t(vapply(x, function(d) {
    as.logical(attr(d, "ci_bounded", exact = TRUE) %||% c(FALSE, FALSE))
  }, logical(2)))
  n <- nrow(table)
  y <- rev(seq_len(n))
  drawn <- c(table$diffusion, table$lower, table$upper)
  positive <- drawn[is.finite(drawn) & drawn > 0]
  xlim <- if (length(positive)) range(positive) else c(1e-3, 1)
  if (xlim[2] <= xlim[1]) xlim <- xlim * c(0.5, 2)
  # Lower ends of 0 and infinite upper ends reach the axis' ends.
  lower <- pmax(table$lower, xlim[1] / 1.5)
  upper <- pmin(table$upper, xlim[2] * 1.5)
  xlim <- range(xlim, lower, upper)
  old <- graphics::par(mar = c(4, max(4, 0.6 * max(nchar(table$id)) + 1), 2, 1))
  on.exit(graphics::par(old))
  xlab <- xlab %||%
    sprintf("diffusion (%s), 95 %% confidence interval", diffusion_unit(x[[1]]))
  graphics::plot(xlim, c(0.5, n + 0.5), type = "n", log = "x", xaxt = "n", yaxt = "n", ylab = "",
                 main = main, xlab = xlab, ...)
  plain_log_axis(1)
  graphics::axis(2, at = y, labels = table$id, las = 1, tick = FALSE)
  graphics::abline(h = y, col = "grey90", lwd = 0.8)
  open_lower <- bounded[, 1] | table$lower <= 0
  open_upper <- bounded[, 2] | !is.finite(table$upper)
  graphics::segments(lower, y, upper, y, col = col, lwd = 1.5)
  ends <- function(at, open, angle_side) {
    if (any(!open)) {
      graphics::segments(at[!open], y[!open] - 0.12, at[!open], y[!open] + 0.12, col = col,
                         lwd = 1.5)
    }
    if (any(open)) {
      graphics::arrows(at[open] / 1.05^angle_side, y[open], at[open], y[open], length = 0.08,
                       col = col, lwd = 1.5)
    }
  }
  ends(lower, open_lower, -1)
  ends(upper, open_upper, 1)
  at_edge <- !is.na(table$edge)
  graphics::points(table$diffusion, y, pch = ifelse(at_edge, 21, 19), col = col, bg = "white",
                   cex = 1.1)
  notes <- c(if (any(open_lower | open_upper)) {
    "arrow: the interval goes on beyond the axis, or is held at the candidates' range"
  }, if (any(at_edge)) "open point: the smallest or largest candidate")
  if (length(notes)) {
    graphics::mtext(paste(notes, collapse = "; "), side = 3, line = 0.2, cex = 0.75, adj = 1,
                    col = "grey30")
  }
  invisible(x)
}
