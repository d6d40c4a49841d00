#!/bin/sh
# make deb: dist/sepmask_VERSION_ARCH.deb from debian/, linted, with its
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
version=$(dpkg-parsechangelog -S Version)
upstream=${version%%-*}
name=sepmask_${version}_$host_arch
work=dist/deb

if [ "$upstream" != "$(cat VERSION)" ]; then
  echo "make deb: debian/changelog is at $version, the sources at $(cat VERSION)" >&2
  exit 1
fi

# lintian and the build dependencies: installed as root, or named in one
# line.  A cross build needs the cross toolchain and the target's libc.
profiles=
needs="lintian:/usr/bin/lintian"
if [ "$host_arch" != "$build_arch" ]; then
  profiles=cross,nocheck
  triplet=$(dpkg-architecture -a "$host_arch" -q DEB_HOST_GNU_TYPE 2>/dev/null)
  needs="$needs crossbuild-essential-$host_arch:/usr/share/doc/crossbuild-essential-$host_arch"
  needs="$needs g++-$triplet:/usr/bin/$triplet-g++"
  # The target's C library itself, where dpkg-shlibdeps finds what the
  # binary needs from it.
  needs="$needs libc6-dev:$host_arch:/usr/lib/$(dpkg-architecture -a "$host_arch" -q DEB_HOST_MULTIARCH 2>/dev/null)/libc.so"
fi
# dpkg-checkbuilddeps has found these missing, so no path shows them present.
for dep in $(dpkg-checkbuilddeps -a "$host_arch" ${profiles:+-P "$profiles"} 2>&1 |
  sed -n 's/.*Unmet build dependencies: //p' | sed -e 's/([^)]*)//g' -e 's/ *| *[^ ]*//g' -e 's/,/ /g'); do
  needs="$needs $dep:/nonexistent/$dep"
done
# shellcheck disable=SC2086 # one word a package
ci/install-missing.sh deb $needs

rm -rf "$work" "dist/$name.deb"
ci/copy-sources.sh "$work/src"
tar -C "$work" --exclude=src/debian -czf "$work/sepmask_$upstream.orig.tar.gz" src
(cd "$work" && dpkg-source -b src)
# The make variables of the calling make stay out of the package build.
(cd "$work/src" && env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL \
  dpkg-buildpackage -us -uc -b -a "$host_arch" ${profiles:+-P"$profiles"})
lintian --fail-on error,warning --display-info \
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
