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

# Workers of a parallel plan run outside valgrind, whose emulated processor
# keeps long doubles (R's sum()) to double precision: this process's cells
# and the workers' may then differ in their last bits. A comparison of the
# two is meaningful natively only.
skip_if_workers_emulated <- function() {
  if (nzchar(Sys.getenv("LORMET_VALGRIND"))) skip("workers run outside valgrind")
}
