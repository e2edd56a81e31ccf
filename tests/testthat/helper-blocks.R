# Blocks of `size` states for the rest of the calling test (in this
# process only), so that small fixtures have several blocks to sum and to
# cut a pool's animals into.
local_block_states <- function(size, envir = parent.frame()) {
  ns <- asNamespace("lormet")
  old <- get("ud_block_states", envir = ns)
  set <- function(value) {
    unlockBinding("ud_block_states", ns)
    assign("ud_block_states", value, envir = ns)
    lockBinding("ud_block_states", ns)
  }
  set(as.integer(size))
  withr::defer(set(old), envir = envir)
}
