# sepmask: build, test and install.  GNU make is needed.
#
# Standard variables are honoured (CXX, CXXFLAGS, CPPFLAGS, LDFLAGS, PREFIX,
# DESTDIR); the flags the program needs to stay free of the C++ runtime are
# kept apart so that overriding CXXFLAGS cannot drop them.  Procedures longer
# than a line are scripts in ci/, each runnable on its own.

VERSION := $(shell cat VERSION)

CXX      ?= g++
CXXFLAGS ?= -O2 -g
PREFIX   ?= /usr/local
BINDIR   ?= $(PREFIX)/bin
MANDIR   ?= $(PREFIX)/share/man
INSTALL  ?= install
PYTHON   ?= /usr/bin/python3
# Extra pytest arguments for `make test`, such as -x or -k.
PYTEST_FLAGS ?=
# Markers (pytest.ini) whose tests `make test` leaves out, beside the
# Makefile's own and those that need the cross compilers: a package build,
# with no root or /dev/fuse, gives fuse.
TEST_DESELECT ?=

# Debian's musl sits under the multiarch name of the compiler's target, -gnu
# made -musl.  gcc gives that name; clang 19 and later have no such option,
# so a clang build, which is for this machine, takes gcc's, or dpkg's.  It
# is asked for once, when a build first needs it.
MULTIARCH = $(eval MULTIARCH := $$(shell $$(if $$(findstring clang,$$(shell $$(CXX) --version \
            2>/dev/null)),false,$$(CXX) -print-multiarch) 2>/dev/null || \
            gcc -print-multiarch 2>/dev/null || \
            dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null))$(MULTIARCH)
# The system the compiler builds for, as in x86_64-w64-mingw32.  The
# targets' names depend on it, so it is known as the Makefile is read, but
# for a clean, which needs no compiler.
ifneq ($(MAKECMDGOALS),clean)
TARGET := $(shell $(CXX) -dumpmachine)
endif
# Windows names its programs with .exe, which its linker adds when missing.
EXE           = $(if $(filter %-mingw32 %-cygwin %-msys,$(TARGET)),.exe)
MUSL_INCLUDE ?= /usr/include/$(subst -gnu,-musl,$(MULTIARCH))
MUSL_LIB     ?= /usr/lib/$(subst -gnu,-musl,$(MULTIARCH))

# Warnings stop only the builds that `make check` makes, which sets WERROR:
# a packager's own warning flags or a newer compiler must not stop `make`.
WERROR =
# The version --version prints, as a bare number (the source makes it a
# string), so that it needs no quotes through the scripts that pass these on.
VERSION_FLAGS = -DSEPMASK_VERSION=$(VERSION)
REQUIRED_CXXFLAGS = -std=c++20 -Wall -Wextra $(WERROR) -fno-exceptions -fno-rtti \
    $(VERSION_FLAGS)
# libstdc++ is never referenced, so --as-needed drops it; libgcc goes in
# statically, leaving the C library as the only dynamic dependency.  GNU ld,
# gold and lld take both, Apple's linker neither (nor does it link libgcc).
REQUIRED_LDFLAGS  = $(if $(findstring -apple-,$(TARGET)),,-static-libgcc -Wl,--as-needed)

# The fuzzer is clang's.
FUZZ_CXX      ?= clang++
FUZZ_CXXFLAGS ?= -g -O1
REQUIRED_FUZZFLAGS = -std=c++20 -Wall -Wextra -Werror -fno-exceptions \
    -fno-rtti -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
    $(VERSION_FLAGS)
# The packages a target needs are in ci/packages, by the target's name;
# install-missing.sh finds clang's runtime from FUZZ_CXX.
INSTALL_MISSING = FUZZ_CXX='$(FUZZ_CXX)' ci/install-missing.sh

# The suite, run as every target runs it; the tests are chosen by the
# markers that say what they need (pytest.ini).
PYTEST = PYTHON='$(PYTHON)' ci/pytest.sh

.PHONY: all check deps fuzz-deps test test-makefile test-kernels \
        test-kernels-asan lint format install uninstall clean dist release \
        release-check \
        distcheck deb deb-check deb-chroot fuzz fuzz-replay fuzz-merge \
        coverage check-cpus check-cross bench bench-long bench-mca

all: sepmask$(EXE)

# ---------------------------------------------------------------------------
# Builds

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

