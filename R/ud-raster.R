# The raster of given states on a grid: in fixed blocks of states and
# stripes of grid rows, each stripe's cells the doubles of one native call,
# and the point masses among the states binned into the cells that hold them.

# The raster of `states` on `grid` as probability per cell (x rows by y
# columns) over `window` (see raster_window(); by default the whole grid),
# `total_weight` being that of all states when these are a part of them.
# States no wider than point_mass_variance() are point masses, binned into
# their cells; the others go to the native raster in the grid's local frame,
# restricted to the window's centres, in stripes of the window's rows (see
# stripes.R), each stripe over all the states that reach it, so that every
# cell holds exactly the doubles of one native call over the whole frame.
ud_raster_stripes <- function(states, grid, total_weight = sum(states[4, ]),
                              stripes = NULL, workers = NULL,
                              window = full_window(length(grid$x), length(grid$y))) {
  # states handed over with take(): this frame holds the only reference
  states <- taken(states)
  force(total_weight)
  point <- states[3, ] <= point_mass_variance(grid)
  any_point <- any(point)
  size <- window_dim(window)
  nx <- size[1]
  ny <- size[2]
  # the point masses' raster, where there are any (the others add to it)
  z <- if (any_point) point_mass_raster(states[, point, drop = FALSE], grid, total_weight, window)
  if (all(point)) return(z %||% matrix(0, nx, ny))
  if (is.null(workers) && stripe_workers() <= 1L) workers <- 1L
  if (identical(workers, 1L)) stripes <- stripes %||% stripe_count(as.double(nx) * ny, ny, 1L)
  if (identical(workers, 1L) && stripes == 1L) {
    # One native call in this process: the states it takes as its four
    # vectors, and nothing else of them kept (the native call copies them).
    frame <- window_frame(grid_frame(grid), window)
    m <- length(point)
    keep <- if (any_point) !point else TRUE
    # For many states, full collections: before the rows are taken out of
    # the matrix, so that they are all there is besides it, and after, when
    # the matrix is garbage, and old, so that it is freed before the native
    # call copies the rows (for few states they would cost more time than
    # the memory is worth).
    if (m > ud_piece_size) invisible(gc())
    if (m <= ud_block_states) {
      rows <- frame_rows(states, keep, frame)
      rm(states, keep)
      if (m > ud_piece_size) invisible(gc())
      part <- ud_raster_xy(rows[[1]], rows[[2]], rows[[3]], rows[[4]], frame$x, frame$y) /
        (4 * total_weight)
      rm(rows)
    } else {
      # the blocks' rasters added in block order (see ud_block_states)
      part <- NULL
      for (lo in seq.int(1L, m, by = ud_block_states)) {
        cols <- lo:min(m, lo + ud_block_states - 1L)
        own <- if (any_point) !point[cols] else TRUE
        if (!any(own)) next
        rows <- frame_rows(states[, cols, drop = FALSE], own, frame)
        one <- ud_raster_xy(rows[[1]], rows[[2]], rows[[3]], rows[[4]], frame$x, frame$y) /
          (4 * total_weight)
        rm(rows)
        part <- if (is.null(part)) one else part + one
        rm(one)
      }
      rm(states)
    }
    return(if (any_point) z + part else part)
  }
  raster <- ud_raster_parts(states, grid, total_weight, point, window)
  rm(states, point)
  workers <- workers %||% workers_for(raster$seconds)
  stripes <- stripes %||% stripe_count(as.double(nx) * ny, ny, workers)
  blocked <- workers > 1L && ud_blocks_apart(raster)
  jobs <- if (blocked) ud_block_jobs(raster, workers)
          else if (workers > 1L) ud_stripe_jobs(raster, stripes, balanced = TRUE)
          else local({
            rows <- ud_stripe_rows(raster, stripes, FALSE)
            lazy_jobs(length(rows), function(i) ud_stripe_job(raster, rows[[i]]))
          })
  if (workers > 1L) rm(raster)
  # without point masses the cells of z are all +0, to which a sum adds nothing
  if (!any_point) z <- matrix(0, nx, ny)
  if (blocked) {
    # each stripe's blocks added in block order once all are back
    parts <- list()
    run_stripes(jobs, ud_stripe, function(part) parts[[length(parts) + 1L]] <<- part,
                "Utilisation distribution", workers)
    first <- vapply(parts, function(part) part$rows[1], integer(1))
    place <- vapply(parts, `[[`, integer(1), "order")
    for (r in unique(first)) {
      own <- parts[which(first == r)[order(place[first == r])]]
      spread <- own[[1]]$z
      for (part in own[-1]) spread <- spread + part$z
      z[, own[[1]]$rows] <- if (any_point) z[, own[[1]]$rows] + spread else spread
    }
    return(z)
  }
  run_stripes(jobs, ud_stripe, function(part) {
    z[, part$rows] <<- if (any_point) z[, part$rows] + part$z else part$z
  }, "Utilisation distribution", workers)
  z
}

