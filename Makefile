# lormet: set-up, the main road and the tests.
#   make demo   builds and installs the package locally, then runs the road from
#               a track to a utilisation distribution (DATA=file.csv for your own)
#   make test   builds and installs the package locally and runs the test suite
#   make bench  installs the peer packages into .lib-peers (never dependencies
#               of lormet) and runs the benchmarks of bench/ (BENCH_SIZES=100,200
#               leaves out the 500 x 500 grid, the slow one for the peers)
R       ?= R
RSCRIPT ?= Rscript
LIB     := $(CURDIR)/.lib
PEERS_LIB := $(CURDIR)/.lib-peers
DATA    ?=
OUT     ?= $(CURDIR)/out

.PHONY: deps install test demo bench docs check clean

deps:
	$(RSCRIPT) tools/install-deps.R

install: deps
	mkdir -p $(LIB)
	$(R) CMD INSTALL --preclean --no-multiarch -l $(LIB) .

test: install
	$(RSCRIPT) tools/run-tests.R $(LIB)

demo: install
	mkdir -p $(OUT)
	LORMET_LIB=$(LIB) $(RSCRIPT) tools/demo.R $(OUT) $(DATA)

bench: install
	$(RSCRIPT) bench/peers.R install $(PEERS_LIB)
	LORMET_LIB=$(LIB) PEERS_LIB=$(PEERS_LIB) $(RSCRIPT) bench/run.R

docs:
	$(RSCRIPT) -e 'roxygen2::roxygenise()'

check: deps
	rm -rf $(OUT)/check && mkdir -p $(OUT)/check
	cd $(OUT)/check && $(R) CMD build $(CURDIR) && _R_CHECK_FORCE_SUGGESTS_=false $(R) CMD check --as-cran --no-manual lormet_*.tar.gz

clean:
	rm -rf $(LIB) $(OUT) src/*.o src/*/*.o src/*.so