# Cross builds for `make check-cross`, warning-free whatever CXXFLAGS say;
# the targets are the cross-TARGET rows of ci/packages (none in a tree
# without ci/, as an install needs none).
CROSS_TARGETS ?= $(patsubst cross-%,%,$(shell ci/install-missing.sh --targets 'cross-*' 2>/dev/null))
CROSS_BINARIES = $(CROSS_TARGETS:%=sepmask-%)

$(CROSS_BINARIES): sepmask-%: sepmask.cpp
	$*-linux-gnu-g++ $(CPPFLAGS) $(REQUIRED_CXXFLAGS) -Werror $(CXXFLAGS) \
	    $(LDFLAGS) $(REQUIRED_LDFLAGS) -o $@ sepmask.cpp

# The sanitizer build of a target whose sanitizers qemu-user runs.
CROSS_ASAN_BINARIES = sepmask-aarch64-asan

$(CROSS_ASAN_BINARIES): sepmask-%-asan: sepmask.cpp tests/sanitizer-options.cpp
	$*-linux-gnu-g++ $(CPPFLAGS) $(REQUIRED_CXXFLAGS) -Werror $(CXXFLAGS) \
	    $(SANITIZE_FLAGS) $(LDFLAGS) -o $@ sepmask.cpp tests/sanitizer-options.cpp

# The fuzz target with the replay main, built for a cross target:
# `make check-cross` runs the corpus through it under qemu on each target
# with a kernel family of its own, so that those kernels (NEON) are held to
# the per-byte translators in-process, as the fuzz target holds this
# machine's.  With the sanitizers, an overrun of the chunk aborts it.
FUZZ_REPLAY_CROSS = $(CROSS_TARGETS:%=fuzz/replay-%)

$(FUZZ_REPLAY_CROSS): fuzz/replay-%: fuzz/fuzz_copier.cpp fuzz/replay.cpp \
    sepmask.cpp tests/sanitizer-options.cpp
	$*-linux-gnu-g++ $(CPPFLAGS) $(REQUIRED_CXXFLAGS) -Werror $(FUZZ_CXXFLAGS) \
	    $(SANITIZE_FLAGS) $(LDFLAGS) -o $@ fuzz/fuzz_copier.cpp fuzz/replay.cpp \
	    tests/sanitizer-options.cpp

# The packages are installed first, as the build needs clang.
fuzz/fuzz-copier: fuzz/fuzz_copier.cpp sepmask.cpp | fuzz-deps
	$(FUZZ_CXX) $(CPPFLAGS) $(REQUIRED_FUZZFLAGS) $(FUZZ_CXXFLAGS) \
	    $(LDFLAGS) -o $@ fuzz/fuzz_copier.cpp

# gcc --coverage builds for `make coverage`, the fuzz target with a replay
# main of its own in place of libFuzzer's.
COVERAGE_FLAGS = --coverage -O0 -g

coverage/build/sepmask: sepmask.cpp
	@mkdir -p $(@D)
	$(CXX) $(CPPFLAGS) $(REQUIRED_CXXFLAGS) $(COVERAGE_FLAGS) $(LDFLAGS) \
	    $(REQUIRED_LDFLAGS) -o $@ sepmask.cpp

coverage/build/fuzz-replay: fuzz/fuzz_copier.cpp fuzz/replay.cpp sepmask.cpp
	@mkdir -p $(@D)
	$(CXX) $(CPPFLAGS) $(REQUIRED_CXXFLAGS) $(COVERAGE_FLAGS) $(LDFLAGS) \
	    -o $@ fuzz/fuzz_copier.cpp fuzz/replay.cpp

# Each build of the source answers --version from VERSION.
sepmask$(EXE) sepmask-musl.o sepmask-asan $(CROSS_BINARIES) $(CROSS_ASAN_BINARIES) \
    $(FUZZ_REPLAY_CROSS) fuzz/fuzz-copier coverage/build/sepmask \
    coverage/build/fuzz-replay: VERSION

# The benchmark's own programs.  The floor reads through a buffer of the
# size of sepmask's own, in chunks of its size, both taken from the source
# so that they cannot drift apart.
CFLAGS ?= -O2 -g
INPUT_BUFFER_SIZE := $(shell sed -n 's/^static char input_buffer\[\(.*\)\];/(\1)/p' sepmask.cpp)
CHUNK_SIZE := $(shell sed -n 's/^constexpr size_t CHUNK_SIZE = \(.*\);/(\1)/p' sepmask.cpp)

