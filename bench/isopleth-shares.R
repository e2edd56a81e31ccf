# The share of a path's points within each isopleth of a distribution, for
# the calibration benchmarks (bench/calibration.R, bench/smoothing.R).
# Sourced from the project root: source("bench/isopleth-shares.R").

# A point's cell counts in full when the cells up to it hold no more than the
# level, the crossing cell by the share of its probability the level takes.
shares_inside <- function(ud, x, y, levels = c(0.5, 0.95)) {
  total <- sum(ud$z) + ud$outside
  volume <- lormet:::ud_volume(ud)
  before <- volume - ud$z / total
  cell <- ud$grid$cell_size
  i <- round((x - ud$x[1]) / cell) + 1
  j <- round((y - ud$y[1]) / cell) + 1
  on <- i >= 1 & i <= length(ud$x) & j >= 1 & j <= length(ud$y)
  k <- cbind(i[on], j[on])
  vapply(levels, function(level) {
    v <- volume[k]
    b <- before[k]
    inside <- ifelse(v <= level, 1, ifelse(b >= level, 0, (level - b) / (v - b)))
    sum(inside) / length(x)
  }, numeric(1))
}
