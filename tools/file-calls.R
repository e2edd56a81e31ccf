# Which files of R/ call which: fails when files call one another in a loop
# (a file that calls, directly or through others, a file that calls it
# back), naming each knot of such files and one loop through it; with --all
# it also prints every edge. Files are then readable in an order where each
# file uses only the files below it.
#   Rscript tools/file-calls.R [--all]
files <- list.files("R", pattern = "[.]R$", full.names = TRUE)
defs <- list()
for (f in files) {
  for (e in as.list(parse(f, keep.source = FALSE))) {
    if (is.call(e) && as.character(e[[1]]) %in% c("<-", "=") && is.name(e[[2]])) {
      defs[[as.character(e[[2]])]] <- basename(f)
    }
  }
}
calls <- function(f) {
  names <- all.names(parse(f, keep.source = FALSE))
  unique(unlist(defs[intersect(names, names(defs))]))
}
edges <- do.call(rbind, lapply(files, function(f) {
  to <- setdiff(calls(f), basename(f))
  if (length(to)) data.frame(from = basename(f), to = to)
}))
if ("--all" %in% commandArgs(TRUE)) print(edges[order(edges$from, edges$to), ], row.names = FALSE)

# Reachability by repeated squaring of the adjacency matrix; files that
# reach each other form one knot.
nodes <- sort(unique(c(edges$from, edges$to)))
reach <- matrix(FALSE, length(nodes), length(nodes), dimnames = list(nodes, nodes))
reach[cbind(edges$from, edges$to)] <- TRUE
repeat {
  wider <- reach | (reach %*% reach > 0)
  if (identical(wider, reach)) break
  reach <- wider
}
mutual <- reach & t(reach)
knots <- unique(lapply(nodes[diag(mutual)], function(n) sort(nodes[mutual[n, ]])))

# One loop through a knot: a shortest path back to its first file.
loop_through <- function(knot) {
  start <- knot[[1]]
  inside <- edges[edges$from %in% knot & edges$to %in% knot, ]
  paths <- list(start)
  repeat {
    longer <- list()
    for (p in paths) {
      for (to in inside$to[inside$from == p[length(p)]]) {
        if (to == start) return(c(p, start))
        if (!to %in% p) longer[[length(longer) + 1]] <- c(p, to)
      }
    }
    paths <- longer
  }
}
if (length(knots)) {
  cat("files of R/ that call one another in a loop:\n")
  for (knot in knots) {
    cat(sprintf("- %d files: %s\n  for example %s\n", length(knot), paste(knot, collapse = ", "),
                paste(loop_through(knot), collapse = " -> ")))
  }
  quit(status = 1)
}
cat("no files of R/ call one another in a loop\n")
