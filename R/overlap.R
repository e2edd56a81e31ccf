# Overlap of utilisation distributions: the standard indices between two
# distributions on one grid, and their matrices over several animals. All of
# them are sums over the cells' probabilities; the indices of isopleth
# regions (UDOI, HR, PHR) take those of ud_area(), cells in decreasing order of probability and
# the crossing cell by the share the level needs.

#' Overlap of utilisation distributions
#'
#' The standard indices of how much two utilisation distributions overlap,
#' computed from the probabilities of the cells of one grid. Write `p` and
#' `q` for the probabilities of a cell under `x` and `y` (the `z` of a
#' [bb_ud()]), and `HR_x`, `HR_y` for their isopleth regions at the
#' `levels` (for bridges, the regions of where each animal was over its
#' tracking period): the cells of [ud_area()], taken in decreasing order of
#' probability while their cumulative probability stays within the level,
#' and of the cell that crosses the level the share of its probability that
#' the level needs. A region is thus a weight per cell, 1 inside, that
#' share for the crossing cell and 0 outside; the area two regions share
#' counts each cell by the smaller of its two weights (`pmin(w_x, w_y)`), and
#' `q[HR_x]` below weighs each cell of `y` by `w_x`, so that `PHR` of a
#' distribution with itself is the level. With sums over all cells of the
#' grid:
#'
#' * `"BA"`, Bhattacharyya's affinity: `sum(sqrt(p * q))`, from 0 (no cell in
#'   common) to 1 (identical distributions).
#' * `"VI"`, the volume of intersection: `sum(pmin(p, q))`, from 0 to 1.
#' * `"UDOI"`, the utilisation distribution overlap index:
#'   `A(HR_x and HR_y) * integral of f_x * f_y`, where `f = p / a` are the
#'   densities and `a` the cell area, that is `n * sum(p * q)` with `n` the
#'   number of cells in both regions (`sum(pmin(w_x, w_y))`). It is 0 without overlap, near 1
#'   for two identical uniform distributions (their regions hold the
#'   level's share of the region) and above 1 where two distributions share
#'   a peak.
#' * `"HR"`, the home-range overlap: `area(HR_x and HR_y) / area(HR_x)`, the
#'   share of `x`'s region that `y`'s covers.
#' * `"PHR"`, the probabilistic home-range overlap: `sum(q * w_x)`, the
#'   probability of finding `y` in `x`'s region.
#' * `"HD"`, the Hellinger distance: `sqrt(sum((sqrt(p) - sqrt(q))^2))` on
#'   the scale from 0 (identical) to `sqrt(2)` (no cell in common), which is
#'   `sqrt(2 - 2 * BA)`. (Some authors halve the sum, giving a scale from 0
#'   to 1: divide by `sqrt(2)` for it.)
#'
#' The probability a distribution has beyond the grid (its `outside`) is
#' not known to lie anywhere in particular, so it is counted as overlapping
#' nothing: it adds nothing to BA, VI, UDOI and PHR and adds `outside` to the
#' sum of HD, so that `HD = sqrt(2 - 2 * BA)` holds for every pair. BA and VI
#' are then lower bounds and HD an upper bound, exact when nothing lies
#' outside; [bb_ud()] warns when more than 1 % does. The regions are
#' those of [ud_area()], whose volumes count the outside probability: a
#' level above the share on the grid has no region there, and its
#' indices are `NA`, with a warning.
#'
#' @param x A [bb_ud()], or a list of them (such as [bb_ud()] gives for a
#'   list of tracks on a shared grid, or for the periods of a track). The
#'   periods of several animals are compared as one list, each distribution
#'   named `id.period`.
#' @param y A [bb_ud()] or a list of them on the grid of `x`; `NULL` (the
#'   default) compares the elements of `x` with one another.
#' @param method One or several of `"BA"`, `"UDOI"`, `"VI"`, `"HR"`,
#'   `"PHR"` and `"HD"`; by default all of them.
#' @param levels Isopleth levels of the regions of `"UDOI"`, `"HR"` and
#'   `"PHR"`, strictly between 0 and 1.
#' @return For one index (one method, and one level for the methods that
#'   take one): a number when `x` and `y` are single distributions;
#'   otherwise a matrix with a row per element of `x` and a column per
#'   element of `y` (per element of `x` when `y` is `NULL`), named by them.
#'   Entry `[i, j]` compares `x[[i]]` with `y[[j]]`: for `"HR"` it is the
#'   share of the region of row `i` covered by that of column `j`, for
#'   `"PHR"` the probability of column `j` in the region of row `i`;
#'   the other indices are symmetric. For several indices, a named list of
#'   those numbers or matrices, one per method in the order of `method`,
#'   named by the method, and by method and level (`"HR 0.5"`) when there
#'   are several levels.
#' @references
#' Fieberg, J. and Kochanny, C. O. (2005). Quantifying home-range overlap:
#' the importance of the utilization distribution. *Journal of Wildlife
#' Management* 69, 1346-1359.
#' @seealso [ud_area()] for the isopleth regions, [encounter_network()] for how
#'   much time animals spend together.
#' @family distribution results
#' @export
#' @examples
#' herd <- rbind(cbind(id = "a", as.data.frame(bb_simulate(80, seed = 1))),
#'               cbind(id = "b", as.data.frame(bb_simulate(80, seed = 2))),
#'               cbind(id = "c", as.data.frame(bb_simulate(80, seed = 3))))
#' tracks <- bb_track(herd, error = "error", id = "id")
#' uds <- bb_ud(tracks, diffusion = 10, grid = bb_grid(tracks, 100, buffer = 1500))
#' ud_overlap(uds$a, uds$b, "BA")
#' ud_overlap(uds, method = "HR")
#' ud_overlap(uds, method = c("BA", "PHR"), levels = c(0.5, 0.95))
ud_overlap <- function(x, y = NULL, method = c("BA", "UDOI", "VI", "HR", "PHR", "HD"),
                       levels = 0.95) {
  methods <- c("BA", "UDOI", "VI", "HR", "PHR", "HD")
  if (!is.character(method) || !length(method) || anyNA(method)) {
    stop_arg("method", "must be one or several of ", paste0("\"", methods, "\"", collapse = ", "),
             ", not ", describe_type(method))
  }
  unknown <- setdiff(method, methods)
  if (length(unknown)) {
    stop_arg("method", sprintf("must be among %s; \"%s\" is not",
                               paste0("\"", methods, "\"", collapse = ", "), unknown[1]))
  }
  method <- unique(method)
  levels <- unique(check_levels(levels))
  if (inherits(x, "bb_ud") && is.null(y)) {
    stop_arg("y", "must be given to compare a single distribution `x`; for the overlaps within ",
             "a herd, give the list of distributions as `x`")
  }
  pair <- inherits(x, "bb_ud") && inherits(y, "bb_ud")
  xs <- overlap_uds(x, "x")
  ys <- if (is.null(y)) xs else overlap_uds(y, "y")
  same_overlap_grid(c(xs, ys), c(overlap_labels(xs, "x"), overlap_labels(ys, "y")))

  # The isopleth regions of each level, computed once for all the methods that use them.
  ranged <- intersect(method, c("UDOI", "HR", "PHR"))
  ranges <- lapply(if (length(ranged)) levels, function(level) {
    of_x <- lapply(xs, home_range_cells, level = level)
    list(x = of_x, y = if (is.null(y)) of_x else lapply(ys, home_range_cells, level = level))
  })
  indices <- list()
  for (m in method) {
    at <- if (m %in% ranged) seq_along(levels) else NA_integer_
    for (k in at) {
      level <- levels[k]
      value <- overlap_matrix(xs, ys, m, if (!is.na(k)) ranges[[k]])
      if (pair) value <- value[1, 1]
      name <- if (is.na(level) || length(levels) == 1L) m else paste(m, format(level))
      indices[[name]] <- value
    }
  }
  if (length(indices) == 1L) indices[[1]] else indices
}

