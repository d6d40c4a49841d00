#!/bin/sh
# Other architectures (`make check-cross`): each target in CROSS_TARGETS
# (default: the cross-TARGET rows of ci/packages, each a cross compiler) is
# built with Debian's cross compiler (make sepmask-TARGET) and the behaviour
# suite runs on it under qemu-user, the kernel tests at every level (and the
# NEON kernels on the aarch64 sanitizer build, and the fuzz replay on each
# target with a kernel family of its own); then the tests that need the
# cross compilers (pytest marker cross): the Makefile's paths for each
# target, and on an x86 host the i686 build natively, on files past 2 GiB.
set -eu
cd "$(dirname "$0")/.."
MAKE=${MAKE:-make}
CROSS_TARGETS=${CROSS_TARGETS:-$(ci/install-missing.sh --targets 'cross-*' | sed 's/^cross-//' | paste -sd' ' -)}

# shellcheck disable=SC2046,SC2086 # one word a target
ci/install-missing.sh check-cross $(printf 'cross-%s ' $CROSS_TARGETS)

# The architectures with kernels of their own, by the names uname gives
# them, as the tests know the kernel families.
families=$("${PYTHON:-/usr/bin/python3}" -c 'import sys; sys.path.insert(0, "tests")
from kernel_table import FAMILIES
print(*(family.uname for family in FAMILIES.values()))')

for t in $CROSS_TARGETS; do
  $MAKE "sepmask-$t"
  case $t in
  i686) qemu="qemu-i386" ;;
  *) qemu=qemu-$t ;;
  esac
  # The target's C library texts are glibc's, as on the host; the dynamic
  # loader and libc come from the cross compiler's tree.
  emulator="$qemu -L /usr/$t-linux-gnu"
  echo "check-cross: $t"
  # The behaviour tests, but for those that need this machine itself
  # (valgrind, the tree's own build) and the Makefile's; then the kernel
  # tests at every level.
  ci/pytest.sh -m behaviour \
    --emulator="$emulator" --sepmask="glibc-$t:./sepmask-$t"
  ci/pytest.sh -m kernels --every-kernel \
    --emulator="$emulator" --sepmask="glibc-$t:./sepmask-$t"
  # The NEON kernels on the sanitizer build too, at the edges of blocks and
  # chunks, where an overrun would be: each run of it under qemu takes a
  # second, so not the whole kernel suite but its sample.  LeakSanitizer
  # cannot work under qemu.  (qemu cannot map s390x's shadow memory; the
  # other levels are portable code, which make check runs with the
  # sanitizers.)
  if [ "$t" = aarch64 ]; then
    $MAKE sepmask-aarch64-asan
    ASAN_OPTIONS=detect_leaks=0 ci/pytest.sh -m sample --every-kernel -k neon \
      --emulator="$emulator" --sepmask="glibc-aarch64-asan:./sepmask-aarch64-asan"
  fi
  # On a target with kernels of its own, the corpus through the fuzz target
  # built for it, with the sanitizers: those kernels held to the per-byte
  # translators in-process, quote state included, as make fuzz-replay holds
  # this machine's.
  case " $families " in
  *" $t "*)
    $MAKE "fuzz/replay-$t"
    # shellcheck disable=SC2086 # the emulator's words
    ASAN_OPTIONS=detect_leaks=0 $emulator "fuzz/replay-$t" fuzz/corpus/*
    ;;
  esac
done
# The tests that run a cross build natively (marker native) need the i686
# one and an x86 kernel to run it, through the cross C library's loader:
# qemu-user's file offsets are the host's, so none overflows there.
cross="cross and not native"
case " $CROSS_TARGETS :$(uname -m)" in
*" i686 :x86_64" | *" i686 :i"?86) cross=cross ;;
esac
ci/pytest.sh -m "$cross"