# Whether the parallel jobs of a raster of several blocks of states are its
# blocks (each block's states paying their erfs once) rather than stripes of
# rows over all blocks: when the rasters of all its blocks over the window,
# which are held until each stripe's blocks are added in order, take at
# most `ud_block_cells` cells.
ud_blocks_apart <- function(raster) {
  !is.null(raster$block) &&
    as.double(raster$block[length(raster$block)] - raster$block[1] + 1) * raster$nx * raster$ny <=
      ud_block_cells
}

# Cells (8 bytes each) of the blocks' rasters held at once: 256 MB.
ud_block_cells <- 2^25

# The jobs of a raster's blocks over `workers`: each block on the rows of
# each of as many stripes as the workers need beyond the blocks, with its
# block's place (`order`).
ud_block_jobs <- function(raster, workers) {
  ends <- cumsum(rle(raster$block)$lengths)
  starts <- c(1L, ends[-length(ends)] + 1L)
  rows <- ud_stripe_rows(raster, ceiling(workers / length(ends)), TRUE)
  reach <- raster$reach
  jobs <- list()
  for (r in rows) {
    for (k in seq_along(ends)) {
      keep <- starts[k]:ends[k]
      keep <- keep[reach$all[keep] | (reach$first[keep] <= r[length(r)] & reach$last[keep] >= r[1])]
      if (!length(keep)) next
      jobs[[length(jobs) + 1L]] <- list(states = raster$states[, keep, drop = FALSE],
                                        x = raster$frame$x, y = raster$frame$y[r], rows = r,
                                        order = k, scale = raster$scale,
                                        work = ud_stripe_work(raster, r, keep))
    }
  }
  jobs[order(-vapply(jobs, `[[`, numeric(1), "work"))]
}

# The mean x, mean y, variance and weight of the states `keep`, the means in
# the local frame as states_in_frame() gives them.
frame_rows <- function(states, keep, frame) {
  origin <- attr(frame, "origin")
  if (isTRUE(keep) || all(keep)) {
    # each row filled a piece of columns at a time (a row taken whole would
    # also take an index of its columns), for many states with the young
    # generation collected after each piece
    # (four variables, not a list: a list's element is copied when changed)
    m <- ncol(states)
    x <- numeric(m)
    y <- numeric(m)
    var <- numeric(m)
    weight <- numeric(m)
    piece <- 65536L
    for (lo in seq.int(1L, m, by = piece)[m > 0L]) {
      cols <- lo:min(m, lo + piece - 1L)
      x[cols] <- states[1, cols] - origin[["x"]]
      y[cols] <- states[2, cols] - origin[["y"]]
      var[cols] <- states[3, cols]
      weight[cols] <- states[4, cols]
      rm(cols)
      if (m > ud_piece_size) invisible(gc(full = FALSE))
    }
    return(list(x, y, var, weight))
  }
  list(states[1, keep] - origin[["x"]], states[2, keep] - origin[["y"]], states[3, keep],
       states[4, keep])
}

# The states of a raster that are not point masses (`point`), made ready
# for stripes of `window`: in the grid's local frame (NULL when there are
# none) with the window's rows they reach, each row's work and an estimate
# of the seconds of the whole raster in one process.
ud_raster_parts <- function(states, grid, total_weight,
                            point = states[3, ] <= point_mass_variance(grid),
                            window = full_window(length(grid$x), length(grid$y)),
                            block = NULL) {
  block <- block %||% state_blocks(ncol(states))
  if (any(point)) {
    states <- states[, !point, drop = FALSE]
    block <- block[!point]
  }
  if (!ncol(states)) return(list(states = NULL, seconds = 0))
  # the native raster works in the grid's local frame (grid_frame()), where
  # the cells share their edges exactly at any offset of the coordinates
  frame <- window_frame(grid_frame(grid), window)
  states <- states_in_frame(states, frame)
  nx <- length(frame$x)
  ny <- length(frame$y)
  reach <- state_rows(states, frame)
  row_work <- stripe_row_work(reach, nx, ny)
  list(states = states, block = if (max(block) > min(block)) block, frame = frame, nx = nx, ny = ny,
       reach = reach, row_work = row_work,
       spread_work = stripe_row_work(reach, nx, ny, spread = TRUE),
       scale = 4 * total_weight,
       seconds = ud_stripe_seconds(sum(row_work), sum(reach$columns), ncol(states)))
}