# A distribution or a list of them, as a list. The periods of several
# animals are one list of their distributions, named `id.period` as the
# layers of as_spatraster().
overlap_uds <- function(x, arg) {
  if (inherits(x, "bb_ud")) return(list(x))
  if (inherits(x, "bb_ud_periods_list")) {
    ids <- names(x) %||% seq_along(x)
    x <- unlist(lapply(seq_along(x), function(i) {
      stats::setNames(unclass(x[[i]]), paste(ids[i], names(x[[i]]), sep = "."))
    }), recursive = FALSE)
  }
  # bb_ud() of a list of tracks gives a bb_ud_list; other objects are no list
  if (!is.list(x) || (is.object(x) && !inherits(x, "bb_ud_list")) || !length(x)) {
    stop_arg(arg, "must be a utilisation distribution made by bb_ud(), or a list of them, not ",
             describe_type(x), if (is.character(x)) "; name the index: method = \"BA\"")
  }
  labels <- overlap_labels(x, arg)
  for (i in seq_along(x)) check_ud(x[[i]], labels[i])
  x
}

overlap_labels <- function(uds, arg) {
  if (length(uds) == 1L && is.null(names(uds))) return(arg)
  if (is.null(names(uds))) {
    sprintf("%s[[%d]]", arg, seq_along(uds))
  } else {
    sprintf("%s$%s", arg, names(uds))
  }
}

