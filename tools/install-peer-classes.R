# Installs the packages whose track classes bb_track() reads (adehabitatLT,
# ctmm, amt) for the tests that read them; the package only suggests them.
#
#   Rscript tools/install-peer-classes.R [LIB] [--no-apt]
#
# LIB is where the CRAN packages go (created if missing; default: the first
# of .libPaths()); put it on R_LIBS for the tests. As root on Debian or
# Ubuntu the dependencies that the distribution has come first from its
# r-cran-* packages, as tools/install-deps.R does (faster than building them,
# and ctmm's Rmpfr needs the MPFR library that r-cran-rmpfr brings);
# --no-apt skips them.
#
# It never fails its caller: whatever cannot be installed is reported, and
# the tests that need it skip. It exits 0 and ends with one line per package,
# "ok" or "missing".

args <- commandArgs(trailingOnly = TRUE)
use_apt <- !"--no-apt" %in% args && file.exists("/etc/debian_version") && nzchar(Sys.which("apt-get")) &&
  identical(unname(Sys.info()[["effective_user"]]), "root")
args <- setdiff(args, "--no-apt")
lib <- if (length(args) && nzchar(args[[1]])) args[[1]] else .libPaths()[1]

# The Debian packages of the three packages' dependencies (Depends, Imports,
# LinkingTo, recursively) that Debian has. r-cran-rcpp is too old for
# geometries and sfheaders (they need Rcpp >= 1.1.0), so Rcpp comes from CRAN.
debian <- c(
  "r-cran-ade4", "r-cran-backports", "r-cran-checkmate", "r-cran-circular", "r-cran-classint",
  "r-cran-cli", "r-cran-cpp11", "r-cran-data.table", "r-cran-dbi", "r-cran-deoptimr",
  "r-cran-digest", "r-cran-dplyr", "r-cran-e1071", "r-cran-expm", "r-cran-fansi",
  "r-cran-fitdistrplus", "r-cran-fnn", "r-cran-generics", "r-cran-glue", "r-cran-gmp",
  "r-cran-gsl", "r-cran-lifecycle", "r-cran-lubridate", "r-cran-magrittr", "r-cran-mvtnorm",
  "r-cran-numderiv", "r-cran-pbivnorm", "r-cran-pillar", "r-cran-pixmap", "r-cran-pkgconfig",
  "r-cran-pracma", "r-cran-proxy", "r-cran-purrr", "r-cran-r6", "r-cran-raster",
  "r-cran-rbibutils", "r-cran-rcpparmadillo", "r-cran-rcppeigen", "r-cran-rdpack",
  "r-cran-rlang", "r-cran-rmpfr", "r-cran-robustbase", "r-cran-rspectra", "r-cran-s2",
  "r-cran-sf", "r-cran-shape", "r-cran-sp", "r-cran-statmod", "r-cran-stringi",
  "r-cran-stringr", "r-cran-terra", "r-cran-tibble", "r-cran-tidyr", "r-cran-tidyselect",
  "r-cran-timechange", "r-cran-units", "r-cran-utf8", "r-cran-vctrs", "r-cran-withr",
  "r-cran-wk"
)
# From CRAN, in this order; install.packages() adds what else is missing
# (adehabitatMA, Bessel, fasttime, Gmedian, manipulate, parsedate, geometries,
# sfheaders on Debian 12).
cran <- c("adehabitatLT", "ctmm", "amt")

note <- function(...) cat("install-peer-classes:", ..., "\n")

tryCatch({
  if (use_apt) {
    apt <- function(...) {
      tryCatch(system2("apt-get", c(...), stdout = FALSE, stderr = FALSE, env = "DEBIAN_FRONTEND=noninteractive"),
               error = function(e) conditionMessage(e))
    }
    note("installing from the distribution:", length(debian), "r-cran-* packages")
    status <- apt("install", "-y", "-qq", "--no-install-recommends", debian)
    if (!identical(status, 0L)) {
      apt("update", "-qq")
      status <- apt("install", "-y", "-qq", "--no-install-recommends", debian)
    }
    if (!identical(status, 0L)) note("apt-get did not install the Debian packages (status ", format(status), ")")
  }
  dir.create(lib, recursive = TRUE, showWarnings = FALSE)
  .libPaths(c(lib, .libPaths()))
  # The repositories this R is configured with; without one, say so.
  repos <- getOption("repos")
  if (is.null(repos) || !length(repos) || any(repos == "@CRAN@")) {
    stop("no CRAN repository is configured: set options(repos = ...) in R")
  }
  missing <- cran[!vapply(cran, requireNamespace, logical(1), quietly = TRUE)]
  if (length(missing)) {
    options(Ncpus = 2L)
    # a warning (a package that failed to build) is reported, and the others go on
    withCallingHandlers(
      tryCatch(utils::install.packages(missing, lib = lib, repos = repos),
               error = function(e) note("install.packages() stopped:", conditionMessage(e))),
      warning = function(w) {
        # a missing PACKAGES.rds only makes install.packages() read PACKAGES.gz
        if (!grepl("PACKAGES.rds", conditionMessage(w), fixed = TRUE)) {
          note("install.packages() warned:", conditionMessage(w))
        }
        invokeRestart("muffleWarning")
      })
  }
}, error = function(e) note("stopped:", conditionMessage(e)))

for (pkg in cran) {
  ok <- tryCatch(suppressWarnings(requireNamespace(pkg, quietly = TRUE)), error = function(e) FALSE)
  cat(sprintf("%-13s %s\n", pkg, if (ok) "ok" else "missing"))
}
quit(status = 0)
