# Checks the built site as a reader meets it:
#
#   Rscript tools/check-site.R SITE OUT
#
# - every internal link, image, script and stylesheet of every page points
#   to a file of the site (and a #fragment to an id of its page), and no page
#   loads a script, stylesheet or image from the network;
# - every page loads in headless Chromium without a message on its console
#   (a script error, a refused file); a page written for the purpose first
#   shows that the console is read at all;
# - screenshots of the home page and of bb_ud()'s reference page go to
#   OUT/site-home.png and OUT/site-bb_ud.png;
# - every export in NAMESPACE (run from the package's directory) has an entry
#   in the reference index.
#
# Chromium is found as CHROMIUM or on the path (chromium, chromium-browser,
# google-chrome). It runs with a fresh profile and its background
# connections off (the machine may have no network); as root, without its
# sandbox, which does not start as root. Ends with "site: N pages, ..." and
# a non-zero status when anything failed.
args <- commandArgs(trailingOnly = TRUE)
if (length(args) != 2) stop("usage: Rscript tools/check-site.R SITE OUT", call. = FALSE)
site <- normalizePath(args[[1]], mustWork = TRUE)
out <- args[[2]]
dir.create(out, showWarnings = FALSE, recursive = TRUE)
out <- normalizePath(out)
if (!requireNamespace("xml2", quietly = TRUE)) stop("the check needs xml2 (pkgdown brings it)", call. = FALSE)

# ---- links ---------------------------------------------------------------

pages <- list.files(site, pattern = "[.]html$", recursive = TRUE, full.names = TRUE)
ids_cache <- new.env()
page_ids <- function(file) {
  if (is.null(ids_cache[[file]])) {
    doc <- xml2::read_html(file)
    ids_cache[[file]] <- c(xml2::xml_attr(xml2::xml_find_all(doc, "//*[@id]"), "id"),
                           xml2::xml_attr(xml2::xml_find_all(doc, "//a[@name]"), "name"))
  }
  ids_cache[[file]]
}

# The faults of one page's links, as lines "page: what".
link_faults <- function(page) {
  doc <- xml2::read_html(page)
  nodes <- xml2::xml_find_all(doc, "//a[@href] | //link[@href] | //script[@src] | //img[@src] | //iframe[@src] | //source[@src]")
  tag <- xml2::xml_name(nodes)
  ref <- ifelse(tag %in% c("a", "link"), xml2::xml_attr(nodes, "href"), xml2::xml_attr(nodes, "src"))
  rel <- xml2::xml_attr(nodes, "rel")
  name <- sub(paste0("^", site, "/"), "", page)
  faults <- character()
  for (i in seq_along(ref)) {
    r <- trimws(ref[i])
    if (!nzchar(r) || grepl("^(mailto|javascript|data|tel):", r)) next
    if (grepl("^([a-z]+:)?//", r)) {
      # A link a reader follows may leave the site; what the page loads may not.
      if (tag[i] != "a" && !(tag[i] == "link" && !is.na(rel[i]) && rel[i] %in% c("canonical", "alternate"))) {
        faults <- c(faults, sprintf("%s: loads %s from the network", name, r))
      }
      next
    }
    if (grepl("^[a-z]+:", r)) {
      faults <- c(faults, sprintf("%s: link of an unknown scheme %s", name, r))
      next
    }
    parts <- strsplit(sub("[?][^#]*", "", r), "#", fixed = TRUE)[[1]]
    path <- if (length(parts)) utils::URLdecode(parts[1]) else ""
    fragment <- if (length(parts) > 1) utils::URLdecode(parts[2]) else ""
    target <- if (!nzchar(path)) page else if (startsWith(path, "/")) file.path(site, path) else file.path(dirname(page), path)
    if (dir.exists(target)) target <- file.path(target, "index.html")
    if (!file.exists(target)) {
      faults <- c(faults, sprintf("%s: %s points to no file", name, r))
      next
    }
    target <- normalizePath(target)
    if (!startsWith(target, site)) {
      faults <- c(faults, sprintf("%s: %s leaves the site", name, r))
      next
    }
    if (nzchar(fragment) && grepl("[.]html$", target) && !fragment %in% page_ids(target)) {
      faults <- c(faults, sprintf("%s: %s points to no id of its page", name, r))
    }
  }
  faults
}

# ---- the browser ---------------------------------------------------------

