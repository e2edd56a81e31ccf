# Progress bars for long runs. Bars show in interactive sessions when the
# cli package is installed; the option `lormet.progress` (TRUE or FALSE)
# overrides that. cli itself shows a bar only once a run has taken two
# seconds.

show_progress <- function() {
  isTRUE(getOption("lormet.progress", interactive())) && requireNamespace("cli", quietly = TRUE)
}

# A bar over `total` units of work, closed when the calling function returns;
# NULL when bars are off.
progress_bar <- function(name, total, .envir = parent.frame()) {
  if (!show_progress()) return(NULL)
  cli::cli_progress_bar(name, total = total, .envir = .envir)
}

progress_tick <- function(bar, by = 1) {
  if (!is.null(bar)) cli::cli_progress_update(inc = by, id = bar)
  invisible()
}
