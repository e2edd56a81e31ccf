# The most Gauss-Legendre nodes each interval between fixes needs, from a
# model of the rule's error on it, which caps the default step's nodes.
#
# What is modelled: the states of an interval sample a smooth function of
# time, the interval's share of the distribution, and the n-node Gauss rule's
# error on it falls as exp(-beta n), beta = 2 log(1 + 1 / Q) (the rate of a
# function analytic in the Bernstein ellipse of parameter 1 + 1 / Q). The cell
# probabilities change fastest near the interval's narrower end, so Q is the
# bridge's standard deviation in the middle of the interval against the
# narrower end's, blurred by the cell: sqrt(e^2 + h^2 / 6), twice the
# variance h^2 / 12 of a uniform position along a cell's side h, which follows
# the measured errors. A wide bridge between narrow fixes needs more nodes.
# The move between the fixes against the middle width adds its own:
# Q^2 = (middle / end)^2 + (move / middle)^2. Each interval's error is its
# share of the tracked time tau_i times exp(-beta_i n_i); the nodes that give
# the fewest states for a total modelled error of `bound` equalise the
# marginal error per state, tau_i beta_i exp(-beta_i n_i) = lambda, so
# n_i = log(tau_i beta_i / lambda) / beta_i, with lambda = bound /
# sum(1 / beta_i) (the sum of the errors at the real-valued n_i). On 200 of
# Cilla's intervals the measured error falls 11 times from 5 to 10 nodes, the
# model's 11.4 times.
#
# Why it only caps: on a track of regular fixes the model asks as many nodes
# as the default step gives, or more (Q is about 4 on ordinary intervals of
# default cells), and the default's accuracy there is measured (total
# variation below 1e-3 against 32 nodes an interval), so those intervals keep
# the default's nodes and their doubles. The default step fills a long gap in
# proportion to its length, while its bridge is wide and smooth against the
# cells; there the model's nodes are fewer, and they are taken (and where
# gaps hold much of the time, the other intervals' shares fall and the few
# long or slow ones among them lose a node or two). With the bound of 0.01
# the capped rule keeps the buffalo and the wolves within 1e-3 of 32 nodes an
# interval, and regular simulated tracks where they were (bench/node-rule.R).

# The modelled total variation of the Gauss rule that the cap allows.
gauss_node_bound <- 0.01

# The cap on the Gauss nodes of each bridged interval of `track` (the track
# the bridges walk), from its bridge profile (bridge_profile() of that track
# and its diffusion: the middle of the three standard deviations of each
# interval, the fixes' errors at both ends) and the cell size: Inf where the
# model does not hold (a point-mass bridge, widths that are not finite), so
# that the interval keeps its nodes. NULL when the profile has no width for
# each bridged interval (a single fix, or no interval bridged). A chunk of
# intervals at a time, the rates first (their sum sets lambda), then the
# nodes in the rates' own vector, so that a long track holds one vector of
# its intervals beyond the profile.
gauss_node_cap <- function(track, profile, cell_size, bound = gauss_node_bound,
                           chunk = 65536L) {
  ends <- profile$ends
  if (is.null(ends) || length(profile$sd) != 3L * ncol(ends)) return(NULL)
  n <- nrow(track)
  max_gap <- attr(track, "max_gap", exact = TRUE)
  bridged <- if (is.null(max_gap)) seq_len(n - 1L) else which(diff(track$time) <= max_gap)
  k <- length(bridged)
  if (k != ncol(ends)) return(NULL)
  chunks <- seq.int(1L, k, by = chunk)
  own <- function(lo) lo:min(k, lo + chunk - 1L)
  beta <- numeric(k)
  span <- 0
  inverse <- 0
  for (lo in chunks) {
    i <- own(lo)
    f <- bridged[i]
    middle <- profile$sd[3L * i - 1L]
    end2 <- pmin(ends[1L, i], ends[2L, i])^2 + cell_size^2 / 6
    move2 <- (track$x[f + 1L] - track$x[f])^2 + (track$y[f + 1L] - track$y[f])^2
    b <- 2 * log1p(1 / sqrt(middle^2 / end2 + move2 / middle^2))
    # a bridge of zero width (no error, no diffusion) is a moving point
    # mass, whose binned cells the model does not describe; nor a NaN width
    b[!(is.finite(b) & b > 0)] <- NA
    beta[i] <- b
    inverse <- inverse + sum(1 / b, na.rm = TRUE)
    span <- span + sum(track$time[f + 1L] - track$time[f])
  }
  lambda <- bound / inverse
  for (lo in chunks) {
    i <- own(lo)
    f <- bridged[i]
    b <- beta[i]
    tau <- (track$time[f + 1L] - track$time[f]) / span
    nodes <- pmax(1, ceiling(log(tau * b / lambda) / b))
    nodes[is.na(b)] <- Inf
    beta[i] <- nodes
  }
  beta
}
