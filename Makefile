# sepmask: build, test and install.
#
# Standard variables are honoured (CXX, CXXFLAGS, CPPFLAGS, LDFLAGS, PREFIX,
# DESTDIR); the flags the program needs to stay free of the C++ runtime are
# kept apart so that overriding CXXFLAGS cannot drop them.

VERSION := $(shell cat VERSION)

CXX      ?= g++
CXXFLAGS ?= -O2 -g
PREFIX   ?= /usr/local
BINDIR   ?= $(PREFIX)/bin
MANDIR   ?= $(PREFIX)/share/man
INSTALL  ?= install

# Debian's musl sits under the compiler's multiarch name, -gnu made -musl.
MULTIARCH    := $(shell $(CXX) -print-multiarch)
# The system the compiler builds for, as in x86_64-w64-mingw32.
TARGET       := $(shell $(CXX) -dumpmachine)
# Windows names its programs with .exe, which its linker adds when missing.
EXE           = $(if $(filter %-mingw32 %-cygwin %-msys,$(TARGET)),.exe)
MUSL_INCLUDE ?= /usr/include/$(subst -gnu,-musl,$(MULTIARCH))
MUSL_LIB     ?= /usr/lib/$(subst -gnu,-musl,$(MULTIARCH))
PYTHON       ?= /usr/bin/python3
# Extra pytest arguments for `make test`, such as a marker selection.
PYTEST_FLAGS ?=

# Warnings stop only the builds that `make check` makes, which sets WERROR:
# a packager's own warning flags or a newer compiler must not stop `make`.
WERROR =
REQUIRED_CXXFLAGS = -std=c++20 -Wall -Wextra $(WERROR) -fno-exceptions -fno-rtti
# libstdc++ is never referenced, so --as-needed drops it; libgcc goes in
# statically, leaving the C library as the only dynamic dependency.  GNU ld,
# gold and lld take both, Apple's linker neither (nor does it link libgcc).
REQUIRED_LDFLAGS  = $(if $(findstring -apple-,$(TARGET)),,-static-libgcc -Wl,--as-needed)

# Debian packages the checks need, by the command or file that shows them.
DEPS = musl-tools:/usr/bin/musl-gcc \
       python3-pytest:/usr/lib/python3/dist-packages/pytest \
       python3-hypothesis:/usr/lib/python3/dist-packages/hypothesis \
       groff-base:/usr/bin/groff \
       clang:/usr/bin/clang++ \
       gdb:/usr/bin/gdb \
       valgrind:/usr/bin/valgrind \
       parallel:/usr/bin/parallel \
       libclang-rt-14-dev:$(FUZZ_RUNTIME) \
       python3-fusepy:/usr/lib/python3/dist-packages/fusepy.py \
       libfuse2:/usr/lib/$(MULTIARCH)/libfuse.so.2 \
       fuse3:/usr/bin/fusermount3 \
       git:/usr/bin/git

.PHONY: all check deps test test-makefile test-kernels test-kernels-asan lint-man \
        check-clang check-format format install uninstall clean dist release \
        distcheck

all: sepmask$(EXE)

sepmask$(EXE): sepmask.cpp
	$(CXX) $(CPPFLAGS) $(REQUIRED_CXXFLAGS) $(CXXFLAGS) $(LDFLAGS) \
	    $(REQUIRED_LDFLAGS) -o $@ sepmask.cpp

# libstdc++'s own headers are configured for glibc, which is why the program
# keeps to C headers: here they come from musl, the compiler's from itself.
sepmask-musl.o: sepmask.cpp
	$(CXX) $(CPPFLAGS) $(REQUIRED_CXXFLAGS) $(CXXFLAGS) -nostdinc \
	    -isystem $(MUSL_INCLUDE) -isystem "$$($(CXX) -print-file-name=include)" \
	    -c -o $@ sepmask.cpp

# Linked by the compiler that made the object, which can read it when it is
# LTO bitcode, with musl's start files and C library in place of glibc's.
# The C library and libgcc are one group: libgcc calls back into it (on
# armhf, division by zero raises SIGFPE).
sepmask-musl: sepmask-musl.o
	$(CXX) $(CXXFLAGS) $(LDFLAGS) -static -nostdlib -o $@ \
	    $(MUSL_LIB)/crt1.o $(MUSL_LIB)/crti.o \
	    "$$($(CXX) -print-file-name=crtbeginT.o)" sepmask-musl.o \
	    -Wl,--start-group $(MUSL_LIB)/libc.a \
	    "$$($(CXX) -print-libgcc-file-name)" -Wl,--end-group \
	    "$$($(CXX) -print-file-name=crtend.o)" $(MUSL_LIB)/crtn.o

