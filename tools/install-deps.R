# Installs what building, testing and the demo use, when missing.
#
#   Rscript tools/install-deps.R [LIB] [DEPS]
#
# Needed: testthat, withr and callr for the tests, knitr and rmarkdown for
# the vignette (rmarkdown also needs the system program pandoc, which as root
# on Debian or Ubuntu comes from the distribution). Optional:
# sf and terra (coordinate reference systems, polygons, rasters) and future
# and future.apply (parallel plans); lormet works without them and their
# tests skip. As root on Debian or Ubuntu the optional ones come from the
# distribution's r-cran-* packages, built against its GDAL, GEOS and PROJ;
# otherwise from CRAN into LIB. Where that fails, one line says what to
# install, and the set-up goes on: a missing optional package never stops
# the main job. DEPS=none installs nothing, DEPS=needed only what is needed.
args <- commandArgs(trailingOnly = TRUE)
lib <- if (length(args) >= 1 && nzchar(args[[1]])) args[[1]] else ".lib"
deps <- if (length(args) >= 2 && nzchar(args[[2]])) args[[2]] else "all"
if (!deps %in% c("all", "needed", "none")) {
  stop("DEPS must be all, needed or none, not '", deps, "'", call. = FALSE)
}
if (deps == "none") {
  message("DEPS=none: installing no R packages")
  quit(status = 0)
}
dir.create(lib, showWarnings = FALSE, recursive = TRUE)
.libPaths(c(normalizePath(lib), .libPaths()))

installed <- function(pkgs) vapply(pkgs, requireNamespace, logical(1), quietly = TRUE)

debian_root <- function() {
  file.exists("/etc/debian_version") && nzchar(Sys.which("apt-get")) &&
    identical(unname(Sys.info()[["effective_user"]]), "root")
}

from_debian <- function(pkgs) from_debian_system(paste0("r-cran-", tolower(pkgs)))

# Debian packages by name, the package lists updated when the first try fails.
from_debian_system <- function(debs) {
  message("installing from the distribution: ", paste(debs, collapse = " "))
  apt <- function(...) system2("apt-get", c(...), stdout = FALSE, stderr = FALSE,
                               env = "DEBIAN_FRONTEND=noninteractive")
  if (apt("install", "-y", "-qq", debs) != 0) {
    apt("update", "-qq")
    apt("install", "-y", "-qq", debs)
  }
  invisible()
}

from_cran <- function(pkgs) {
  message("installing from CRAN into ", lib, ": ", paste(pkgs, collapse = ", "))
  # A package that fails to build is a warning of install.packages(); the
  # check after it says what is still missing.
  tryCatch(suppressWarnings(utils::install.packages(pkgs, lib = lib, quiet = TRUE)),
           error = function(e) message("  ", conditionMessage(e)))
  invisible()
}

install_missing <- function(pkgs) {
  missing <- pkgs[!installed(pkgs)]
  if (!length(missing)) return(character())
  if (debian_root()) from_debian(missing)
  still <- missing[!installed(missing)]
  if (length(still)) from_cran(still)
  missing[!installed(missing)]
}

needed <- c("testthat", "withr", "callr", "knitr", "rmarkdown")
left <- install_missing(needed)
if (length(left)) {
  message("could not install ", paste(left, collapse = ", "),
          ": the tests or the vignette need them (install.packages(c(",
          paste0('"', left, '"', collapse = ", "), ")))")
}

if (deps == "all") {
  optional <- c("sf", "terra", "future", "future.apply")
  # Packages that failed once are not tried at every make: building sf from
  # source takes minutes before it fails for want of a system library.
  failed_file <- file.path(lib, ".optional-failed")
  tried <- if (file.exists(failed_file)) readLines(failed_file) else character()
  left <- install_missing(setdiff(optional, tried))
  left <- union(left, intersect(tried, optional[!installed(optional)]))
  if (length(left)) writeLines(left, failed_file) else unlink(failed_file)
  if (length(left)) {
    spatial <- intersect(left, c("sf", "terra"))
    hint <- if (length(spatial)) {
      if (file.exists("/etc/debian_version")) {
        paste0("as root: apt-get install ", paste0("r-cran-", spatial, collapse = " "),
               " (or libgdal-dev libgeos-dev libproj-dev, then install.packages())")
      } else {
        "the GDAL, GEOS and PROJ development libraries, then install.packages()"
      }
    } else {
      "install.packages() in R"
    }
    message("optional packages not installed: ", paste(left, collapse = ", "),
            "; lormet works without them and their tests skip; to add them: ", hint,
            "; then delete ", failed_file, " to have make try again")
  } else {
    message("optional packages: sf, terra, future and future.apply are installed")
  }
}
# rmarkdown builds the vignette with the system program pandoc: as root on
# Debian or Ubuntu it comes from the distribution when missing.
has_pandoc <- function() {
  nzchar(Sys.which("pandoc")) ||
    (requireNamespace("rmarkdown", quietly = TRUE) && rmarkdown::pandoc_available())
}
if (!has_pandoc() && debian_root()) from_debian_system("pandoc")
if (!has_pandoc()) {
  message("pandoc not found: the vignette cannot be built (on Debian: apt-get install pandoc)")
}
