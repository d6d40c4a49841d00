# sepmask: build, test and install.
#
# Standard variables are honoured (CXX, CXXFLAGS, CPPFLAGS, LDFLAGS, PREFIX,
# DESTDIR); the flags the program needs to stay free of the C++ runtime are
# kept apart so that overriding CXXFLAGS cannot drop them.

CXX      ?= g++
CXXFLAGS ?= -O2 -g
PREFIX   ?= /usr/local
BINDIR   ?= $(PREFIX)/bin
MANDIR   ?= $(PREFIX)/share/man
INSTALL  ?= install

MUSL_CC      ?= musl-gcc
MUSL_INCLUDE ?= /usr/include/x86_64-linux-musl
PYTHON       ?= /usr/bin/python3
# Extra pytest arguments for `make test`, such as a marker selection.
PYTEST_FLAGS ?=

REQUIRED_CXXFLAGS = -std=c++20 -Wall -Wextra -Werror -fno-exceptions -fno-rtti
# libstdc++ is never referenced, so --as-needed drops it; libgcc goes in
# statically, leaving the C library as the only dynamic dependency.
REQUIRED_LDFLAGS  = -static-libgcc -Wl,--as-needed

# Debian packages the checks need, by the command or file that shows them.
DEPS = musl-tools:/usr/bin/musl-gcc \
       python3-pytest:/usr/lib/python3/dist-packages/pytest \
       python3-hypothesis:/usr/lib/python3/dist-packages/hypothesis \
       groff-base:/usr/bin/groff \
       clang:/usr/bin/clang++ \
       gdb:/usr/bin/gdb \
       valgrind:/usr/bin/valgrind \
       libclang-rt-14-dev:/usr/lib/llvm-14/lib/clang/14.0.6/lib/linux/libclang_rt.fuzzer-x86_64.a

.PHONY: all check deps test test-kernels lint-man check-clang check-format format \
        install uninstall clean

all: sepmask

sepmask: sepmask.cpp
	$(CXX) $(CPPFLAGS) $(REQUIRED_CXXFLAGS) $(CXXFLAGS) $(LDFLAGS) \
	    $(REQUIRED_LDFLAGS) -o $@ sepmask.cpp

# Builds whose kernel choice is capped at a level, so that each kernel the
# machine can run is tested even where a better one exists.
CAPS = reference scalar sse2 avx2
LEVEL_reference = REFERENCE_LEVEL
LEVEL_scalar    = SCALAR_LEVEL
LEVEL_sse2      = SSE2_LEVEL
LEVEL_avx2      = AVX2_LEVEL
CAP_BINARIES = $(CAPS:%=sepmask-%)

$(CAP_BINARIES): sepmask-%: sepmask.cpp
	$(CXX) $(CPPFLAGS) -DKERNEL_CAP=$(LEVEL_$*) $(REQUIRED_CXXFLAGS) \
	    $(CXXFLAGS) $(LDFLAGS) $(REQUIRED_LDFLAGS) -o $@ sepmask.cpp

# libstdc++'s own headers are configured for glibc, which is why the program
# keeps to C headers: here they come from musl, the compiler's from itself.
sepmask-musl.o: sepmask.cpp
	$(CXX) $(CPPFLAGS) $(REQUIRED_CXXFLAGS) $(CXXFLAGS) -nostdinc \
	    -isystem $(MUSL_INCLUDE) -isystem "$$($(CXX) -print-file-name=include)" \
	    -c -o $@ sepmask.cpp

sepmask-musl: sepmask-musl.o
	$(MUSL_CC) -static $(LDFLAGS) -o $@ sepmask-musl.o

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
define install-missing
	@missing=; for d in $(1); do \
	    [ -e "$${d#*:}" ] || missing="$$missing $${d%%:*}"; \
	done; \
	if [ -n "$$missing" ]; then \
	    if [ "$$(id -u)" != 0 ]; then \
	        echo "make $(2): missing packages; run as root:" >&2; \
	        echo "  apt-get update && apt-get install -y$$missing" >&2; \
	        exit 1; \
	    fi; \
	    echo "installing:$$missing"; \
	    apt-get update -qq && \
	    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq \
	        --no-install-recommends $$missing; \
	fi
