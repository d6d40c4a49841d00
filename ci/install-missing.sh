#!/bin/sh
# Installs the Debian packages a make target needs, or, for a user other than
# root, prints the one command that would.
#
#   ci/install-missing.sh TARGET PACKAGE:PATH...
#
# A package counts as present when its PATH exists.  PACKAGE may name another
# architecture (musl-dev:arm64), which dpkg is then told about.  apt waits
# for the package lock (a fresh machine's unattended upgrades hold it for
# minutes) instead of failing on it.
set -eu

target=$1
shift
missing=
archs=
known=" $(dpkg --print-architecture) $(dpkg --print-foreign-architectures | tr '\n' ' ')"
for pair in "$@"; do
  # The path is absolute, so the package is what comes before ":/".
  package=${pair%%:/*}
  [ -e "/${pair#*:/}" ] && continue
  # Named twice, as by lists that share a package, it is asked for once.
  case "$missing " in
  *" $package "*) continue ;;
  esac
  missing="$missing $package"
  case $package in
  *:*)
    arch=${package#*:}
    case "$known$archs " in
    *" $arch "*) ;;
    *) archs="$archs $arch" ;;
    esac
    ;;
  esac
done
[ -n "$missing" ] || exit 0

add=
for arch in $archs; do
  add="${add}dpkg --add-architecture $arch && "
done
if [ "$(id -u)" != 0 ]; then
  echo "make $target: missing packages; run as root:" >&2
  echo "  ${add}apt-get update && apt-get install -y$missing" >&2
  exit 1
fi
echo "make $target: installing$missing"
for arch in $archs; do
  dpkg --add-architecture "$arch"
done
apt="apt-get -q -o DPkg::Lock::Timeout=600"
$apt update -qq
# shellcheck disable=SC2086 # one word a package
DEBIAN_FRONTEND=noninteractive $apt install -y -qq --no-install-recommends $missing
