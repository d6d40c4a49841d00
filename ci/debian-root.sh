#!/bin/sh
# Runs a command as root in a fresh minimal Debian of one release, as a new
# machine of it has it:
#
#   ci/debian-root.sh SUITE VARIANT PACKAGES SOURCES COMMAND [OUT]
#
# The root is mmdebstrap's VARIANT of SUITE with PACKAGES (comma-separated,
# or empty) added; the directory SOURCES is copied to /build/src there, and
# COMMAND runs in it through sh, with a login's PATH and HOME and nothing
# else of this environment but CI.  What it leaves in /build/out is copied
# into the directory OUT when it passes.  /proc, /sys and /dev are this machine's
# (the FUSE tests need /dev/fuse), mounted in a mount namespace of the run's
# own, so that they go when it ends and never reach this machine's tree.
# However the run ends, what it left running in the root is killed and the
# root removed.
#
#   ci/debian-root.sh --ready TARGET
#
# only sees that it can, for make TARGET: as root, with mmdebstrap
# installed when missing; for another user it says to run TARGET as root.
set -eu
cd "$(dirname "$0")/.."
if [ "${1:-}" = --ready ] && [ $# = 2 ]; then
  if [ "$(id -u)" != 0 ]; then
    echo "make $2: makes a Debian root and runs in it; run as root:" >&2
    echo "  make $2" >&2
    exit 1
  fi
  exec ci/install-missing.sh "$2"
fi
if [ $# != 5 ] && [ $# != 6 ]; then
  echo "usage: ci/debian-root.sh SUITE VARIANT PACKAGES SOURCES COMMAND [OUT]" >&2
  exit 2
fi
suite=$1 variant=$2 packages=$3 sources=$4 command=$5 out=${6:-}
if [ "$(id -u)" != 0 ]; then
  echo "ci/debian-root.sh: makes a Debian root and runs in it; run as root" >&2
  exit 1
fi

root=$(mktemp -d "${TMPDIR:-/tmp}/sepmask-$suite.XXXXXX")
rootid=$(stat -c %d:%i "$root")
cleanup() {
  for proc in /proc/[0-9]*; do
    if [ "$(stat -L -c %d:%i "$proc/root" 2>/dev/null)" = "$rootid" ]; then
      kill -KILL "${proc#/proc/}" 2>/dev/null || true
    fi
  done
  # Nothing should be mounted there from this namespace; should anything
  # be, it goes before the tree, which rm never leaves it for.
  awk -v under="$root/" 'index($2, under) == 1 { print $2 }' /proc/self/mounts |
    sort -r | while read -r mounted; do umount -l "$mounted"; done
  rm -rf --one-file-system "$root"
}
trap cleanup EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

# A mirror's copy of sid's Release file can be past its Valid-Until.
case $suite in
sid | unstable) set -- --aptopt='Acquire::Check-Valid-Until "false"' ;;
*) set -- ;;
esac
# The make variables of a calling make stay out of the root.
env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL mmdebstrap --quiet --variant="$variant" \
  ${packages:+--include="$packages"} "$@" "$suite" "$root"
mkdir "$root/build"
cp -a "$sources" "$root/build/src"

echo "debian-root: $suite: $command"
# shellcheck disable=SC2016 # expanded by the inner shell
unshare --mount --propagation private sh -ec '
  mount -t proc proc "$1/proc"
  mount -t sysfs sysfs "$1/sys"
  mount --rbind /dev "$1/dev"
  exec chroot "$1" env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    HOME=/root ${CI:+CI="$CI"} sh -ec "cd /build/src; $2"
' sh "$root" "$command"
if [ -n "$out" ]; then
  mkdir -p "$out"
  cp -R "$root/build/out/." "$out"
fi