bench/copy-floor: bench/copy-floor.c sepmask.cpp
	$(CC) $(CPPFLAGS) -std=c11 -Wall -Wextra \
	    -DINPUT_BUFFER_SIZE='$(INPUT_BUFFER_SIZE)' -DCHUNK_SIZE='$(CHUNK_SIZE)' \
	    $(CFLAGS) $(LDFLAGS) -o $@ bench/copy-floor.c

bench/gen-csv: bench/gen-csv.c
	$(CC) $(CPPFLAGS) -std=c11 -Wall -Wextra $(CFLAGS) $(LDFLAGS) \
	    -o $@ bench/gen-csv.c

# The FUSE file system of the failure tests.  Their fixture makes it when
# they run, so that a run that deselects them (a package build) needs no
# libfuse3.
tests/eio-fs: tests/eio_fs.c
	$(CC) $(CPPFLAGS) -std=c11 -Wall -Wextra -Werror -D_FILE_OFFSET_BITS=64 \
	    -I/usr/include/fuse3 $(CFLAGS) $(LDFLAGS) -o $@ tests/eio_fs.c -lfuse3

# ---------------------------------------------------------------------------
# Tests

deps:
	@$(INSTALL_MISSING) check

fuzz-deps:
	@$(INSTALL_MISSING) fuzz

# -W rebuilds everything made from the source, with warnings as errors, even
# where an earlier `make` left builds without them.  The parts run side by
# side, as many as there are processors to run them (nproc counts those
# that taskset leaves), each one's output shown whole when it ends; the
# longest start first.
CHECK_JOBS ?= $(shell nproc)
check: deps
	$(MAKE) -W sepmask.cpp WERROR=-Werror -j$(CHECK_JOBS) -Otarget \
	    test-kernels-asan test test-makefile test-kernels fuzz-replay lint

# The Makefile's own tests need all that `make check` installs, and some
# tests the cross compilers, so they are kept out of `make test`, which a
# package build runs with the test dependencies alone.
test: sepmask sepmask-musl sepmask-asan
	$(PYTEST) $(PYTEST_FLAGS) \
	    -m 'not makefile and not cross $(foreach m,$(TEST_DESELECT),and not $(m))' \
	    --sepmask=glibc:./sepmask --sepmask=musl:./sepmask-musl \
	    --sepmask=glibc-asan:./sepmask-asan

# Every kernel level the processor runs, chosen through SEPMASK_KERNEL in
# the binaries users get, and in the one with the sanitizers, so that an
# overrun of the chunk in any kernel aborts the run that makes it.
test-kernels: sepmask sepmask-musl
	$(PYTEST) -m kernels --every-kernel --sepmask=glibc:./sepmask \
	    --sepmask=musl:./sepmask-musl

test-kernels-asan: sepmask-asan
	$(PYTEST) -m kernels --every-kernel --sepmask=glibc-asan:./sepmask-asan

# Those that need no cross compiler, emulator or release: check-cross runs
# the ones that need the cross compilers, release-check the release's.
test-makefile:
	$(PYTEST) -m 'makefile and not cross and not release'

lint:
	@$(INSTALL_MISSING) lint
	REQUIRED_CXXFLAGS='$(REQUIRED_CXXFLAGS)' MUSL_INCLUDE='$(MUSL_INCLUDE)' ci/lint.sh

format:
	clang-format -i $$(ci/formatted.sh)

fuzz: fuzz/fuzz-copier
	ci/fuzz.sh run

fuzz-replay: fuzz/fuzz-copier
	@ci/fuzz.sh replay

fuzz-merge: fuzz/fuzz-copier
	ci/fuzz.sh merge

coverage:
	ci/coverage.sh

check-cpus:
	ci/check-cpus.sh

check-cross:
	CROSS_TARGETS='$(CROSS_TARGETS)' ci/check-cross.sh

# SCALE-OUT.md's forms for more than one process, on three hosts the script
# starts on this machine (as root; skipped otherwise, outside CI).
.PHONY: check-cluster
check-cluster:
	ci/check-cluster.sh

# The scripts take their settings from the environment: `make bench
# BENCH_SIZE=64M` for a quick run, `make bench-long BENCH_LONG_SIZE=1G`.
bench: sepmask bench/copy-floor bench/gen-csv
	bench/run.sh

bench-long: sepmask bench/gen-csv
	bench/long.sh

# llvm-mca's static estimate of the aarch64 kernels' cycles per block, from
# the cross compiler's code.
bench-mca:
	@$(INSTALL_MISSING) bench-mca
	$(PYTHON) bench/mca.py aarch64-linux-gnu-g++ \
	    '$(REQUIRED_CXXFLAGS) $(CXXFLAGS)' neoverse-n1 cortex-a72

