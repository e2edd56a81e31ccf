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
