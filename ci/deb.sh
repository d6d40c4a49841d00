#!/bin/sh
# make deb: dist/sepmask_VERSION-1_ARCH.deb from debian/, linted, with its
# binary checked for what dpkg-buildflags hardening asks for.  ARCH is
# DEB_HOST_ARCH, the build machine's by default; another (arm64) is
# cross-built, without the test suite, which cannot run the target's
# binaries here: make deb-check runs them under qemu.
#
# dpkg-buildpackage writes its results beside the source tree, so the
# package is built from a copy of the sources under dist/deb.  The source
# package made there too is only for lintian, whose checks of
# debian/control and debian/copyright look at a source package.
set -eu
cd "$(dirname "$0")/.."

build_arch=$(dpkg --print-architecture)
host_arch=${DEB_HOST_ARCH:-$build_arch}
work=dist/deb
profiles=
[ "$host_arch" = "$build_arch" ] || profiles=cross,nocheck

# dpkg-query is dpkg's own, so it is there before dpkg-dev is.
installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q ' installed$'
}

# What is not installed of dpkg-dev, build-essential (which every package
# build needs), lintian and the build dependencies that
# debian/control declares (the test-only ones, <!nocheck>, left out of a
# cross build), read here rather than by dpkg-checkbuilddeps, which is
# dpkg-dev's: a machine without it still gets them all in one line.  A
# cross build needs the cross toolchain and the target's libc too.
needs=
for dep in dpkg-dev build-essential lintian $(
  sed -n '/^Build-Depends:/,/^[^ ]/{s/^Build-Depends://;/^[^ ]/d;p}' debian/control |
    tr -d '\n' | tr ',' '\n' |
    if [ -n "$profiles" ]; then grep -v '<!nocheck>'; else cat; fi |
    sed -e 's/([^)]*)//g' -e 's/<[^>]*>//g' -e 's/ //g'
) ${profiles:+crossbuild-essential-$host_arch libc6-dev:$host_arch}; do
  case $dep in
  debhelper-compat) dep=debhelper ;; # which provides it
  esac
  # Of alternatives (mawk|awk), one installed is enough; else the first.
  found=
  for alternative in $(echo "$dep" | tr '|' ' '); do
    installed "$alternative" && found=1
  done
  [ -n "$found" ] || needs="$needs ${dep%%|*}:/nonexistent/${dep%%|*}"
done
# shellcheck disable=SC2086 # one word a package
ci/install-missing.sh deb $needs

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
# The make variables of the calling make stay out of the package build.
(cd "$work/src" && env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL \
  dpkg-buildpackage -us -uc -b -a "$host_arch" ${profiles:+-P"$profiles"})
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