# The native raster's work (seconds) per state that reaches a stripe: an
# erf per column and row of its window there (the most of the work, so that
# a state pays its erfs along x again in every stripe it reaches), a cell
# update per cell of it and a start per component; R's per state of an
# animal whose pool piece computes its states (its bridge and window), and
# the fields of the distribution, which the piece of the first block
# computes (the mass beyond the grid, the bridges' median width); and the
# copy of each cell of the result. Measured on the eight wolves of
# bench/workers.R (the states: 0.07 s, the fields: 0.09 s for the largest
# wolf's 259,164 states).
ud_raster_rates <- c(erf = 2e-8, cell = 4e-11, component = 1e-6, state = 3e-7, fields = 3.5e-7,
                     cell_copy = 2e-8)

# The seconds of a stripe in one process: the work of its rows
# (stripe_row_work()), the erfs along the columns of each state that reaches
# it and its start.
ud_stripe_seconds <- function(row_seconds, columns, components) {
  row_seconds + ud_raster_rates[["erf"]] * columns + ud_raster_rates[["component"]] * components
}

# The stripe jobs of ud_raster_parts(): `stripes` runs of rows, each with the
# states that reach it and its estimated seconds (`work`). Balanced stripes
# (for workers) are of equal work, the others of equal cells, which bounds
# the memory a stripe takes in one process.
ud_stripe_jobs <- function(raster, stripes, balanced) {
  lapply(ud_stripe_rows(raster, stripes, balanced), function(r) ud_stripe_job(raster, r))
}

ud_stripe_job <- function(raster, r) {
  keep <- ud_stripe_states(raster, r)
  states <- if (length(keep) == ncol(raster$states)) {
    raster$states
  } else {
    raster$states[, keep, drop = FALSE]
  }
  list(states = states, block = raster$block[keep], x = raster$frame$x, y = raster$frame$y[r],
       rows = r, scale = raster$scale, work = ud_stripe_work(raster, r, keep))
}

ud_stripe_rows <- function(raster, stripes, balanced) {
  if (balanced) stripe_rows(raster$ny, stripes, raster$spread_work)
  else stripe_rows(raster$ny, stripes)
}

# The states that reach rows `r`, and the stripe's estimated seconds.
ud_stripe_states <- function(raster, r) {
  reach <- raster$reach
  which(reach$all | (reach$first <= r[length(r)] & reach$last >= r[1]))
}
ud_stripe_work <- function(raster, r, keep = ud_stripe_states(raster, r)) {
  ud_stripe_seconds(sum(raster$row_work[r]), sum(raster$reach$columns[keep]), length(keep))
}

# One stripe's probabilities (x rows by the stripe's y columns), with its rows.
ud_stripe <- function(job) {
  s <- job$states
  block <- job$block
  if (is.null(block) || block[1] == block[length(block)]) {
    return(list(rows = job$rows, order = job$order,
                z = ud_raster_xy(s[1, ], s[2, ], s[3, ], s[4, ], job$x, job$y) / job$scale))
  }
  z <- NULL
  # (the blocks of the states come in order)
  ends <- cumsum(rle(block)$lengths)
  for (k in seq_along(ends)) {
    own <- (if (k == 1L) 1L else ends[k - 1L] + 1L):ends[k]
    one <- ud_raster_xy(s[1, own], s[2, own], s[3, own], s[4, own], job$x, job$y) / job$scale
    z <- if (is.null(z)) one else z + one
  }
  list(rows = job$rows, z = z)
}

# States of a raster are summed in blocks of `ud_block_states` consecutive
# states (by their place among all the states of the raster, point masses
# included): each block's raster is one native call, and the blocks' rasters
# are added in block order, the same blocks for any plan and number of
# workers. A pool of animals gives an animal's blocks to different workers,
# each block's states paying their erfs once, rather than cutting it into
# runs of rows whose states pay their erfs along x again in every run they
# reach. A raster of one block is one native call over all its states; of
# several, its cells differ from that call's by the rounding of the sums
# (the large-rasters article gives the measured difference). Blocks of 2^16 states keep the
# additions of their rasters far below the native work on any grid of a
# single stripe (bench/workers.R).
ud_block_states <- 65536L

