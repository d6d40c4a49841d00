#!/bin/sh
# make check-debians (root): make check from a fresh clone of the commit
# checked out, as root, in a fresh root of each Debian release in
# DEBIAN_SUITES (default: trixie and sid; bookworm is the one CI runs on),
# made as a new contributor's machine would be: mmdebstrap's apt variant
# with what ci/packages lists for a contributor (git, make, g++).  Package
# names and paths that one release alone has fail here.  DEBIAN_CHECK, a
# shell command run in each root's clone, stands in for make check where
# another target needs such a root (make check-wine).  Each release runs
# even when one before it failed; the status says whether all passed.
set -eu
cd "$(dirname "$0")/.."
ci/debian-root.sh --ready check-debians

suites=${DEBIAN_SUITES:-trixie sid}
clone=$(mktemp -d "${TMPDIR:-/tmp}/sepmask-clone.XXXXXX")
trap 'rm -rf "$clone"' EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM
git clone -q --no-checkout . "$clone/src"
git -C "$clone/src" checkout -q --detach "$(git rev-parse HEAD)"

packages=$(ci/install-missing.sh --list contributor | cut -d' ' -f1 | paste -sd, -)
failed='' summary=''
for suite in $suites; do
  # make check's time alone, not the root's making.
  # shellcheck disable=SC2016 # expanded in the root
  check=${DEBIAN_CHECK:-'start=$(date +%s)
    make check
    echo "check-debians: make check passed in $(($(date +%s) - start)) s on $(nproc) cores"'}
  if ci/debian-root.sh "$suite" apt "$packages" "$clone/src" "$check"; then
    summary="$summary $suite:passed"
  else
    failed="$failed $suite"
    summary="$summary $suite:failed"
  fi
done
echo "check-debians:$summary"
[ -z "$failed" ]
