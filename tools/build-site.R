# Builds the package's pkgdown site from the sources beside it, offline, with
# the package installed in LIB (make install), into DEST.
#
#   Rscript tools/build-site.R LIB DEST
#
# pkgdown would otherwise ask CRAN and Bioconductor whether the package is
# published (pkgdown.internet = FALSE) and install the package once more
# into a temporary library (install = FALSE). The examples of the help pages
# run, in this process; the articles under vignettes/articles show measured
# tables and run no heavy code. The home page is the README, whose links to
# the articles' sources and to NEWS.md become links to their pages.
args <- commandArgs(trailingOnly = TRUE)
if (length(args) != 2) stop("usage: Rscript tools/build-site.R LIB DEST", call. = FALSE)
lib <- normalizePath(args[[1]], mustWork = TRUE)
dest <- args[[2]]
.libPaths(c(lib, .libPaths()))
if (!requireNamespace("pkgdown", quietly = TRUE)) {
  stop("the site needs pkgdown: as root on Debian apt-get install r-cran-pkgdown, ",
       "otherwise install.packages(\"pkgdown\")", call. = FALSE)
}
if (file.exists(file.path(dest, "DESCRIPTION"))) {
  stop("DEST ", dest, " holds a package's sources; the site is built into a directory of its own",
       call. = FALSE)
}
unlink(dest, recursive = TRUE)
options(pkgdown.internet = FALSE)
pkgdown::build_site(".", install = FALSE, new_process = FALSE, preview = FALSE,
                    override = list(destination = dest))

home <- file.path(dest, "index.html")
html <- readLines(home, encoding = "UTF-8")
html <- gsub('href="vignettes/(articles/)?([A-Za-z0-9_-]+)[.]Rmd', 'href="articles/\\2.html', html)
html <- gsub('href="NEWS[.]html', 'href="news/index.html', html)
writeLines(html, home, useBytes = TRUE)
