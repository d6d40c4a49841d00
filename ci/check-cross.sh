#!/bin/sh
# Other architectures (`make check-cross`): each target in CROSS_TARGETS is
# built with Debian's cross compiler (make sepmask-TARGET) and the behaviour
# suite runs on it under qemu-user, the kernel tests at every level (and the
# NEON kernels on the aarch64 sanitizer build); then
# the Makefile's paths are checked for each target.
set -eu
cd "$(dirname "$0")/.."
MAKE=${MAKE:-make}
PYTHON=${PYTHON:-/usr/bin/python3}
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

# Everything but valgrind, the sanitizers and the install test.
tests="tests/test_masking.py tests/test_options.py tests/test_failures.py
  tests/test_pipelines.py tests/test_build.py::test_only_the_c_library_is_linked"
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
  # shellcheck disable=SC2086 # one word a test
  env -u POSIXLY_CORRECT "$PYTHON" -m pytest -q $tests \
    --emulator="$emulator" --sepmask="glibc-$t:./sepmask-$t"
  env -u POSIXLY_CORRECT "$PYTHON" -m pytest -q tests/test_kernels.py \
    tests/test_property.py --every-kernel \
    --emulator="$emulator" --sepmask="glibc-$t:./sepmask-$t"
  # The NEON kernels on the sanitizer build too, at the edges of blocks and
  # chunks, where an overrun would be: each run of it under qemu takes a
  # second, so not the whole kernel suite.  LeakSanitizer cannot work under
  # qemu.  (qemu cannot map s390x's shadow memory; the other levels are
  # portable code, which make check runs with the sanitizers.)
  if [ "$t" = aarch64 ]; then
    $MAKE sepmask-aarch64-asan
    ASAN_OPTIONS=detect_leaks=0 env -u POSIXLY_CORRECT "$PYTHON" -m pytest -q \
      tests/test_kernels.py --every-kernel -k "neon and (on_each_edge or \
        restore_turns_each_byte_once or long_quoted or runs_the_kernel)" \
      --emulator="$emulator" --sepmask="glibc-aarch64-asan:./sepmask-aarch64-asan"
  fi
done
env -u POSIXLY_CORRECT "$PYTHON" -m pytest -q tests/test_targets.py