endef

deps:
	$(call install-missing,$(DEPS),deps)

check: deps
	$(MAKE) lint-man check-clang check-format
	$(MAKE) test test-kernels fuzz-replay

test: sepmask sepmask-musl sepmask-asan
	env -u POSIXLY_CORRECT $(PYTHON) -m pytest -q $(PYTEST_FLAGS) tests \
	    --sepmask=glibc:./sepmask --sepmask=musl:./sepmask-musl \
	    --sepmask=glibc-asan:./sepmask-asan

# Each capped build the processor can run, against the model; a cap above
# what it has would only repeat a lower one.
CPU_FLAGS  := $(shell grep -m1 '^flags' /proc/cpuinfo 2>/dev/null)
CHECK_CAPS  = reference scalar sse2 $(filter avx2,$(CPU_FLAGS))

test-kernels: $(CHECK_CAPS:%=sepmask-%)
	env -u POSIXLY_CORRECT $(PYTHON) -m pytest -q \
	    tests/test_kernels.py tests/test_property.py \
	    $(foreach c,$(CHECK_CAPS),--sepmask=glibc-$(c):./sepmask-$(c))

lint-man:
	@out=$$(LC_ALL=C groff -ww -z -man sepmask.1 2>&1); \
	if [ -n "$$out" ]; then echo "$$out" >&2; exit 1; fi; \
	echo "sepmask.1: no warnings"

# The code must stay warning-free under clang as well as gcc.
check-clang:
	clang++ $(REQUIRED_CXXFLAGS) -fsyntax-only sepmask.cpp
	clang++ $(REQUIRED_CXXFLAGS) -fsyntax-only -nostdinc \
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

install: sepmask
	$(INSTALL) -d $(DESTDIR)$(BINDIR) $(DESTDIR)$(MANDIR)/man1
	$(INSTALL) -m 755 sepmask $(DESTDIR)$(BINDIR)/sepmask
	$(INSTALL) -m 644 sepmask.1 $(DESTDIR)$(MANDIR)/man1/sepmask.1

uninstall:
	rm -f $(DESTDIR)$(BINDIR)/sepmask $(DESTDIR)$(MANDIR)/man1/sepmask.1

# Debian package: `make deb` builds dist/sepmask_VERSION_ARCH.deb, lints it
# and checks that its binary is hardened; `make deb-check` (root) installs
# it, runs the installed binary on the sample and removes it again.
# dpkg-buildpackage writes its results beside the source tree, so the
# package is built from a copy of the sources under dist/deb.  The source
# package made there too is only for lintian, whose checks of debian/control
# and debian/copyright look at a source package.
DEB_BUILD    = dist/deb
DEB_VERSION  = $(shell dpkg-parsechangelog -S Version)
DEB_ARCH     = $(shell dpkg --print-architecture)
DEB_UPSTREAM = $(firstword $(subst -, ,$(DEB_VERSION)))
DEB_NAME     = sepmask_$(DEB_VERSION)_$(DEB_ARCH)
DEB_TOOLS    = lintian:/usr/bin/lintian

.PHONY: deb deb-deps deb-check deb-chroot clean-deb

deb-deps:
	$(call install-missing,$(DEB_TOOLS),deb)
	@if ! dpkg-checkbuilddeps 2>/dev/null; then \
	    if [ "$$(id -u)" != 0 ]; then \
	        echo "make deb: missing build dependencies; run as root:" >&2; \
	        echo "  cd '$(CURDIR)' && apt-get update && apt-get build-dep ./" >&2; \
	        exit 1; \
	    fi; \
	    echo "installing the build dependencies"; \
	    apt-get update -qq && \
	    DEBIAN_FRONTEND=noninteractive apt-get build-dep -y -qq \
	        --no-install-recommends ./; \
	fi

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

