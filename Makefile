# Everyday commands. `make demo` and `make test` work on a fresh machine:
# both install what is missing first.
PKG     := quorvend
VERSION := $(shell sed -n 's/^Version: //p' DESCRIPTION)
TARBALL := $(PKG)_$(VERSION).tar.gz
R       ?= R
RSCRIPT ?= Rscript
# Tests, examples and vignettes stay within two threads, as CRAN asks.
export OMP_THREAD_LIMIT ?= 2

.PHONY: deps docs build install demo test check bench sanitize valgrind fuzz clean

deps:
	bash tools/setup.sh

docs:
	bash tools/setup.sh dev
	$(R) CMD INSTALL --no-test-load .
	$(RSCRIPT) -e 'roxygen2::roxygenise(load_code = roxygen2::load_installed)'

build: deps
	rm -f $(TARBALL)
	@echo "==== $$(date -u '+%Y-%m-%d %H:%M:%S UTC'): R CMD build" >> build.log
	@$(R) CMD build --no-build-vignettes . >> build.log 2>&1 || { tail -n 40 build.log; exit 1; }
	@echo "built $(TARBALL) (details in build.log)"

install: build
	@echo "==== $$(date -u '+%Y-%m-%d %H:%M:%S UTC'): R CMD INSTALL $(TARBALL)" >> install.log
	@$(R) CMD INSTALL $(TARBALL) >> install.log 2>&1 || { tail -n 40 install.log; exit 1; }
	@echo "installed $(PKG) $(VERSION) (details in install.log)"

demo: install
	$(RSCRIPT) tools/demo.R

# The whole test suite, through R CMD check --as-cran on the built tarball.
test: build
	$(RSCRIPT) tools/check.R $(TARBALL)

check: test

bench: install
	bash tools/setup.sh bench
	$(RSCRIPT) bench/run.R
	$(RSCRIPT) bench/blocks.R
	$(RSCRIPT) bench/pca.R
	$(RSCRIPT) bench/cluster.R

# Quality gates for contributors (not part of demo or test).
sanitize: deps
	bash tools/sanitize.sh

valgrind: install
	bash tools/valgrind.sh

fuzz: install
	$(RSCRIPT) tools/fuzz.R --cases 10000 --seed 1

clean:
	rm -rf $(PKG).Rcheck $(PKG)_*.tar.gz src/*.o src/*.so *.log
