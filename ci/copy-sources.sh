#!/bin/sh
# Copies the sources into directory $1: the files git tracks (or would), as
# they are in the working tree; outside a git checkout, such as an unpacked
# tarball, everything but dist.
set -eu
cd "$(dirname "$0")/.."
mkdir -p "$1"
if [ "$(git rev-parse --show-toplevel 2>/dev/null)" = "$(pwd -P)" ]; then
  git ls-files -z --cached --others --exclude-standard
else
  find . -path ./dist -prune -o ! -type d -print0
fi | tar --null -T - --ignore-failed-read -cf - | tar -xf - -C "$1"
