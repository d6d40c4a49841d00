#!/bin/sh
# Other architectures (`make check-cross`): each target in CROSS_TARGETS is
# built with Debian's cross compiler (make sepmask-TARGET) and the behaviour
# suite runs on it under qemu-user, the kernel tests at every level (and the
# NEON kernels on the aarch64 sanitizer build); then the tests that need the
# cross compilers (pytest marker cross) check the Makefile's paths for each
# target.
set -eu
cd "$(dirname "$0")/.."
MAKE=${MAKE:-make}
CROSS_TARGETS=${CROSS_TARGETS:-aarch64 s390x i686}

compilers=
for t in $CROSS_TARGETS; do
  compilers="$compilers g++-$t-linux-gnu:/usr/bin/$t-linux-gnu-g++"
done
# shellcheck disable=SC2086 # one word a package
ci/install-missing.sh check-cross qemu-user:/usr/bin/qemu-aarch64 \
  gdb-multiarch:/usr/bin/gdb-multiarch clang:/usr/bin/clang++ $compilers \
  python3-pytest:/usr/lib/python3/dist-packages/pytest \
  python3-hypothesis:/usr/lib/python3/dist-packages/hypothesis \
  python3-fusepy:/usr/lib/python3/dist-packages/fusepy.py \
  "libfuse2:/usr/lib/$(g++ -print-multiarch)/libfuse.so.2" fuse3:/usr/bin/fusermount3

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
  ci/pytest.sh -m "not kernels and not native and not makefile" \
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
done
ci/pytest.sh -m cross