chromium <- Sys.getenv("CHROMIUM")
if (!nzchar(chromium)) {
  found <- Sys.which(c("chromium", "chromium-browser", "google-chrome"))
  chromium <- unname(found[nzchar(found)][1])
}
if (is.na(chromium) || !nzchar(chromium)) {
  stop("no Chromium found (as root on Debian: apt-get install chromium; or set CHROMIUM)", call. = FALSE)
}
profile <- tempfile("chromium-profile-")
flags <- c("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
           "--disable-background-networking", "--disable-component-update", "--disable-sync",
           "--disable-extensions", "--hide-scrollbars", "--mute-audio",
           if (identical(unname(Sys.info()[["effective_user"]]), "root")) "--no-sandbox")

# One run of Chromium on a page: its console messages (one line each) and
# whether it gave the page's document.
open_page <- function(file, extra = "--dump-dom") {
  dir <- tempfile("chromium-run-", tmpdir = profile)
  dir.create(dir, recursive = TRUE)
  err <- file.path(dir, "stderr")
  dom <- file.path(dir, "dom")
  status <- suppressWarnings(system2(
    chromium, c(flags, paste0("--user-data-dir=", file.path(dir, "profile")),
                "--enable-logging=stderr", "--v=0", extra, shQuote(paste0("file://", file))),
    stdout = dom, stderr = err, timeout = 120
  ))
  log <- if (file.exists(err)) readLines(err, warn = FALSE) else character()
  console <- sub(".*:CONSOLE[^]]*\\] *", "", grep(":CONSOLE", log, value = TRUE))
  loaded <- file.exists(dom) && any(grepl("</html>", readLines(dom, warn = FALSE), fixed = TRUE))
  unlink(dir, recursive = TRUE)
  list(status = status, console = console, loaded = loaded || !identical(extra, "--dump-dom"))
}

# A page with a script error and a console error: both must be read, or the
# check of the site would pass whatever its pages do.
canary <- file.path(profile, "canary.html")
dir.create(profile, recursive = TRUE)
writeLines(c("<!DOCTYPE html><html><head><title>canary</title>",
             "<script>console.error('canary-console-error');</script>",
             "<script>undefined_canary_function();</script>",
             "</head><body><p>canary</p></body></html>"), canary)
probe <- open_page(canary)
if (!probe$loaded || !any(grepl("canary-console-error", probe$console)) ||
    !any(grepl("undefined_canary_function", probe$console))) {
  cat("Chromium's console is not read:", probe$console, sep = "\n  ")
  stop("the check cannot see console errors with this Chromium (", chromium, ")", call. = FALSE)
}

# ---- the pages -----------------------------------------------------------

cores <- max(1L, min(4L, parallel::detectCores(), na.rm = TRUE))
faults <- unlist(lapply(pages, link_faults))

# Every export of the package (NAMESPACE beside the site's sources) has an
# entry in the reference index.
if (file.exists("NAMESPACE")) {
  exports <- sub("^export[(](.*)[)]$", "\\1", grep("^export[(]", readLines("NAMESPACE"), value = TRUE))
  index <- file.path(site, "reference", "index.html")
  listed <- if (file.exists(index)) xml2::xml_text(xml2::xml_find_all(xml2::read_html(index), "//main//dt//code")) else character()
  listed <- sub("[(].*", "", listed)
  faults <- c(faults, sprintf("reference/index.html: no entry for the export %s", setdiff(exports, listed)))
}
opened <- parallel::mclapply(pages, open_page, mc.cores = cores)
for (i in seq_along(pages)) {
  name <- sub(paste0("^", site, "/"), "", pages[i])
  if (!opened[[i]]$loaded) faults <- c(faults, sprintf("%s: did not load (status %s)", name, opened[[i]]$status))
  faults <- c(faults, sprintf("%s: console: %s", name, opened[[i]]$console))
}

shots <- c("site-home.png" = "index.html", "site-bb_ud.png" = "reference/bb_ud.html")
for (shot in names(shots)) {
  png <- file.path(out, shot)
  unlink(png)
  open_page(file.path(site, shots[[shot]]), c("--window-size=1280,1600", paste0("--screenshot=", png)))
  if (!file.exists(png)) faults <- c(faults, sprintf("%s: no screenshot", shots[[shot]]))
}
unlink(profile, recursive = TRUE)

if (length(faults)) cat(faults, sep = "\n")
cat(sprintf("site: %d pages, %d faults (links, console, screenshots in %s)\n",
            length(pages), length(faults), out))
quit(status = if (length(faults)) 1 else 0)