# The block of each of `count` states in order (1, 2, ...).
state_blocks <- function(count, size = ud_block_states) {
  (seq_len(count) - 1L) %/% size + 1L
}

# The grid rows each state can reach, and the columns it spans. The native
# raster takes a component's erf differences across a cell as exactly 0 where
# both edges lie beyond 8 of its standard deviations sqrt(2 v) on one side
# (erf is exactly +-1 there): such cells receive +0, which changes no cell.
# Rows beyond 9 of them and half a cell more are thus untouched, with room for
# the rounding of the edges, and a state is left out of a stripe it cannot
# reach. A state with a value that is not finite may write NaN anywhere (the
# native raster then visits every cell) and goes to every stripe (`all`).
state_rows <- function(states, grid) {
  h <- (grid$x[2] - grid$x[1]) / 2
  radius <- 9 * sqrt(2 * states[3, ]) + 2 * h
  finite <- is.finite(states[1, ]) & is.finite(states[2, ]) & is.finite(radius) &
    is.finite(states[4, ])
  radius[!finite] <- 0
  list(first = findInterval(states[2, ] - radius, grid$y, left.open = TRUE) + 1L,
       last = findInterval(states[2, ] + radius, grid$y),
       columns = pmin(length(grid$x), 1 + radius / h),
       all = !finite)
}

# An estimate of each row's work in seconds (ud_raster_rates): for every
# state that reaches it, the erf of the row and the cell updates of the
# state's columns. With `spread`, each state's erfs along its columns and
# its start too, shared among the rows it reaches (a stripe pays them whole
# for every state that reaches it), for stripes of about equal work. A
# sample of states (sample_reach()) has the `weight` of each, the states it
# stands for.
stripe_row_work <- function(reach, nx, ny, spread = FALSE) {
  rate <- ud_raster_rates
  all <- reach$all %||% FALSE
  ok <- !all & reach$first <= reach$last & reach$first <= ny & reach$last >= 1L
  change <- numeric(ny + 1L)
  first <- pmax(1L, reach$first[ok])
  last <- pmin(ny, reach$last[ok])
  cols <- reach$columns[ok]
  per_row <- rate[["erf"]] + rate[["cell"]] * cols
  if (spread) per_row <- per_row + (rate[["erf"]] * cols + rate[["component"]]) / (last - first + 1)
  if (!is.null(reach$weight)) per_row <- per_row * reach$weight[ok]
  add <- rowsum(per_row, first, reorder = FALSE)
  change[as.integer(rownames(add))] <- add[, 1]
  sub <- rowsum(per_row, last + 1L, reorder = FALSE)
  at <- as.integer(rownames(sub))
  change[at] <- change[at] - sub[, 1]
  cumsum(change)[seq_len(ny)] + sum(all) * (rate[["erf"]] + rate[["cell"]] * nx)
}

# The raster of the point masses among the states, binned into the cells
# that hold them: a mass on an edge shared by two cells is split between
# them, one on a corner between four. A normal of tiny width would do the
# same only where neighbouring cells share their edges bit for bit; with
# centres that are rounded (cell sizes such as 1.1 at coordinates of
# millions) the edges leave gaps and overlaps of a few ulps, which swallow or
# double the whole of such a narrow normal.
point_mass_raster <- function(states, grid, total_weight,
                              window = full_window(length(grid$x), length(grid$y))) {
  h <- (grid$x[2] - grid$x[1]) / 2
  sd <- sqrt(point_mass_variance(grid))
  fx <- axis_shares(states[1, ], grid$x, h, sd)
  fy <- axis_shares(states[2, ], grid$y, h, sd)
  # cells of the window, which holds every cell a point mass reaches
  size <- window_dim(window)
  nx <- size[1]
  z <- matrix(0, nx, size[2])
  for (a in fx) for (b in fy) {
    mass <- states[4, ] * a$share * b$share / total_weight
    hit <- mass > 0
    if (!any(hit)) next
    cell <- (b$cell[hit] - window[["y0"]]) * nx + (a$cell[hit] - window[["x0"]] + 1L)
    sums <- rowsum(mass[hit], cell)
    at <- as.numeric(rownames(sums))
    z[at] <- z[at] + sums[, 1]
  }
  z
}
