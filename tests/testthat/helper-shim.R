# The numerical kernels are C++ functions exported by lormet.so under their
# decorated names. Tests reach them through a small shim, compiled here
# against the installed header and linked to the installed library, so that
# what is tested is the library's real exported symbols.

# The shim is built once per R process: the helpers are sourced again for
# each batch of test files that one process runs, so the built library is
# remembered in an option rather than in the helper's own environment.
shim_library <- function() {
  loaded <- getOption("lormet.test_shim")
  if (!is.null(loaded) && loaded %in% vapply(getLoadedDLLs(), function(d) d[["path"]], "")) {
    return(loaded)
  }
  sources <- list.files(test_path("shim"), pattern = "[.]cpp$", full.names = TRUE)
  build <- tempfile("lormet-shim-")
  dir.create(build)
  file.copy(sources, build)
  libdir <- dirname(lormet_library_path())
  so <- file.path(build, paste0("lormet_shim", .Platform$dynlib.ext))
  env <- c(
    PKG_CPPFLAGS = paste0("-I", shQuote(system.file("include", package = "lormet"))),
    PKG_LIBS = paste0(shQuote(lormet_library_path()), " -Wl,-rpath,", shQuote(libdir))
  )
  old <- setwd(build)
  on.exit(setwd(old))
  out <- withr::with_envvar(env, system2(
    file.path(R.home("bin"), "R"),
    c("CMD", "SHLIB", "-o", shQuote(basename(so)), shQuote(basename(sources))),
    stdout = TRUE, stderr = TRUE
  ))
  if (!file.exists(so)) stop("could not build the test shim:\n", paste(out, collapse = "\n"))
  dyn.load(so)
  options(lormet.test_shim = so)
  so
}

lormet_library_path <- function() {
  system.file("libs", paste0("lormet", .Platform$dynlib.ext), package = "lormet", mustWork = TRUE)
}

# Call a shim entry by name.
kernel <- function(name, ...) {
  shim_library()
  .Call(name, ..., PACKAGE = "lormet_shim")
}

# The library's own sources (paths under src/, such as "bridge/raster.cpp")
# built with the given #defines into a library `name` of their own, loaded
# once per session, so that a test can compare another build of the same
# code with the installed one on this machine: LORMET_PLAIN_LOOPS gives the
# scalar loops alone, LORMET_BASELINE_LOOPS the vectorised loops without
# their AVX2 builds. `extra` lines follow the last source, for probes of
# the library's private helpers. Skips where the sources or a compiler are
# not at hand (an installed package alone).
source_build <- local({
  built <- list()
  function(name, sources, defines, cxxflags = "", extra = character()) {
    if (!is.null(built[[name]])) return(built[[name]])
    src <- Filter(dir.exists, c(test_path("..", "..", "src"),
                                test_path("..", "..", "00_pkg_src", "lormet", "src")))
    if (!length(src) || !all(file.exists(file.path(src[1], sources)))) {
      skip("the library's sources are not beside the tests")
    }
    r_cmd <- file.path(R.home("bin"), "R")
    compiler <- strsplit(trimws(system2(r_cmd, c("CMD", "config", "CXX17"), stdout = TRUE)),
                         " ")[[1]][1]
    if (!nzchar(compiler) || !nzchar(Sys.which(compiler))) skip("no C++ compiler")
    build <- tempfile(paste0(name, "-"))
    dir.create(build)
    units <- sprintf("unit%d.cpp", seq_along(sources))
    for (u in seq_along(sources)) {
      writeLines(c(paste("#define", defines),
                   sprintf('#include "%s"', normalizePath(file.path(src[1], sources[u]))),
                   if (u == length(sources)) extra),
                 file.path(build, units[u]))
    }
    writeLines(c("CXX_STD = CXX17",
                 paste0("PKG_CPPFLAGS = -I", shQuote(system.file("include", package = "lormet"))),
                 paste("PKG_CXXFLAGS =", cxxflags)),
               file.path(build, "Makevars"))
    old <- setwd(build)
    on.exit(setwd(old))
    so <- paste0(name, .Platform$dynlib.ext)
    out <- system2(r_cmd, c("CMD", "SHLIB", "-o", so, units), stdout = TRUE, stderr = TRUE)
    if (!file.exists(so)) stop("could not build ", name, ":\n", paste(out, collapse = "\n"))
    dyn.load(file.path(build, so))
    built[[name]] <<- name
    name
  }
})
