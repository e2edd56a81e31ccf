# bb_ud() of a list of tracks as a pool of tasks (see run_animal_pool()):
# each animal's plan, made in this process before any states, from its
# bridge profile (ud_plan()); a part of the animal on a worker, the whole
# distribution or a piece of its blocks of states (ud_piece()); and the
# distribution of an animal's pieces (ud_assemble(), the blocks' rasters
# added in block order). Each step starts from the animal prepared by
# ud_prepare().

# The plan and the part of an animal for the pool, from bb_ud()'s arguments.
ud_plan_of <- function(track, ...) ud_plan(ud_prepare(track, ..., places = TRUE))
ud_part_of <- function(track, ..., rows = NULL) {
  if (is.null(rows)) ud_whole(ud_prepare(track, ...)) else ud_piece(ud_prepare(track, ...), rows)
}

# An animal's plan for a pool, from its bridge profile: the estimated
# seconds of its raster whole (`work`), the most pieces it may be cut into
# (its blocks of states, see ud_block_states), the blocks of n pieces of
# about equal work (`cuts(n)`) and the estimated seconds of pieces of
# blocks (`sizes(blocks)`), each piece computing the animal's states again.
# The profile's points, each standing for its share of the states, place
# the work on the grid; a block's share of the raster is its share of the
# states. A distribution by periods is not cut.
ud_plan <- function(prep) {
  prep <- taken(prep)
  track <- prep$walked
  profile <- prep$profile
  rule <- prep$rule
  grid <- prep$grid
  time_rule <- prep$time_rule
  periods <- prep$periods
  rm(prep)
  count <- length(rule$times)
  sample <- rule_sd_sample(profile, time_rule)
  at <- if (is.null(profile$ends)) {
    list(x = rep_len(track$x, length(sample$sd)), y = rep_len(track$y, length(sample$sd)))
  } else {
    list(x = c(profile$x, profile$ends_x[1, ], profile$ends_x[2, ]),
         y = c(profile$y, profile$ends_y[1, ], profile$ends_y[2, ]))
  }
  weight <- if (sum(sample$weight) > 0) {
    count * sample$weight / sum(sample$weight)
  } else {
    rep(0, length(sample$sd))
  }
  reach <- sample_reach(at, sample$sd, weight, grid)
  ny <- length(grid$y)
  # a piece returns a raster of the animal's window for each of its blocks
  window <- estimated_window(track, profile$widest, grid)
  cells <- (window[["x1"]] - window[["x0"]] + 1) * (window[["y1"]] - window[["y0"]] + 1)
  rm(track, profile, rule, grid, sample, at, weight)
  r <- ud_raster_rates
  raster <- pool_piece_seconds(reach, seq_len(ny), count, 0) -
    (r[["state"]] + r[["fields"]]) * count
  rm(reach)
  blocks <- ceiling(count / ud_block_states)
  held <- pmin(count, seq_len(blocks) * ud_block_states) - (seq_len(blocks) - 1) * ud_block_states
  sizes <- function(pieces) {
    vapply(pieces, function(b) {
      own <- r[["state"]] + if (b[1] == 1L) r[["fields"]] else 0
      raster * sum(held[b]) / max(1, count) + own * count + r[["cell_copy"]] * cells * length(b)
    }, numeric(1))
  }
  work <- sizes(list(seq_len(max(1L, blocks))))
  if (!is.null(periods) || blocks <= 1L) return(list(work = work, most = 1L))
  list(work = work, most = blocks, sizes = sizes,
       cuts = function(n) {
    # runs of whole blocks, of about as many blocks each
    unname(split(seq_len(blocks), ceiling(seq_len(blocks) * n / blocks)))
  })
}