# The cells are compared one by one, so every distribution must lie on the
# same cell centres (to rounding) and in one coordinate reference system.
same_overlap_grid <- function(uds, labels) {
  first <- uds[[1]]
  for (i in seq_along(uds)[-1]) {
    u <- uds[[i]]
    if (!same_cells(first, u)) {
      stop_lormet(sprintf(paste("`%s` and `%s` lie on different grids;",
                                "overlaps compare cell by cell:",
                                "compute the distributions on one grid, such as",
                                "bb_ud(tracks, grid = bb_grid(tracks, cell_size, buffer))"),
                          labels[1], labels[i]), "lormet_error_grids")
    }
  }
  names(uds) <- labels
  shared_crs(uds)
  invisible(TRUE)
}

# One index between every element of `xs` (rows) and of `ys` (columns);
# `ranges` holds the isopleth regions of both for the methods that use them.
overlap_matrix <- function(xs, ys, method, ranges) {
  out <- matrix(NA_real_, length(xs), length(ys), dimnames = list(names(xs), names(ys)))
  for (i in seq_along(xs)) for (j in seq_along(ys)) {
    out[i, j] <- overlap_index(xs[[i]], ys[[j]], method, ranges$x[[i]], ranges$y[[j]])
  }
  out
}

# The isopleth region at `level` as weights per cell, as ud_area() counts it; NA
# when the level has no complete isopleth on the grid (levels_off_grid()
# warns).
home_range_cells <- function(ud, level) {
  if (levels_off_grid(ud, level)) return(NA)
  isopleth_weights(ud, level)
}

overlap_index <- function(ud_x, ud_y, method, range_x, range_y) {
  if (method %in% c("UDOI", "HR", "PHR") && anyNA(range_x)) return(NA_real_)
  if (method %in% c("UDOI", "HR") && anyNA(range_y)) return(NA_real_)
  # Each distribution's cells are kept over its window (and the regions of
  # isopleth_weights() with them); beyond it they are +0. A sum over the
  # grid then takes the same terms in the same order from the cells both
  # windows share (all but HD) or from those of either (HD), the others
  # adding +0, which changes no sum.
  wx <- ud_window(ud_x)
  wy <- ud_window(ud_y)
  if (method == "HD") {
    nx <- length(ud_x$x)
    at_x <- window_positions(wx, nx)
    at_y <- window_positions(wy, nx)
    at <- sort(unique(c(at_x, at_y)))
    p <- numeric(length(at))
    q <- numeric(length(at))
    p[match(at_x, at)] <- ud_cells(ud_x)
    q[match(at_y, at)] <- ud_cells(ud_y)
    return(sqrt(sum((sqrt(p) - sqrt(q))^2) + ud_x$outside + ud_y$outside))
  }
  meet <- window_intersection(wx, wy)
  shared <- function(cells, own) {
    if (is.null(meet)) return(numeric())
    cells[meet[["x0"]]:meet[["x1"]] - own[["x0"]] + 1L,
          meet[["y0"]]:meet[["y1"]] - own[["y0"]] + 1L]
  }
  p <- shared(ud_cells(ud_x), wx)
  q <- shared(ud_cells(ud_y), wy)
  in_x <- if (method %in% c("UDOI", "HR", "PHR")) shared(range_x, wx)
  in_y <- if (method %in% c("UDOI", "HR")) shared(range_y, wy)
  switch(method,
    BA = sum(sqrt(p * q)),
    VI = sum(pmin(p, q)),
    UDOI = sum(pmin(in_x, in_y)) * sum(p * q),
    HR = sum(pmin(in_x, in_y)) / sum(range_x),
    PHR = sum(q * in_x)
  )
}
