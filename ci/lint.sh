#!/bin/sh
# The checks of the sources that run nothing (part of `make check`): the man
# page lints clean, the code is warning-free under clang as well as gcc,
# against musl's headers as well as glibc's, it is formatted, and shellcheck
# finds nothing in any shell script.
#
# REQUIRED_CXXFLAGS and MUSL_INCLUDE come from make.
set -eu
cd "$(dirname "$0")/.."
: "${REQUIRED_CXXFLAGS:=-std=c++20 -Wall -Wextra -fno-exceptions -fno-rtti -DSEPMASK_VERSION=$(cat VERSION)}"
: "${MUSL_INCLUDE:=/usr/include/$(gcc -print-multiarch | sed 's/-gnu/-musl/')}"

out=$(LC_ALL=C groff -ww -z -man sepmask.1 2>&1)
if [ -n "$out" ]; then
  echo "$out" >&2
  exit 1
fi
echo "sepmask.1: no warnings"

# shellcheck disable=SC2086 # the flags are words
clang++ $REQUIRED_CXXFLAGS -Werror -fsyntax-only sepmask.cpp
# shellcheck disable=SC2086
clang++ $REQUIRED_CXXFLAGS -Werror -fsyntax-only -nostdinc \
  -isystem "$MUSL_INCLUDE" -isystem "$(clang++ -print-resource-dir)/include" \
  sepmask.cpp
echo "sepmask.cpp: no clang warnings"

ci/formatted.sh | xargs clang-format --dry-run --Werror
echo "sources: formatted"

# Scripts are found by their first line, so that a new one is not missed;
# the build's own directories hold none of ours.
scripts=$(find . \( -path ./.git -o -path ./dist -o -path ./coverage -o -path ./bench/data \
  -o -path ./fuzz/corpus -o -path ./fuzz/work -o -path ./fuzz/artifacts \) -prune -o \
  -type f -exec awk 'FNR == 1 && /^#! *\/(usr\/)?bin\/(env +)?(ba|da)?sh( |$)/ { print FILENAME }
    { nextfile }' {} + | LC_ALL=C sort)
# shellcheck disable=SC2086 # one word a script
set -- $scripts
shellcheck "$@"
echo "shell scripts: shellcheck finds nothing in the $# of them"
