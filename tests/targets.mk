# Other processors and architectures, under qemu-user; included by the
# top-level Makefile.
#
# `make check-cpus` runs the default builds on emulated x86-64 processors:
# the kernel each one chooses must be the best the model allows, and the
# kernel and property tests must pass on it.  `make check-cross` builds for
# other architectures with Debian's cross compilers and runs the behaviour
# suite on each.  CPU_MODELS and CROSS_TARGETS choose a subset.

QEMU_X86_64 ?= qemu-x86_64
# x86-64 with SSE4 and no AVX, AVX2 without AVX-512, and qemu's default (its
# "max" model, AVX2 in qemu 7.2).
CPU_MODELS  ?= Nehalem Haswell default
# The Haswell features TCG cannot emulate are turned off, or qemu warns about
# them on the program's stderr.
QEMU_CPU_Haswell = Haswell-noTSX,pcid=off,x2apic=off,tsc-deadline=off,invpcid=off
qemu_cpu = $(if $(filter default,$(1)),,-cpu $(or $(QEMU_CPU_$(1)),$(1)))

CROSS_TARGETS ?= aarch64 s390x i686
QEMU_ARCH_i686 = i386
qemu_arch = $(or $(QEMU_ARCH_$(1)),$(1))
CROSS_BINARIES = $(CROSS_TARGETS:%=sepmask-%)

# Everything but valgrind, the sanitizers and the install test.
CROSS_TESTS = tests/test_masking.py tests/test_options.py \
    tests/test_kernels.py tests/test_property.py tests/test_failures.py \
    tests/test_pipelines.py tests/test_build.py::test_only_the_c_library_is_linked

CPUS_DEPS  = qemu-user:/usr/bin/qemu-x86_64 gdb:/usr/bin/gdb \
             musl-tools:/usr/bin/musl-gcc \
             python3-pytest:/usr/lib/python3/dist-packages/pytest \
             python3-hypothesis:/usr/lib/python3/dist-packages/hypothesis
CROSS_DEPS = qemu-user:/usr/bin/qemu-aarch64 gdb-multiarch:/usr/bin/gdb-multiarch \
             clang:/usr/bin/clang++ \
             $(foreach t,$(CROSS_TARGETS),g++-$(t)-linux-gnu:/usr/bin/$(t)-linux-gnu-g++) \
             python3-pytest:/usr/lib/python3/dist-packages/pytest \
             python3-hypothesis:/usr/lib/python3/dist-packages/hypothesis

.PHONY: check-cpus check-cross cpus-deps cross-deps clean-cross \
        $(CPU_MODELS:%=check-cpu-%) $(CROSS_TARGETS:%=check-cross-%)

cpus-deps:
	$(call install-missing,$(CPUS_DEPS),check-cpus)

cross-deps:
	$(call install-missing,$(CROSS_DEPS),check-cross)

check-cpus: cpus-deps
	$(MAKE) $(CPU_MODELS:%=check-cpu-%)

$(CPU_MODELS:%=check-cpu-%): check-cpu-%: sepmask sepmask-musl
	env -u POSIXLY_CORRECT $(PYTHON) -m pytest -q tests/test_kernels.py \
	    tests/test_property.py \
	    --emulator='$(QEMU_X86_64) $(call qemu_cpu,$*)' \
	    --sepmask=glibc:./sepmask --sepmask=musl:./sepmask-musl

# -Werror here as well: a cross build is warning-free whatever CXXFLAGS say.
$(CROSS_BINARIES): sepmask-%: sepmask.cpp
	$*-linux-gnu-g++ $(CPPFLAGS) $(REQUIRED_CXXFLAGS) -Werror $(CXXFLAGS) \
	    $(LDFLAGS) $(REQUIRED_LDFLAGS) -o $@ sepmask.cpp

check-cross: cross-deps
	$(MAKE) $(CROSS_TARGETS:%=check-cross-%)
	env -u POSIXLY_CORRECT $(PYTHON) -m pytest -q tests/test_targets.py

# The target's C library texts are glibc's, as on the host; the dynamic
# loader and libc come from the cross compiler's tree.
$(CROSS_TARGETS:%=check-cross-%): check-cross-%: sepmask-%
	env -u POSIXLY_CORRECT $(PYTHON) -m pytest -q $(CROSS_TESTS) \
	     \
	    --emulator='qemu-$(call qemu_arch,$*) -L /usr/$*-linux-gnu' \
	    --sepmask=glibc-$*:./sepmask-$*

# A prerequisite of the top-level clean.
clean: clean-cross
clean-cross:
	rm -f $(CROSS_BINARIES)
