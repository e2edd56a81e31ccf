# Which files of R/ call which: fails when a function of R/ is reached
# through a string (see below), or when files call one another in a loop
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
# Calls through strings. A string literal counts as a call through a string
# where it names a function of R/ in the function argument of a function
# that looks up or calls a function by name (get()'s `x`, do.call()'s
# `what`, lapply()'s `FUN`, ...), or where it names an internal function
# (one NAMESPACE does not export) and is handed on to be used later: an
# argument of a function of R/, an element of c() or list(), the value of
# an assignment. An exported function's name is also its verb's name and
# its class's (messages and inherits() use it), so only the first route
# counts for it. A literal within a class (a `class =` argument, `class<-`,
# inherits()) names a class, which a constructor may share. None is allowed: a call by name hides its edge from the
# count below.
functions <- character()
for (f in files) {
  for (e in as.list(parse(f, keep.source = FALSE))) {
    if (is.call(e) && as.character(e[[1]]) %in% c("<-", "=") && is.name(e[[2]]) &&
        is.call(e[[3]]) && identical(e[[3]][[1]], as.name("function"))) {
      functions <- c(functions, as.character(e[[2]]))
    }
  }
}
exported <- unlist(lapply(parse("NAMESPACE", keep.source = FALSE), function(e) {
  if (identical(e[[1]], as.name("export"))) vapply(as.list(e)[-1], as.character, "")
}))
internal <- setdiff(functions, exported)
# the function argument of each finder: its position and its name
finders <- list(get = list(1, "x"), get0 = list(1, "x"), mget = list(1, "x"), exists = list(1, "x"),
                match.fun = list(1, "FUN"), do.call = list(1, "what"),
                getFromNamespace = list(1, "x"), getExportedValue = list(2, "name"),
                lapply = list(2, "FUN"), sapply = list(2, "FUN"), vapply = list(2, "FUN"),
                mapply = list(1, "FUN"), Map = list(1, "f"), Filter = list(1, "f"),
                Reduce = list(1, "f"), Find = list(1, "f"), Position = list(1, "f"),
                apply = list(3, "FUN"), tapply = list(3, "FUN"), outer = list(3, "FUN"),
                future_lapply = list(2, "FUN"), future_sapply = list(2, "FUN"),
                future_vapply = list(2, "FUN"), future_mapply = list(1, "FUN"),
                future_Map = list(1, "f"))
handing <- c(functions, "c", "list", "<-", "=", "<<-")
by_name <- function(e, in_class = FALSE) {
  if (!is.call(e)) return(character())
  head <- if (is.name(e[[1]])) as.character(e[[1]]) else ""
  args <- if (nzchar(head)) as.list(e)[-1] else as.list(e)
  arg_names <- names(args)
  if (is.null(arg_names)) arg_names <- rep("", length(args))
  unnamed <- cumsum(arg_names == "")
  found <- character()
  for (i in seq_along(args)) {
    if (identical(args[[i]], quote(expr = ))) next
    a <- args[[i]]
    classy <- in_class || arg_names[i] == "class" || head %in% c("class<-", "oldClass<-", "inherits")
    if (is.character(a) && length(a) == 1L && !classy) {
      finder <- finders[[head]]
      as_function <- !is.null(finder) && a %in% functions &&
        (arg_names[i] == finder[[2]] || (arg_names[i] == "" && unnamed[i] == finder[[1]]))
      handed <- head %in% handing && a %in% internal && !(head %in% c("<-", "=", "<<-") && i == 1L)
      if (as_function || handed) found <- c(found, a)
    }
    found <- c(found, by_name(a, classy))
  }
  found
}
named <- do.call(rbind, lapply(files, function(f) {
  hits <- unlist(lapply(as.list(parse(f, keep.source = FALSE)), by_name))
  if (length(hits)) data.frame(file = basename(f), name = hits)
}))
if (!is.null(named)) {
  cat("functions of R/ reached by name, through a string:\n")
  for (i in seq_len(nrow(named))) cat(sprintf("- %s: \"%s\"\n", named$file[i], named$name[i]))
  quit(status = 1)
}

# all.names() does not look into a function's formals (a pairlist): their
# defaults are calls too.
names_in <- function(e) {
  named <- function(a) if (!identical(a, quote(expr = ))) names_in(a)
  if (is.pairlist(e)) return(unlist(lapply(as.list(e), named)))
  if (is.call(e)) return(c(all.names(e[[1]]), unlist(lapply(as.list(e)[-1], named))))
  all.names(e)
}

calls <- function(f) {
  names <- unlist(lapply(as.list(parse(f, keep.source = FALSE)), names_in))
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
