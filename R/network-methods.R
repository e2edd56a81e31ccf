# The methods of an encounter network (bb_encounter_network, network.R):
# subsetting, print, the plot of its edges between the animals' mean
# locations (nodes, labels on their free side) and its sf lines.

#' @export
`[.bb_encounter_network` <- function(x, ...) {
  out <- NextMethod()
  if (!is.data.frame(out) || !all(network_columns %in% names(out))) {
    if (is.data.frame(out)) class(out) <- "data.frame"
    return(out)
  }
  new_encounter_network(out, attr(x, "distance"), attr(x, "crs"), attr(x, "animals"))
}

#' @export
print.bb_encounter_network <- function(x, ...) {
  animals <- attr(x, "animals")$id %||% unique(c(x$id1, x$id2))
  cat(sprintf(paste("<bb_encounter_network> %d animals, %d pair%s tracked at the same time;",
                    "encounters within %s\n"),
              length(animals), nrow(x), if (nrow(x) == 1L) "" else "s",
              format_length(attr(x, "distance") %||% NA, x)))
  if (!nrow(x)) return(invisible(x))
  # the words and the figure of encounter_probability()'s print
  tracked <- x$tracked_time %||% x$overlap
  shown <- data.frame(id1 = x$id1, id2 = x$id2,
                      tracked_together = vapply(tracked, function(s) format(as_duration(s)), ""),
                      expected_time = vapply(x$expected_time, format_duration, ""),
                      linear_time = vapply(x$linear_time, format_duration, ""),
                      encounters = x$encounters)
  if (!is.null(x$p_adjusted)) {
    shown$ratio <- format(x$ratio, digits = 3)
    shown$p_value <- format.pval(x$p_value, digits = 3)
    shown$p_adjusted <- format.pval(x$p_adjusted, digits = 3)
    if (!is.null(x$tested)) shown$p_value[!x$tested] <- shown$p_adjusted[!x$tested] <- "untested"
  }
  print(utils::head(shown, 20), row.names = FALSE)
  if (nrow(x) > 20) cat(sprintf("# ... %d more pairs\n", nrow(x) - 20))
  invisible(x)
}

#' Plot an encounter network
#'
#' The animals at the mean locations of their fixes, named (also those
#' tracked at the same time as no other), and an edge
#' between every pair tracked at the same time, its width and colour by the
#' expected time the two spent within the encounter distance; pairs
#' expected within it for less than a second (such as animals kilometres
#' apart, whose bridges give times like 1e-100 seconds) are dotted in light
#' grey, under the others. Animals whose mean locations nearly coincide
#' (they share a range) have their edge drawn as a ring around both, which
#' their nodes would otherwise hide. The legend gives the times in
#' days, hours, minutes or seconds, whichever suits the longest.
#'
#' @param x A `bb_encounter_network` from [encounter_network()].
#' @param col Colours for expected times from the shortest to the longest.
#' @param max_width Line width of the edge of the longest expected time.
#' @param xlab,ylab Axis titles; by default in the units of the coordinate
#'   reference system.
#' @param asp,main Passed to [graphics::plot()].
#' @param ... Further arguments to [graphics::plot()], such as `xlim`.
#' @return `x`, invisibly.
#' @family encounters
#' @export
#' @examples
#' herd <- rbind(cbind(id = "a", as.data.frame(bb_simulate(60, seed = 1))),
#'               cbind(id = "b", as.data.frame(bb_simulate(60, seed = 2))),
#'               cbind(id = "c", as.data.frame(bb_simulate(60, seed = 3))))
#' tracks <- bb_track(herd, error = "error", id = "id")
#' plot(encounter_network(tracks, distance = 300, diffusion = 10, time_step = 600))
plot.bb_encounter_network <- function(x, col = rev(grDevices::hcl.colors(20, "YlOrRd"))[-(1:6)],
                                      max_width = 8, xlab = NULL, ylab = NULL, asp = 1,
                                      main = NULL, ...) {
  max_width <- check_number(max_width, "max_width", min = 0, min_open = TRUE)
  nodes <- network_nodes(x)
  span <- function(v) range(v) + c(-0.12, 0.12) * max(diff(range(nodes$x)), diff(range(nodes$y)), 1)
  titles <- map_axis_titles(x)
  graphics::plot(span(nodes$x), span(nodes$y), type = "n", xlab = xlab %||% titles[["x"]],
                 ylab = ylab %||% titles[["y"]], asp = asp, main = main, axes = FALSE, ...)
  draw_map_axes()
  longest <- max(c(x$expected_time, 0))
  unit <- duration_unit(longest)
  share <- if (longest > 0) x$expected_time / longest else rep(0, nrow(x))
  edge_col <- col[pmax(1L, ceiling(share * length(col)))]
  # Bridges give any two animals a positive expected time; below a second
  # it is no encounter worth an edge.
  met <- x$expected_time >= no_encounter_time
  # Animals that share a range have mean locations close together, and the
  # edge between them, often the strongest, would hide under their nodes: an
  # edge shorter than a few node sizes is drawn as a ring around both.
  node <- graphics::strwidth("M", cex = 1.6)
  length_of <- sqrt((x$x2 - x$x1)^2 + (x$y2 - x$y1)^2)
  # the longest drawn last, on top; edges of no encounter first, faint
  for (k in order(met, x$expected_time)) {
    width <- 0.5 + (max_width - 0.5) * share[k]
    if (!met[k]) {
      graphics::segments(x$x1[k], x$y1[k], x$x2[k], x$y2[k], col = no_encounter_col, lty = 3,
                         lwd = 0.8)
    } else if (length_of[k] < 3 * node) {
      graphics::symbols((x$x1[k] + x$x2[k]) / 2, (x$y1[k] + x$y2[k]) / 2,
                        circles = length_of[k] / 2 + 0.9 * node, inches = FALSE, add = TRUE,
                        fg = edge_col[k], lwd = width)
    } else {
      graphics::segments(x$x1[k], x$y1[k], x$x2[k], x$y2[k], col = edge_col[k], lwd = width,
                         lend = "round")
    }
  }
  graphics::points(nodes$x, nodes$y, pch = 21, bg = "white", col = "grey20", cex = 1.6)
  # names of animals in a ring outside it
  ringed <- met & length_of < 3 * node
  in_ring <- nodes$id %in% c(x$id1[ringed], x$id2[ringed])
  sides <- label_sides(nodes, cex = 0.9)
  for (inside in c(FALSE, TRUE)) {
    k <- in_ring == inside
    if (any(k)) {
      graphics::text(nodes$x[k], nodes$y[k], labels = nodes$id[k], pos = sides[k],
                     offset = if (inside) 2.2 else 0.8, cex = 0.9)
    }
  }
  if (nrow(x)) {
    marks <- if (any(met)) pretty(c(0, longest / unit$seconds), n = 4) else numeric()
    marks <- marks[marks > 0 & marks <= longest / unit$seconds]
    at <- marks * unit$seconds / longest
    none <- any(!met)
    title <- sprintf("expected %s within %s", unit$name,
                     format_length(attr(x, "distance") %||% NA, x))
    # legend() sizes its box by the items, not the title
    graphics::legend(emptiest_corner(nodes$x, nodes$y),
                     text.width = 0.75 * graphics::strwidth(title, cex = 0.8),
                     legend = c(format(marks), if (none) "none"),
                     lwd = c(0.5 + (max_width - 0.5) * at, if (none) 0.8),
                     lty = c(rep(1, length(marks)), if (none) 3),
                     col = c(col[pmax(1L, ceiling(at * length(col)))], if (none) no_encounter_col),
                     title = title, title.adj = 0, bty = "n", cex = 0.8, seg.len = 3)
  }
  invisible(x)
}

