#!/bin/sh
# Line and branch coverage of sepmask.cpp (`make coverage`), merged over the
# whole suite, the kernel and property tests at every level and the fuzz
# corpus replay, all on gcc --coverage builds under coverage/build: a
# summary on the terminal and coverage/html/index.html.  libFuzzer is
# clang's, so the fuzz target is linked with a replay main of its own here.
set -eu
cd "$(dirname "$0")/.."
MAKE=${MAKE:-make}
build=coverage/build

ci/install-missing.sh coverage
$MAKE "$build/sepmask" "$build/fuzz-replay"

# Counts from an earlier run are removed first, so that each report is of
# one run of everything.
find "$build" -name '*.gcda' -delete
rm -rf coverage/html
# The tests make test runs, then the kernel tests at every level, as make
# check has them.
ci/pytest.sh -m "not makefile and not cross" --sepmask="glibc-coverage:$build/sepmask"
ci/pytest.sh -m kernels --every-kernel --sepmask="glibc-coverage:$build/sepmask"
"$build/fuzz-replay" fuzz/corpus/*
mkdir -p coverage/html
gcovr --root . --filter '^sepmask\.cpp$' --exclude-unreachable-branches \
  --txt - --print-summary --html-details coverage/html/index.html "$build"
echo "coverage: coverage/html/index.html"
