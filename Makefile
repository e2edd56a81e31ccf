# lormet: set-up, the main road and the tests.
#   make demo   builds and installs the package locally, vignette included, then runs
#               the road from a track to a utilisation distribution (DATA=file.csv
#               for your own, with ID=, ERROR= and MAX_GAP=)
#   make test   builds and installs the package locally (vignette included),
#               runs the test suite, then make lint
#   make lint   lintr on R/ and tests/ (.lintr), failing on any lint; skipped
#               with a message when lintr is not installed (r-cran-lintr)
#   Both first install what is missing (make deps): DEPS=needed leaves out the
#   optional sf, terra, future and future.apply, DEPS=none installs nothing. The
#   package is rebuilt only when one of its sources has changed.
#   make bench  installs the peer packages into .lib-peers (never dependencies
#               of lormet) and runs the benchmarks of bench/ (BENCH_SIZES=100,200
#               leaves out the 500 x 500 grid, the slow one for the peers)
#   make sanitize   the test suite on a build with AddressSanitizer and
#               UndefinedBehaviorSanitizer (SANITIZER=clang or gcc)
#   make valgrind   the test suite under valgrind memcheck (slow; JOBS= processes,
#               one per core by default)
#   make fuzz   each native fuzzing harness for FUZZ_SECONDS seconds
#   make check  R CMD check --as-cran on the built tarball (CHECK_ARGS=--no-tests
#               leaves the suite to the other targets)
#   make site   the pkgdown site, offline, into out/site (pkgdown from the
#               distribution as root: r-cran-pkgdown); tools/check-site.R opens
#               every page in headless Chromium
R       ?= R
RSCRIPT ?= Rscript
LIB     := $(CURDIR)/.lib
PEERS_LIB := $(CURDIR)/.lib-peers
DATA    ?=
OUT     ?= $(CURDIR)/out
DEPS    ?= all
JOBS    ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: deps install test lint lint-files demo bench docs check site sanitize valgrind fuzz clean FORCE

deps:
	$(RSCRIPT) tools/install-deps.R $(LIB) $(DEPS)

# The package is installed from the tarball R CMD build makes, so that the
# vignette is built and installed with it (vignette("lormet")); without
# pandoc, which rmarkdown needs, it is left out with a note. pandoc is looked
# for when the package is built, after make deps may have installed it.
BUILD   := $(OUT)/build

# The installed package is remade only when a source is newer than it (or
# the set of sources changed: the list is part of the stamp).
SOURCES := DESCRIPTION NAMESPACE $(sort $(shell find R src inst man vignettes -type f \
             ! -name '*.o' ! -name '*.so' ! -name '*.html' ! -name '*.R.rsp' \
             ! -path 'vignettes/articles/*' 2>/dev/null))
STAMP   := $(LIB)/lormet/.sources
INSTALLED_SOURCES := $(shell cat $(STAMP) 2>/dev/null)

install: deps $(STAMP)

$(STAMP): $(SOURCES) $(if $(filter-out $(SOURCES),$(INSTALLED_SOURCES))$(filter-out $(INSTALLED_SOURCES),$(SOURCES)),FORCE)
	mkdir -p $(LIB) $(BUILD)
	rm -f $(BUILD)/lormet_*.tar.gz
	cd $(BUILD) && if command -v pandoc >/dev/null 2>&1; then $(R) CMD build $(CURDIR); else \
	  echo "pandoc not found: installing without the vignette (apt-get install pandoc)"; \
	  $(R) CMD build --no-build-vignettes $(CURDIR); fi
	$(R) CMD INSTALL --no-multiarch -l $(LIB) $(BUILD)/lormet_*.tar.gz
	@echo $(SOURCES) > $@

FORCE:

test: install
	$(RSCRIPT) tools/run-tests.R $(LIB)
	@$(MAKE) --no-print-directory lint-files

# object_usage_linter looks the package's functions up in the installed
# package. A clean run leaves a stamp, so that lint runs again only when a
# linted file, the configuration or the installed package has changed.
LINTED := $(sort $(wildcard R/*.R R/*.r tests/*.R tests/testthat/*.R))
LINT_STAMP := $(OUT)/lint.stamp
LINT_JOBS ?= 2

lint: install
	@$(MAKE) --no-print-directory lint-files

lint-files: $(LINT_STAMP)
	@if [ -f $(LINT_STAMP) ]; then echo "lint: clean (checked $$(date -r $(LINT_STAMP) '+%F %T'))"; fi

$(LINT_STAMP): $(LINTED) .lintr $(wildcard tests/testthat/.lintr) tools/lint.R $(STAMP)
	mkdir -p $(OUT)
	JOBS=$(LINT_JOBS) $(RSCRIPT) tools/lint.R $(LIB)
	@if $(RSCRIPT) -e 'quit(status = !requireNamespace("lintr", quietly = TRUE))'; then \
	  echo $(LINTED) > $@; fi

demo: install
	mkdir -p $(OUT)
	LORMET_LIB=$(LIB) ID="$(ID)" ERROR="$(ERROR)" MAX_GAP="$(MAX_GAP)" \
	  $(RSCRIPT) tools/demo.R $(OUT) $(DATA)

bench: install
	$(RSCRIPT) bench/peers.R install $(PEERS_LIB)
	LORMET_LIB=$(LIB) PEERS_LIB=$(PEERS_LIB) $(RSCRIPT) bench/run.R

# The site's articles are not part of the package (.Rbuildignore): the site
# is built from the sources here with the package installed in .lib.
site: install
	$(RSCRIPT) tools/install-deps.R $(LIB) site
	$(RSCRIPT) tools/build-site.R $(LIB) $(OUT)/site

sanitize: deps
	JOBS=$(JOBS) tools/sanitize.sh $(CURDIR)/.lib-san

valgrind: deps
	JOBS=$(JOBS) tools/valgrind.sh $(CURDIR)/.lib-vg

fuzz:
	$(MAKE) -C fuzz run

# roxygenise() loads the package by compiling src/ without optimisation;
# its object files would otherwise be reused by the next `R CMD INSTALL .`.
docs:
	$(RSCRIPT) -e 'roxygen2::roxygenise()'
	rm -f src/*.o src/*/*.o src/*.so

# The machines reach no clock service, so file timestamps are checked against
# the system clock; there is no LaTeX for the manual. The tests find the
# shared data beside the project. Any error or warning fails, and so does any
# note but the one on native routine registration, which the design rules out.
# Examples are timed where other checkers share the cores (CI): the examples
# that load sf and terra take 2 s of CPU and up to 9 s there, so the timing
# note is for examples over 30 s.
check: deps
	rm -rf $(OUT)/check && mkdir -p $(OUT)/check
	cd $(OUT)/check && $(R) CMD build $(CURDIR) && \
	  _R_CHECK_FORCE_SUGGESTS_=false _R_CHECK_SYSTEM_CLOCK_=false _R_CHECK_EXAMPLE_TIMING_THRESHOLD_=30 \
	  LORMET_SHARED_DATA=$(abspath $(CURDIR)/../shared/data) \
	  $(R) CMD check --as-cran --no-manual $(CHECK_ARGS) lormet_*.tar.gz
	@tools/check-status.sh $(OUT)/check/lormet.Rcheck/00check.log

clean:
	rm -rf $(LIB) $(CURDIR)/.lib-san $(CURDIR)/.lib-vg $(OUT) src/*.o src/*/*.o src/*.so
	$(MAKE) -C fuzz clean