# The make variables of this run are kept out of the package build.
deb: deb-deps
	@if [ -n '$(VERSION)' ] && [ '$(DEB_UPSTREAM)' != '$(VERSION)' ]; then \
	    echo "make deb: debian/changelog is at $(DEB_VERSION)," \
	        "the sources at $(VERSION)" >&2; \
	    exit 1; \
	fi
	rm -rf $(DEB_BUILD) dist/$(DEB_NAME).deb
	$(call copy-sources,$(DEB_BUILD)/src)
	tar -C $(DEB_BUILD) --exclude=src/debian \
	    -czf $(DEB_BUILD)/sepmask_$(DEB_UPSTREAM).orig.tar.gz src
	cd $(DEB_BUILD) && dpkg-source -b src
	cd $(DEB_BUILD)/src && env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL \
	    dpkg-buildpackage -us -uc -b
	lintian --fail-on error,warning --display-info \
	    $(DEB_BUILD)/$(DEB_NAME).changes $(DEB_BUILD)/sepmask_$(DEB_VERSION).dsc
	dpkg-deb -x $(DEB_BUILD)/$(DEB_NAME).deb $(DEB_BUILD)/root
	@bin=$(DEB_BUILD)/root/usr/bin/sepmask; \
	readelf -lW $$bin | grep -q GNU_RELRO || fail="$$fail relro"; \
	readelf -dW $$bin | grep -Eq 'FLAGS.*[ _]NOW' || fail="$$fail now"; \
	readelf -dW $$bin | grep -Eq 'FLAGS_1.* PIE' || fail="$$fail pie"; \
	readelf --dyn-syms -W $$bin | grep -q ' __stack_chk_fail' || \
	    fail="$$fail stack-protector"; \
	readelf --dyn-syms -W $$bin | grep -Eq ' __[a-z]+_chk' || \
	    fail="$$fail fortify"; \
	if [ -n "$$fail" ]; then \
	    echo "make deb: $$bin lacks:$$fail" >&2; exit 1; \
	fi; \
	echo "$$bin: relro, now, pie, stack protector and fortify in place"
	cp $(DEB_BUILD)/$(DEB_NAME).deb dist/

# The package is removed again however the check ends; one that was already
# installed is left alone rather than replaced and removed.
deb-check: sepmask
	@deb=dist/$(DEB_NAME).deb; out=$(DEB_BUILD)/check; \
	if [ ! -f "$$deb" ]; then \
	    echo "make deb-check: no $$deb; run make deb first" >&2; exit 1; \
	fi; \
	if [ "$$(id -u)" != 0 ]; then \
	    echo "make deb-check: installs $$deb; run as root:" >&2; \
	    echo "  make deb-check" >&2; exit 1; \
	fi; \
	if [ "$$(dpkg-query -W -f='$${db:Status-Status}' sepmask 2>/dev/null)" = installed ]; then \
	    echo "make deb-check: a sepmask package is installed; remove it first" >&2; \
	    exit 1; \
	fi; \
	trap 'DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq sepmask >/dev/null' EXIT; \
	DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "./$$deb" >/dev/null && \
	rm -rf "$$out" && mkdir -p "$$out" && \
	gzip -dc /usr/share/man/man1/sepmask.1.gz | cmp - sepmask.1 && \
	/usr/bin/sepmask examples/sample.csv > "$$out/installed" && \
	./sepmask examples/sample.csv > "$$out/built" && \
	cmp "$$out/installed" "$$out/built" && \
	! cmp -s "$$out/installed" examples/sample.csv && \
	echo "$$deb: installs /usr/bin/sepmask and its man page, sanitizes the sample"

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

clean: clean-fuzz clean-bench clean-deb
	rm -f sepmask sepmask-musl sepmask-musl.o sepmask-asan $(CAP_BINARIES)
	rm -rf tests/__pycache__ .pytest_cache .hypothesis

clean-deb:
	rm -rf $(DEB_BUILD) $(DEB_CHROOT) dist/sepmask_*.deb
	rmdir dist 2>/dev/null || true
