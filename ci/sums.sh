#!/bin/sh
# dist/SHA256SUMS over every artifact of this version in dist/: the source
# and binary archives of make release and the packages of make deb, which
# run apart and in either order, so each writes the list anew.
set -eu
cd "$(dirname "$0")/../dist"
version=$(cat ../VERSION)
files=$(ls "sepmask-$version".tar.gz "sepmask-$version"-*.tar.gz \
  "sepmask-$version"-*.zip "sepmask_$version"-*_*.deb 2>/dev/null | LC_ALL=C sort) || true
[ -n "$files" ] || { echo "ci/sums.sh: no artifacts of $version in dist/" >&2; exit 1; }
# shellcheck disable=SC2086 # one word a file; the names hold no blanks
sha256sum $files >SHA256SUMS
echo "dist/SHA256SUMS lists:" $files
