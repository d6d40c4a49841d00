#!/bin/sh
# make deb: dist/sepmask_VERSION-1_ARCH.deb from debian/, linted, with its
# binary checked for what dpkg-buildflags hardening asks for.  ARCH is
# DEB_HOST_ARCH, the build machine's by default; another (arm64) is
# cross-built, without the test suite, which cannot run the target's
# binaries here: make deb-check runs them under qemu.
#
#   ci/deb.sh [root]
#
# With root (make deb-chroot, as root), this machine's package is built as
# a build daemon would: in a fresh minimal Debian of this machine's release
# (essential packages and build-essential) given only what debian/control
# declares, so that a test needing an undeclared package fails there, where
# on a machine that has run make check it would pass.  It is then linted
# and checked here as make deb's.
#
# dpkg-buildpackage writes its results beside the source tree, so the
# package is built from a copy of the sources under dist/deb-ARCH.  The
# source package made there too is only for lintian, whose checks of
# debian/control and debian/copyright look at a source package.
set -eu
cd "$(dirname "$0")/.."

build_arch=$(dpkg --print-architecture)
host_arch=${DEB_HOST_ARCH:-$build_arch}
work=dist/deb-$host_arch
profiles=
[ "$host_arch" = "$build_arch" ] || profiles=cross,nocheck
in_root=
if [ "${1:-}" = root ]; then
  if [ -n "$profiles" ]; then
    echo "make deb-chroot: builds this machine's package; make deb DEB_HOST_ARCH=$host_arch cross-builds" >&2
    exit 1
  fi
  ci/debian-root.sh --ready deb-chroot
  in_root=1
fi

# Beside the table's rows, the build dependencies that debian/control
# declares (deb-build), the test-only ones left out of a cross build.  A
# root gets them from apt-get build-dep.
if [ -n "$in_root" ]; then
  ci/install-missing.sh deb-chroot
elif [ -z "$profiles" ]; then
  ci/install-missing.sh deb deb-native
else
  DEB_BUILD_PROFILES=$profiles ci/install-missing.sh deb "deb-cross-$host_arch"
fi

version=$(dpkg-parsechangelog -S Version)
upstream=${version%%-*}
name=sepmask_${version}_$host_arch
if [ "$upstream" != "$(cat VERSION)" ]; then
  echo "make deb: debian/changelog is at $version, the sources at $(cat VERSION)" >&2
  exit 1
fi

rm -rf "$work" "dist/$name.deb"
ci/copy-sources.sh "$work/src"
tar -C "$work" --exclude=src/debian -czf "$work/sepmask_$upstream.orig.tar.gz" src
(cd "$work" && dpkg-source -b src)
if [ -n "$in_root" ]; then
  # shellcheck source=/dev/null # the running system's
  suite=$(. /etc/os-release && echo "$VERSION_CODENAME")
  ci/debian-root.sh "$suite" buildd '' "$work/src" '
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get build-dep -y -qq ./
    dpkg-buildpackage -us -uc -b
    mkdir /build/out
    cp ../*.deb ../*.buildinfo ../*.changes /build/out' "$work"
else
  # The make variables of the calling make stay out of the package build.
  (cd "$work/src" && env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL \
    dpkg-buildpackage -us -uc -b -a "$host_arch" ${profiles:+-P"$profiles"})
fi
# A stable release's lintian knows the policy only up to its own release, so
# a Standards-Version that a later one checks against reads as too new here.
lintian --fail-on error,warning --display-info \
  --suppress-tags newer-standards-version \
  "$work/$name.changes" "$work/sepmask_$version.dsc"

dpkg-deb -x "$work/$name.deb" "$work/root"
bin=$work/root/usr/bin/sepmask
fail=
readelf -lW "$bin" | grep -q GNU_RELRO || fail="$fail relro"
readelf -dW "$bin" | grep -Eq 'FLAGS.*[ _]NOW' || fail="$fail now"
readelf -dW "$bin" | grep -Eq 'FLAGS_1.* PIE' || fail="$fail pie"
readelf --dyn-syms -W "$bin" | grep -q ' __stack_chk_fail' || fail="$fail stack-protector"
readelf --dyn-syms -W "$bin" | grep -Eq ' __[a-z]+_chk' || fail="$fail fortify"
if [ -n "$fail" ]; then
  echo "make deb: $bin lacks:$fail" >&2
  exit 1
fi
echo "$bin: relro, now, pie, stack protector and fortify in place"
cp "$work/$name.deb" dist/
ci/sums.sh