# The whole suite runs on this build too.  It links the sanitizers' runtimes,
# so it is for testing only; its default options make a finding abort.
SANITIZE_FLAGS = -fsanitize=address,undefined -fno-sanitize-recover=all \
                 -fno-omit-frame-pointer

sepmask-asan: sepmask.cpp tests/sanitizer-options.cpp
	$(CXX) $(CPPFLAGS) $(REQUIRED_CXXFLAGS) $(CXXFLAGS) $(SANITIZE_FLAGS) \
	    $(LDFLAGS) -o $@ sepmask.cpp tests/sanitizer-options.cpp

# Installs the Debian packages of a list ($1: package:path pairs) whose path
# is missing; a user other than root is shown the command instead ($2 names
# the target in the message).
install-missing = @ci/install-missing.sh $(2) $(1)

deps:
	$(call install-missing,$(DEPS),deps)

# -W rebuilds everything made from the source, with warnings as errors, even
# where an earlier `make` left builds without them.
check: deps
	$(MAKE) lint-man check-clang check-format
	$(MAKE) -W sepmask.cpp WERROR=-Werror test test-kernels test-kernels-asan \
	    fuzz-replay
	$(MAKE) test-makefile

# The Makefile's own tests: scratch copies of the tree put through `make
# check`, and the paths it finds for each target.  They need all that `make
# check` needs, so they are kept out of `make test`, which a package build
# runs with the test dependencies alone.
MAKEFILE_TESTS = tests/test_makefile.py tests/test_targets.py tests/test_macos.py

test: sepmask sepmask-musl sepmask-asan
	env -u POSIXLY_CORRECT $(PYTHON) -m pytest -q $(PYTEST_FLAGS) tests \
	    $(MAKEFILE_TESTS:%=--ignore=%) \
	    --sepmask=glibc:./sepmask --sepmask=musl:./sepmask-musl \
	    --sepmask=glibc-asan:./sepmask-asan

# Every kernel level the processor runs, chosen through SEPMASK_KERNEL in
# the very binaries users get, and in the one with the sanitizers, so that an
# overrun of the chunk in any kernel aborts the run that makes it.
KERNEL_TESTS = tests/test_kernels.py tests/test_property.py

test-kernels: sepmask sepmask-musl
	env -u POSIXLY_CORRECT $(PYTHON) -m pytest -q $(KERNEL_TESTS) --every-kernel \
	    --sepmask=glibc:./sepmask --sepmask=musl:./sepmask-musl

test-kernels-asan: sepmask-asan
	env -u POSIXLY_CORRECT $(PYTHON) -m pytest -q $(KERNEL_TESTS) --every-kernel \
	    --sepmask=glibc-asan:./sepmask-asan

test-makefile:
	env -u POSIXLY_CORRECT $(PYTHON) -m pytest -q $(MAKEFILE_TESTS)

lint-man:
	@out=$$(LC_ALL=C groff -ww -z -man sepmask.1 2>&1); \
	if [ -n "$$out" ]; then echo "$$out" >&2; exit 1; fi; \
	echo "sepmask.1: no warnings"

# The code must stay warning-free under clang as well as gcc.
check-clang:
	clang++ $(REQUIRED_CXXFLAGS) -Werror -fsyntax-only sepmask.cpp
	clang++ $(REQUIRED_CXXFLAGS) -Werror -fsyntax-only -nostdinc \
	    -isystem $(MUSL_INCLUDE) \
	    -isystem "$$(clang++ -print-resource-dir)/include" sepmask.cpp