# A piece of an animal's raster: for each of its `blocks` of states (see
# ud_block_states), that block's raster over the animal's window, with the
# doubles the whole raster adds up in block order (NULL for a block of point
# masses alone); the piece of the first block bins the point masses
# (`point`) and carries the fields of ud_finish(), which the other pieces
# leave to it. (The pool names a piece's part `rows`.) `prep` is a
# prepared animal (ud_prepare()), as for ud_states().
ud_piece <- function(prep, blocks) {
  prep <- taken(prep)
  grid <- prep$grid
  made <- ud_states(take("prep"), fields = blocks[1] == 1L)
  states <- taken(made$states)
  window <- made$window
  total <- sum(states[4, ])
  point <- states[3, ] <= point_mass_variance(grid)
  z_point <- if (blocks[1] == 1L && any(point)) {
    point_mass_raster(states[, point, drop = FALSE], grid, total, window)
  }
  m <- ncol(states)
  z <- lapply(blocks, function(b) {
    cols <- ((b - 1L) * ud_block_states + 1L):min(m, b * ud_block_states)
    own <- cols[!point[cols]]
    if (!length(own)) return(NULL)
    raster <- ud_raster_parts(states[, own, drop = FALSE], grid, total,
                              point = logical(length(own)), window = window)
    ud_stripe(ud_stripe_job(raster, seq_len(raster$ny)))$z
  })
  list(rows = blocks, z = z, point = z_point, fields = made$fields)
}

# The reach of a sample of states at means `at` with standard deviations
# `sd`, each standing for `weight` states: the native raster evaluates a
# state's erf differences on the columns and rows within 8 of its
# standard deviations sqrt(2 v) of its mean (`columns`, rows `first` to
# `last`); point masses are binned, at no work of the raster.
sample_reach <- function(at, sd, weight, grid) {
  variance <- sd^2
  spread <- is.finite(variance) & variance > point_mass_variance(grid) &
    is.finite(at$x) & is.finite(at$y)
  half <- 8 * sqrt(2 * ifelse(spread, variance, 0)) + grid$cell_size / 2
  x <- ifelse(spread, at$x, 0)
  y <- ifelse(spread, at$y, 0)
  keep <- spread & weight > 0
  list(columns = (findInterval(x + half, grid$x) - findInterval(x - half, grid$x))[keep],
       first = (findInterval(y - half, grid$y) + 1L)[keep],
       last = findInterval(y + half, grid$y)[keep],
       weight = weight[keep])
}

# The estimated seconds of a piece of `rows` of an animal with `count`
# states whose sample reaches as sample_reach() gives it, `cells` of the
# piece being kept.
pool_piece_seconds <- function(reach, rows, count, cells) {
  a <- rows[1]
  b <- rows[length(rows)]
  inside <- pmax(0, pmin(reach$last, b) - pmax(reach$first, a) + 1)
  hit <- inside > 0 & reach$columns > 0
  r <- ud_raster_rates
  per_state <- r[["erf"]] * (reach$columns + inside) + r[["cell"]] * reach$columns * inside +
    r[["component"]]
  sum((reach$weight * per_state)[hit]) +
    (r[["state"]] + if (a == 1L) r[["fields"]] else 0) * count + r[["cell_copy"]] * cells
}

# The distribution of an animal's pieces (see ud_piece()): the blocks'
# rasters added in block order, as ud_raster_stripes() adds them, then the
# point masses, with the fields of the piece of the first block.
ud_assemble <- function(pieces) {
  first <- pieces[[which(vapply(pieces, function(piece) !is.null(piece$fields), logical(1)))]]
  fields <- first$fields
  blocks <- unlist(lapply(pieces, `[[`, "rows"))
  rasters <- do.call(c, lapply(pieces, `[[`, "z"))
  spread <- NULL
  for (k in order(blocks)) {
    if (is.null(rasters[[k]])) next
    spread <- if (is.null(spread)) rasters[[k]] else spread + rasters[[k]]
  }
  z <- first$point
  dims <- window_dim(fields$window)
  z <- if (is.null(spread)) z %||% matrix(0, dims[1], dims[2])
       else if (is.null(z)) spread else z + spread
  ud_finish(fields, z)
}

# The pool of bb_ud(): the plan, part and assembly functions above. Defined
# after them: it takes their values when the package is built.
ud_pool <- list(plan = ud_plan_of, part = ud_part_of, assemble = ud_assemble)
