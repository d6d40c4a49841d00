#!/bin/sh
# The package built as a build daemon would (`make deb-chroot`, root): in a
# fresh minimal Debian (essential packages and build-essential) given only
# what debian/control declares.  A test that needs an undeclared package
# fails here, while on a machine that has run `make check` it would pass.
set -eu
cd "$(dirname "$0")/.."
ci/debian-root.sh --ready deb-chroot

work=dist/deb-chroot
# shellcheck source=/dev/null # the running system's
suite=$(. /etc/os-release && echo "$VERSION_CODENAME")
rm -rf "$work"
ci/copy-sources.sh "$work/src"
ci/debian-root.sh "$suite" buildd '' "$work/src" '
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get build-dep -y -qq ./
  dpkg-buildpackage -us -uc -b'
rm -rf "$work"
