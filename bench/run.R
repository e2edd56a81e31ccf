# Runs the benchmark scripts of bench/ that exist, each in its own R process
# from the project root, and ends with a line per script saying whether it
# finished. The comparison with peer packages (bench/peers.R) runs last: it is
# the longest. Environment: LORMET_LIB, PEERS_LIB, BENCH_* and
# LORMET_SHARED_DATA (directory of the real tracks, default ../shared/data)
# pass through.
scripts <- c("ud.R", "ud-tiles.R", "kernel.R", "state-rule.R", "track-input.R", "diffusion.R",
             "encounter.R", "speed.R", "marcum.R", "herd.R", "areas.R", "area-ci.R", "default-cells.R", "peers.R")
present <- scripts[file.exists(file.path("bench", scripts))]
rscript <- file.path(R.home("bin"), "Rscript")
status <- vapply(present, function(script) {
  cat(sprintf("\n==== bench/%s\n", script))
  system2(rscript, file.path("bench", script))
}, integer(1))
cat("\n")
cat(sprintf("bench/%s: %s\n", present, ifelse(status == 0, "done", paste("failed, status", status))), sep = "")
quit(status = if (all(status == 0)) 0 else 1)