no_encounter_col <- "grey65"

# One row per animal of the network, at its mean location; without the
# animals kept by encounter_network(), those of the edges.
network_nodes <- function(x) {
  nodes <- attr(x, "animals")
  if (!is.null(nodes)) return(nodes)
  if (!nrow(x)) stop_arg("x", "has no animals: there is no network to draw")
  nodes <- data.frame(id = c(x$id1, x$id2), x = c(x$x1, x$x2), y = c(x$y1, x$y2))
  nodes[!duplicated(nodes$id), , drop = FALSE]
}

# Sides of the nodes for their names (text()'s pos: 3 above, 1 below, 4
# right, 2 left), each the first whose box clears the names placed so far,
# so that animals that live close together keep legible names.
label_sides <- function(nodes, cex) {
  w <- graphics::strwidth(nodes$id, cex = cex)
  h <- graphics::strheight("M", cex = cex) * 1.6
  gap <- graphics::strwidth("M", cex = cex) * 0.8
  boxes <- matrix(NA_real_, nrow(nodes), 4)
  sides <- integer(nrow(nodes))
  box_at <- function(k, side) {
    cx <- nodes$x[k] + c(0, 0, gap + w[k] / 2, -gap - w[k] / 2)[match(side, c(3, 1, 4, 2))]
    cy <- nodes$y[k] + c(h * 0.9, -h * 0.9, 0, 0)[match(side, c(3, 1, 4, 2))]
    c(cx - w[k] / 2, cx + w[k] / 2, cy - h / 2, cy + h / 2)
  }
  clear <- function(b, placed) {
    !any(b[1] < placed[, 2] & placed[, 1] < b[2] & b[3] < placed[, 4] & placed[, 3] < b[4])
  }
  for (k in order(nodes$x)) {
    placed <- boxes[!is.na(boxes[, 1]), , drop = FALSE]
    free <- Filter(function(side) clear(box_at(k, side), placed), c(3, 1, 4, 2))
    sides[k] <- if (length(free)) free[[1]] else 3
    boxes[k, ] <- box_at(k, sides[k])
  }
  sides
}

# Edges as sf lines between the animals' mean locations, registered with
# sf's generic when sf is loaded.
#' @exportS3Method sf::st_as_sf
st_as_sf.bb_encounter_network <- function(x, ...) { # nolint: object_name_linter. S3 method
  need_package("sf", "st_as_sf() of an encounter network")
  lines <- lapply(seq_len(nrow(x)), function(k) {
    sf::st_linestring(matrix(c(x$x1[k], x$x2[k], x$y1[k], x$y2[k]), 2))
  })
  edges <- as.data.frame(x)
  class(edges) <- "data.frame"
  attr(edges, "distance") <- NULL
  attr(edges, "crs") <- NULL
  attr(edges, "animals") <- NULL
  sf::st_sf(edges, geometry = sf::st_sfc(lines, crs = attr(x, "crs") %||% sf::NA_crs_), ...)
}
