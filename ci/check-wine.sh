#!/bin/sh
# make check-wine (root): the Windows build, made and checked as make release
# makes and checks it (RELEASE_TARGETS=windows ci/release.sh), under the wine
# of each Debian release in WINE_SUITES (default: trixie, whose wine 10 is
# not bookworm's 8, which make release-check runs on this machine).  Each
# runs from a fresh clone of the commit checked out, in a fresh root of its
# release made as check-debians makes them; each runs even when one before
# it failed, and the status says whether all passed.
set -eu
cd "$(dirname "$0")/.."
ci/debian-root.sh --ready check-wine

suites=${WINE_SUITES:-trixie}
clone=$(mktemp -d "${TMPDIR:-/tmp}/sepmask-clone.XXXXXX")
trap 'rm -rf "$clone"' EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM
git clone -q --no-checkout . "$clone/src"
git -C "$clone/src" checkout -q --detach "$(git rev-parse HEAD)"

# A new contributor's machine, as check-debians makes it.
packages=$(ci/install-missing.sh --list contributor | cut -d' ' -f1 | paste -sd, -)
failed='' summary=''
for suite in $suites; do
  # shellcheck disable=SC2016 # expanded in the root
  check='RELEASE_TARGETS=windows ci/release.sh
    echo "check-wine: wine $(dpkg-query -W -f "\${Version}" libwine) passed"'
  if ci/debian-root.sh "$suite" apt "$packages" "$clone/src" "$check"; then
    summary="$summary $suite:passed"
  else
    failed="$failed $suite"
    summary="$summary $suite:failed"
  fi
done
echo "check-wine:$summary"
[ -z "$failed" ]
