# Which files of R/ call which: prints the pairs of files that call each
# other both ways (there should be none), or with --all every edge.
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
key <- paste(edges$from, edges$to)
both <- edges[paste(edges$to, edges$from) %in% key & edges$from < edges$to, ]
if (nrow(both)) {
  cat("files that call each other both ways:\n")
  print(both, row.names = FALSE)
  quit(status = 1)
}
cat("no two files call each other both ways\n")
