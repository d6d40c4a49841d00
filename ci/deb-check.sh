#!/bin/sh
# make deb-check (root): the package of make deb for DEB_HOST_ARCH holds
# the binary and the man page where they belong, the binary gives what
# ./sepmask gives and passes the kernel tests at every level, and the
# documents' links and commands work where the package puts them (the
# tests of tests/test_shipped_docs.py on /usr/share/doc/sepmask).  A package
# for this machine is installed with apt-get and removed again however the
# check ends (one that was already installed is left alone rather than
# replaced and removed); one for another architecture is unpacked and its
# binary run under qemu.
set -eu
cd "$(dirname "$0")/.."

build_arch=$(dpkg --print-architecture)
host_arch=${DEB_HOST_ARCH:-$build_arch}
name=sepmask_$(dpkg-parsechangelog -S Version)_$host_arch
deb=dist/$name.deb
out=dist/deb-$host_arch/check

if [ ! -f "$deb" ]; then
  echo "make deb-check: no $deb; run make deb${DEB_HOST_ARCH:+ DEB_HOST_ARCH=$host_arch} first" >&2
  exit 1
fi
rm -rf "$out"
mkdir -p "$out"

installed=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $1, $6 }' | LC_ALL=C sort)
expected="-rwxr-xr-x ./usr/bin/sepmask
-rw-r--r-- ./usr/share/doc/sepmask/NEWS.md.gz
-rw-r--r-- ./usr/share/doc/sepmask/README.md.gz
-rw-r--r-- ./usr/share/doc/sepmask/SCALE-OUT.md.gz
-rw-r--r-- ./usr/share/doc/sepmask/changelog.Debian.gz
-rw-r--r-- ./usr/share/doc/sepmask/copyright
-rw-r--r-- ./usr/share/doc/sepmask/examples/sample.csv
-rw-r--r-- ./usr/share/doc/sepmask/examples/unbalanced.csv
-rw-r--r-- ./usr/share/man/man1/sepmask.1.gz"
if [ "$installed" != "$(echo "$expected" | LC_ALL=C sort)" ]; then
  printf 'make deb-check: %s holds:\n%s\nexpected:\n%s\n' "$deb" "$installed" "$expected" >&2
  exit 1
fi

if [ "$host_arch" = "$build_arch" ]; then
  ci/install-missing.sh deb-check
  if [ "$(id -u)" != 0 ]; then
    echo "make deb-check: installs $deb; run as root:" >&2
    echo "  make deb-check" >&2
    exit 1
  fi
  if [ "$(dpkg-query -W -f='${db:Status-Status}' sepmask 2>/dev/null)" = installed ]; then
    echo "make deb-check: a sepmask package is installed; remove it first" >&2
    exit 1
  fi
  trap 'DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 purge -y -qq sepmask >/dev/null' EXIT
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq "./$deb" >/dev/null
  root='' bin=/usr/bin/sepmask run='' libc=glibc
else
  triplet=$(dpkg-architecture -a "$host_arch" -q DEB_HOST_GNU_TYPE 2>/dev/null)
  cpu=$(dpkg-architecture -a "$host_arch" -q DEB_HOST_GNU_CPU 2>/dev/null)
  ci/install-missing.sh deb-check "deb-check-$host_arch"
  dpkg-deb -x "$deb" "$out/root"
  # The dynamic loader and libc of the cross toolchain that built it.
  root=$out/root bin=$out/root/usr/bin/sepmask run="qemu-$cpu -L /usr/$triplet" libc=glibc
fi

gzip -dc "$root/usr/share/man/man1/sepmask.1.gz" | cmp - sepmask.1
# shellcheck disable=SC2086 # the emulator's words
$run "$bin" examples/sample.csv > "$out/installed"
./sepmask examples/sample.csv > "$out/built"
cmp "$out/installed" "$out/built"
if cmp -s "$out/installed" examples/sample.csv; then
  echo "make deb-check: $bin left the sample as it was" >&2
  exit 1
fi
ci/pytest.sh -p no:cacheprovider -m kernels --every-kernel \
  --emulator="$run" --sepmask="$libc-deb-$host_arch:$bin"
# The documents, as installed: their links and commands work from there.
ci/pytest.sh -p no:cacheprovider tests/test_shipped_docs.py \
  --shipped="deb:$root/usr/share/doc/sepmask" --emulator="$run" \
  --sepmask="$libc-deb-$host_arch:$bin"
echo "$deb: installs /usr/bin/sepmask and its man page, sanitizes the sample, passes the kernel tests, its documents work where they are"
