#!/bin/sh
# The checks of the sources that run nothing (part of `make check`): the man
# page lints clean, the code is warning-free under clang as well as gcc,
# against musl's headers as well as glibc's, and it is formatted.
#
# REQUIRED_CXXFLAGS and MUSL_INCLUDE come from make.
set -eu
cd "$(dirname "$0")/.."
: "${REQUIRED_CXXFLAGS:=-std=c++20 -Wall -Wextra -fno-exceptions -fno-rtti}"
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

clang-format --dry-run --Werror $(ci/formatted.sh)
echo "sources: formatted"
