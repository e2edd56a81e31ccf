# The installed help pages as a user reads them: a `%` that is not escaped
# starts an Rd comment and silently cuts the rest of its line ("more than
# 1 % of ..." renders as "more than 1 For a list ..."), and roxygen text
# written for markdown shows its links and code literally when markdown is
# off.

# A help page as text, without its usage and examples (code, where
# backticks and brackets are R's own), on one line.
help_page_text <- function(rd) {
  keep <- !vapply(rd, function(part) attr(part, "Rd_tag") %in% c("\\usage", "\\examples"),
                  logical(1))
  rd <- structure(rd[keep], class = class(rd), Rd_tag = attr(rd, "Rd_tag"))
  text <- utils::capture.output(tools::Rd2txt(rd, out = stdout(),
                                              options = list(underline_titles = FALSE)))
  gsub("\\s+", " ", paste(text, collapse = " "))
}

# Comments left in the body of a parsed page: what a `%` swallowed.
rd_comments <- function(rd) {
  found <- character()
  walk <- function(x) {
    if (identical(attr(x, "Rd_tag"), "COMMENT")) found <<- c(found, paste(unlist(x), collapse = ""))
    if (is.list(x)) for (part in x) walk(part)
  }
  for (part in rd) walk(part)
  found
}

cut_sentences <- function(text) {
  faults <- c(
    # a number running into the next sentence: "more than 1 For a list"
    "[0-9] [A-Z][a-z]+",
    # a number running into the rest of its sentence: "0.023 the first"
    "[0-9] (the|a|an|apart)\\b",
    # markdown shown literally
    "`", "\\[[A-Za-z_.:]+\\(\\)\\]", "\\[bb_"
  )
  unlist(lapply(faults,
                function(p) regmatches(text, gregexpr(paste0(".{0,30}", p, ".{0,20}"), text))[[1]]))
}

# The paragraphs of a page (its title first), each on one line.
help_page_paragraphs <- function(rd) {
  keep <- !vapply(rd,
                  function(part) attr(part, "Rd_tag") %in% c("\\usage", "\\examples", "\\author"),
                  logical(1))
  rd <- structure(rd[keep], class = class(rd), Rd_tag = attr(rd, "Rd_tag"))
  text <- trimws(utils::capture.output(tools::Rd2txt(rd, out = stdout(),
                                                     options = list(underline_titles = FALSE))))
  paragraphs <- vapply(split(text, cumsum(!nzchar(text))),
                       function(x) trimws(paste(x, collapse = " ")), "")
  unname(paragraphs[nzchar(paragraphs)])
}

# Paragraphs after the title that stop without ending their sentence, as a
# sentence cut in the middle when text was moved ("... is installed. Long").
# Items of a list end with a semicolon.
unended_paragraphs <- function(rd) {
  paragraphs <- help_page_paragraphs(rd)[-1]
  paragraphs[!grepl("[.:;!?)][\"'\u2019]?$", paragraphs)]
}

test_that("the check finds the sentences a dropped % cuts and literal markdown", {
  cut <- tools::parse_Rd(textConnection(c(
    "\\name{x}\\alias{x}\\title{X}",
    "\\description{A warning says when more than 1 % of the probability lies outside.",
    "For a list, see [bb_ud()] and `z`.",
    "201 log-spaced candidates 0.023 % apart between",
    "the first and the last.}"
  )))
  found <- cut_sentences(help_page_text(cut))
  expect_true(any(grepl("more than 1 For a list", found)))
  expect_true(any(grepl("0.023 the first", found)))
  expect_true(any(grepl("[bb_ud()]", found, fixed = TRUE)))
  expect_true(any(grepl("`z`", found, fixed = TRUE)))
  expect_length(rd_comments(cut), 2)
  stray <- tools::parse_Rd(textConnection(c(
    "\\name{x}\\alias{x}\\title{X}",
    "\\description{In parallel when future.apply is installed. Long",
    "",
    "Long runs show a bar.}",
    "\\value{A list with these elements: \\describe{\\item{a}{the first;}\\item{b}{the last.}}}"
  )))
  expect_identical(unended_paragraphs(stray), "In parallel when future.apply is installed. Long")
})

# A bridge distribution is where the animal was over the tracking period
# (an occurrence distribution), not its long-run range: "home range" stays
# only in the common names of the isopleth area and of the overlap index.
home_ranges <- function(text) {
  regmatches(text, gregexpr("home[- ]ranges?(?!-| areas?| overlap)", text, perl = TRUE,
                            ignore.case = TRUE))[[1]]
}

test_that(paste0("the pages call a distribution what it is, home range only in the names of areas ",
                 "and overlap"), {
  expect_identical(home_ranges("home-range areas, the home-range overlap and a Home-range area"),
                   character())
  expect_identical(home_ranges("to compare their home ranges; a home range"),
                   c("home ranges", "home range"))
  pages <- tools::Rd_db("lormet")
  for (name in names(pages)) {
    expect_identical(home_ranges(help_page_text(pages[[name]])), character(), info = name)
  }
  expect_match(help_page_text(pages[["bb_ud.Rd"]]),
               paste0("occurrence distribution: it estimates where the animal was over the ",
                      "tracking period"),
               fixed = TRUE)
})

test_that("every installed help page renders whole sentences, links and code", {
  pages <- tools::Rd_db("lormet")
  expect_gt(length(pages), 10)
  for (name in names(pages)) {
    expect_identical(rd_comments(pages[[name]]), character(), info = name)
    expect_identical(cut_sentences(help_page_text(pages[[name]])), character(), info = name)
    expect_identical(unended_paragraphs(pages[[name]]), character(), info = name)
  }
})

test_that("the package's citation reads, with the installed version", {
  cit <- utils::citation("lormet")
  expect_length(cit, 1)
  text <- gsub("\\s+", " ", format(cit, style = "text"))
  expect_match(text, paste("R package version", utils::packageVersion("lormet")), fixed = TRUE)
})
