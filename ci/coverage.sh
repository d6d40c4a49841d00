#!/bin/sh
# Line and branch coverage of sepmask.cpp (`make coverage`), merged over the
# whole suite, the kernel and property tests at every level and the fuzz
# corpus replay, all on gcc --coverage builds under coverage/build: a
# summary on the terminal and coverage/html/index.html.  libFuzzer is
# clang's, so the fuzz target is linked with a replay main of its own here.
set -eu
cd "$(dirname "$0")/.."
MAKE=${MAKE:-make}
PYTHON=${PYTHON:-/usr/bin/python3}
build=coverage/build

ci/install-missing.sh coverage gcovr:/usr/bin/gcovr
$MAKE deps "$build/sepmask" "$build/fuzz-replay"

# Counts from an earlier run are removed first, so that each report is of
# one run of everything.
find "$build" -name '*.gcda' -delete
rm -rf coverage/html
env -u POSIXLY_CORRECT "$PYTHON" -m pytest -q tests \
  --ignore=tests/test_makefile.py --ignore=tests/test_targets.py \
  --ignore=tests/test_large_files.py \
  --sepmask="glibc-coverage:$build/sepmask"
env -u POSIXLY_CORRECT "$PYTHON" -m pytest -q tests/test_kernels.py \
  tests/test_property.py --every-kernel --sepmask="glibc-coverage:$build/sepmask"
"$build/fuzz-replay" fuzz/corpus/*
mkdir -p coverage/html
gcovr --root . --filter '^sepmask\.cpp$' --exclude-unreachable-branches \
  --txt - --print-summary --html-details coverage/html/index.html "$build"
echo "coverage: coverage/html/index.html"
