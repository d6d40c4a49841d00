#!/bin/sh
# dist/SHA256SUMS over every artifact of this version in dist/: the source
# and binary archives of make release and the packages of make deb, which
# run apart and in either order, so each writes the list anew.
set -eu
cd "$(dirname "$0")/../dist"
version=$(cat ../VERSION)
set --
# The globs sort in the C locale's order; one that matches nothing stays
# as it is written, and is left out.
for file in "sepmask-$version".tar.gz "sepmask-$version"-*.tar.gz \
  "sepmask-$version"-*.zip "sepmask_$version"-*_*.deb; do
  [ -e "$file" ] && set -- "$@" "$file"
done
if [ $# = 0 ]; then
  echo "ci/sums.sh: no artifacts of $version in dist/" >&2
  exit 1
fi
LC_ALL=C sha256sum "$@" >SHA256SUMS
echo "dist/SHA256SUMS lists: $*"
