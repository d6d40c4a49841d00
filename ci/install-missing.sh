#!/bin/sh
# Installs the Debian packages a make target needs, or, for a user other than
# root, prints the one command that would.
#
#   ci/install-missing.sh TARGET PACKAGE:PATH...
#
# A package counts as present when its PATH exists.  apt waits for the
# package lock (a fresh machine's unattended upgrades hold it for minutes)
# instead of failing on it.
set -eu

target=$1
shift
missing=
for pair in "$@"; do
  [ -e "${pair#*:}" ] || missing="$missing ${pair%%:*}"
done
[ -n "$missing" ] || exit 0

if [ "$(id -u)" != 0 ]; then
  echo "make $target: missing packages; run as root:" >&2
  echo "  apt-get update && apt-get install -y$missing" >&2
  exit 1
fi
echo "make $target: installing$missing"
apt="apt-get -q -o DPkg::Lock::Timeout=600"
$apt update -qq
# shellcheck disable=SC2086 # one word a package
DEBIAN_FRONTEND=noninteractive $apt install -y -qq --no-install-recommends $missing
