#!/bin/sh
# make check-wine (root): the Windows build, made and checked as make release
# makes and checks it (RELEASE_TARGETS=windows ci/release.sh), under the wine
# of each Debian release in WINE_SUITES (default: trixie, whose wine 10 is
# not bookworm's 8, which make release-check runs on this machine), from a
# fresh clone in a fresh root of that release, as check-debians makes them.
set -eu
cd "$(dirname "$0")/.."
DEBIAN_SUITES=${WINE_SUITES:-trixie}
# shellcheck disable=SC2016,SC2089 # a command the root runs
DEBIAN_CHECK='RELEASE_TARGETS=windows ci/release.sh
  echo "check-wine: $("$(ci/install-missing.sh --wine)" --version) passed"'
# shellcheck disable=SC2090 # a command the root runs
export DEBIAN_SUITES DEBIAN_CHECK
exec ci/check-debians.sh