FORMATTED = sepmask.cpp tests/sanitizer-options.cpp $(wildcard fuzz/*.cpp) \
            $(wildcard bench/*.c)

check-format:
	@if command -v clang-format >/dev/null; then \
	    clang-format --dry-run --Werror $(FORMATTED); \
	else echo "clang-format not found; format not checked"; fi

format:
	clang-format -i $(FORMATTED)

# Quoted, as the paths may hold blanks.
install: sepmask$(EXE)
	$(INSTALL) -d '$(DESTDIR)$(BINDIR)' '$(DESTDIR)$(MANDIR)/man1'
	$(INSTALL) -m 755 sepmask$(EXE) '$(DESTDIR)$(BINDIR)/sepmask$(EXE)'
	$(INSTALL) -m 644 sepmask.1 '$(DESTDIR)$(MANDIR)/man1/sepmask.1'

uninstall:
	rm -f '$(DESTDIR)$(BINDIR)/sepmask$(EXE)' '$(DESTDIR)$(MANDIR)/man1/sepmask.1'

# Releases are made from the commit checked out, not from uncommitted
# changes: `make dist` the sources, `make release` (ci/release.sh) the static
# binaries for RELEASE_TARGETS beside them and SHA256SUMS over all.  One
# commit gives the same bytes every time.
DIST_NAME = sepmask-$(VERSION)

dist:
	@mkdir -p dist
	rm -f dist/$(DIST_NAME).tar dist/$(DIST_NAME).tar.gz
	git -c tar.umask=0022 archive --format=tar --prefix=$(DIST_NAME)/ -o dist/$(DIST_NAME).tar HEAD
	gzip -n9 dist/$(DIST_NAME).tar

release:
	@CROSS_TESTS='$(CROSS_TESTS)' KERNEL_TESTS='$(KERNEL_TESTS)' ci/release.sh

# The source tarball as a user or packager takes it: unpacked where the path
# holds a blank, built, checked, installed into a staging directory whose
# path holds one too, uninstalled and cleaned.  A file named like the staging
# directory's path up to its blank must survive.  The blanks are below a
# fresh directory, so that a path cut at one stays inside it; it is left for
# a look when a step fails.
distcheck: dist
	@set -e; \
	top=$$(mktemp -d "$${TMPDIR:-/tmp}/sepmask-distcheck.XXXXXX"); \
	echo "distcheck in $$top"; \
	src="$$top/unpacked here/$(DIST_NAME)"; stage="$$top/staging area"; \
	mkdir "$$top/unpacked here" "$$top/pristine" "$$stage"; \
	tar -xzf dist/$(DIST_NAME).tar.gz -C "$$top/unpacked here"; \
	tar -xzf dist/$(DIST_NAME).tar.gz -C "$$top/pristine"; \
	echo "not to be touched" > "$$top/staging"; \
	$(MAKE) -C "$$src"; \
	$(MAKE) -C "$$src" check; \
	$(MAKE) -C "$$src" install DESTDIR="$$stage" PREFIX=/usr; \
	installed=$$(cd "$$stage" && find . -type f -printf '%m %p\n' | LC_ALL=C sort); \
	expected=$$(printf '%s\n' "644 ./usr/share/man/man1/sepmask.1" \
	    "755 ./usr/bin/sepmask"); \
	if [ "$$installed" != "$$expected" ]; then \
	    printf 'distcheck: installed:\n%s\nexpected:\n%s\n' \
	        "$$installed" "$$expected" >&2; exit 1; fi; \
	cmp "$$src/sepmask.1" "$$stage/usr/share/man/man1/sepmask.1"; \
	masked=$$(printf '"a,b"' | "$$stage/usr/bin/sepmask" | od -An -tx1 | tr -d ' \n'); \
	[ "$$masked" = 22611f6222 ] || { \
	    echo "distcheck: installed sepmask gave $$masked" >&2; exit 1; }; \
	$(MAKE) -C "$$src" uninstall DESTDIR="$$stage" PREFIX=/usr; \
	left=$$(find "$$stage" ! -type d); \
	if [ -n "$$left" ]; then \
	    echo "distcheck: left after uninstall: $$left" >&2; exit 1; fi; \
	[ "$$(cat "$$top/staging")" = "not to be touched" ] || { \
	    echo "distcheck: uninstall changed $$top/staging" >&2; exit 1; }; \
	$(MAKE) -C "$$src" clean; \
	diff -r "$$top/pristine/$(DIST_NAME)" "$$src"; \
	rm -rf "$$top"; \
	echo "distcheck: dist/$(DIST_NAME).tar.gz is ready"

# Debian package: `make deb` (ci/deb.sh) builds dist/sepmask_VERSION_ARCH.deb,
# lints it and checks that its binary is hardened; `make deb-check`
# (ci/deb-check.sh, root) installs it, checks the installed files and runs
# the installed binary, then removes it again.  DEB_HOST_ARCH=arm64 (or
# another of dpkg's names) cross-builds the package and checks it under qemu.
.PHONY: deb deb-check deb-chroot

deb:
	@ci/deb.sh

deb-check: sepmask
	@KERNEL_TESTS='$(KERNEL_TESTS)' ci/deb-check.sh

# Copies the sources into directory $1: the files git tracks (or would), as
# they are in the working tree; outside a git checkout, such as an unpacked
# tarball, everything but dist.
define copy-sources
	mkdir -p $(1)
	if [ "$$(git rev-parse --show-toplevel 2>/dev/null)" -ef . ]; then \
	    git ls-files -z --cached --others --exclude-standard; \
	else \
	    find . -path ./dist -prune -o ! -type d -print0; \
	fi | tar --null -T - --ignore-failed-read -cf - | tar -xf - -C $(1)
endef

# The package built as a build daemon would, in a fresh minimal Debian
# (essential packages and build-essential) given only what debian/control
# declares: a test that needs an undeclared package fails here, while on a
# machine that has run `make check` it would pass.
DEB_CHROOT = dist/deb-chroot
DEB_SUITE  = $(shell . /etc/os-release && echo "$$VERSION_CODENAME")

deb-chroot:
	@if [ "$$(id -u)" != 0 ]; then \
	    echo "make deb-chroot: builds in a chroot; run as root:" >&2; \
	    echo "  make deb-chroot" >&2; exit 1; \
	fi
	$(call install-missing,mmdebstrap:/usr/bin/mmdebstrap,deb-chroot)
	rm -rf $(DEB_CHROOT)
	$(call copy-sources,$(DEB_CHROOT)/src)
	env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL mmdebstrap --variant=buildd \
	    --customize-hook='mkdir "$$1/build"' \
	    --customize-hook='copy-in $(DEB_CHROOT)/src /build' \
	    --customize-hook='chroot "$$1" sh -ec "cd /build/src; \
	        DEBIAN_FRONTEND=noninteractive apt-get build-dep -y -qq ./; \
	        dpkg-buildpackage -us -uc -b"' \
	    $(DEB_SUITE) /dev/null
	rm -rf $(DEB_CHROOT)

# Fuzzing and benchmarking live beside their sources.
include fuzz/fuzz.mk bench/bench.mk

# Line and branch coverage of sepmask.cpp, merged over the whole suite, the
# kernel and property tests on each capped build and the fuzz corpus replay,
# all built by gcc with --coverage under $(COVERAGE_DIR)/build: a summary on
# the terminal and $(COVERAGE_DIR)/html/index.html.  libFuzzer is clang's,
# so the fuzz target is linked with a replay main of its own here.
COVERAGE_DIR   = coverage
COVERAGE_BUILD = $(COVERAGE_DIR)/build
COVERAGE_FLAGS = --coverage -O0 -g
COVERAGE_DEPS  = gcovr:/usr/bin/gcovr
GCOVR_FLAGS    = --root . --filter '^sepmask\.cpp$$' --exclude-unreachable-branches

.PHONY: coverage coverage-deps

coverage-deps:
	$(call install-missing,$(COVERAGE_DEPS),coverage-deps)

$(COVERAGE_BUILD)/sepmask: sepmask.cpp
	@mkdir -p $(@D)
	$(CXX) $(CPPFLAGS) $(REQUIRED_CXXFLAGS) $(COVERAGE_FLAGS) $(LDFLAGS) \
	    $(REQUIRED_LDFLAGS) -o $@ sepmask.cpp

$(COVERAGE_BUILD)/fuzz-replay: fuzz/fuzz_copier.cpp fuzz/replay.cpp sepmask.cpp
	@mkdir -p $(@D)
	$(CXX) $(CPPFLAGS) $(REQUIRED_CXXFLAGS) $(COVERAGE_FLAGS) $(LDFLAGS) \
	    -o $@ fuzz/fuzz_copier.cpp fuzz/replay.cpp

# Counts from an earlier run are removed first, so that each report is of
# one run of everything.
coverage: deps coverage-deps \
          $(COVERAGE_BUILD)/sepmask $(COVERAGE_BUILD)/fuzz-replay
	find $(COVERAGE_BUILD) -name '*.gcda' -delete
	rm -rf $(COVERAGE_DIR)/html
	env -u POSIXLY_CORRECT $(PYTHON) -m pytest -q tests $(MAKEFILE_TESTS:%=--ignore=%) \
	    --sepmask=glibc-coverage:$(COVERAGE_BUILD)/sepmask
	env -u POSIXLY_CORRECT $(PYTHON) -m pytest -q \
	    tests/test_kernels.py tests/test_property.py \
	    --every-kernel --sepmask=glibc-coverage:$(COVERAGE_BUILD)/sepmask
	$(COVERAGE_BUILD)/fuzz-replay $(FUZZ_CORPUS)/*
	@mkdir -p $(COVERAGE_DIR)/html
	gcovr $(GCOVR_FLAGS) --txt - --print-summary \
	    --html-details $(COVERAGE_DIR)/html/index.html $(COVERAGE_BUILD)
	@echo "coverage: $(COVERAGE_DIR)/html/index.html"

# Emulated processors and cross builds.
include tests/targets.mk

clean: clean-fuzz clean-bench
	rm -f sepmask sepmask.exe sepmask-musl sepmask-musl.o sepmask-asan
	rm -rf $(COVERAGE_DIR)
	rm -rf tests/__pycache__ .pytest_cache .hypothesis dist