# ---------------------------------------------------------------------------
# Install

# Quoted, as the paths may hold blanks.  A user's plain `make install`
# would fail deep inside install(1), so a directory that is not writable
# (or, when missing, the nearest one above it) is named first, with the two
# ways out.
install: sepmask$(EXE)
	@for dir in '$(DESTDIR)$(BINDIR)' '$(DESTDIR)$(MANDIR)/man1'; do \
	    while [ ! -d "$$dir" ]; do dir=$$(dirname "$$dir"); done; \
	    [ -w "$$dir" ] || { echo "make install: $$dir is not writable: run it as root, or give a PREFIX you can write (make install PREFIX=\$$HOME/.local)" >&2; exit 1; }; \
	done
	$(INSTALL) -d '$(DESTDIR)$(BINDIR)' '$(DESTDIR)$(MANDIR)/man1'
	$(INSTALL) -m 755 sepmask$(EXE) '$(DESTDIR)$(BINDIR)/sepmask$(EXE)'
	$(INSTALL) -m 644 sepmask.1 '$(DESTDIR)$(MANDIR)/man1/sepmask.1'

uninstall:
	rm -f '$(DESTDIR)$(BINDIR)/sepmask$(EXE)' '$(DESTDIR)$(MANDIR)/man1/sepmask.1'

# ---------------------------------------------------------------------------
# Distribution

# Releases are made from the commit checked out, not from uncommitted
# changes: `make dist` the sources, `make release` (ci/release.sh) the static
# binaries for RELEASE_TARGETS beside them and SHA256SUMS over all.  One
# commit gives the same bytes every time with the same toolchain.
DIST_NAME = sepmask-$(VERSION)

# The tarball is put in place whole, as another job may be reading the one
# there (the same bytes).
dist:
	@mkdir -p dist
	rm -f dist/$(DIST_NAME).tmp.tar dist/$(DIST_NAME).tmp.tar.gz
	git -c tar.umask=0022 archive --format=tar --prefix=$(DIST_NAME)/ -o dist/$(DIST_NAME).tmp.tar HEAD
	gzip -n9 dist/$(DIST_NAME).tmp.tar
	mv dist/$(DIST_NAME).tmp.tar.gz dist/$(DIST_NAME).tar.gz

release:
	@ci/release.sh

# The release made twice, from two clones of the commit at two paths and
# times, and held to each other byte for byte, to SHA256SUMS and to the
# layout users unpack; then make clean leaves the clone as it was.  The
# first's binaries are checked under their emulators; the second's, the
# same bytes, are not (RELEASE_TESTS=no).
release-check: deps
	@ci/release.sh deps
	$(PYTEST) -m release

distcheck: dist
	ci/distcheck.sh

# Debian package: `make deb` (ci/deb.sh) builds dist/sepmask_VERSION-1_ARCH.deb,
# lints it and checks that its binary is hardened; `make deb-check`
# (ci/deb-check.sh, root) installs it, checks the installed files and runs
# the installed binary, then removes it again.  DEB_HOST_ARCH=arm64 (or
# another of dpkg's names) cross-builds the package and checks it under qemu.
# `make deb-chroot` (root) builds this machine's package in a fresh Debian
# root of this release instead, from debian/control alone, and checks it as
# make deb does.
deb:
	@ci/deb.sh

deb-check: sepmask
	@ci/deb-check.sh

deb-chroot:
	@ci/deb.sh root

# make check as root in fresh roots of other Debian releases (DEBIAN_SUITES,
# trixie and sid), from a clone of the commit checked out.
.PHONY: check-debians
check-debians:
	ci/check-debians.sh

# The Windows build checked as make release checks it, under the wine of
# other Debian releases (WINE_SUITES, trixie), in fresh roots made as
# check-debians makes them.
.PHONY: check-wine
check-wine:
	ci/check-wine.sh

clean:
	rm -f sepmask sepmask.exe sepmask-musl sepmask-musl.o sepmask-asan $(CROSS_BINARIES) \
	    $(CROSS_ASAN_BINARIES) fuzz/fuzz-copier $(FUZZ_REPLAY_CROSS) \
	    bench/copy-floor bench/gen-csv tests/eio-fs
	rm -rf coverage fuzz/work fuzz/artifacts fuzz/corpus.new dist bench/data \
	    tests/__pycache__ .pytest_cache .hypothesis
