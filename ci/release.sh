#!/bin/sh
# make release: the sources of the commit checked out (make dist) and, built
# from them with Debian's cross compilers, a static binary for each target in
# RELEASE_TARGETS (default: all, the release-TARGET rows of ci/packages),
# each checked under its emulator before it is packed; SHA256SUMS lists them
# all.  A target's rows say how it is built and checked: its compiler
# (/usr/bin/TRIPLET-g++), musl if they name one (else static glibc), the
# qemu it runs under; windows is the one that is not Linux.  Uncommitted
# changes are in none of them.  One commit gives the same bytes every time, from any clone, with
# the same toolchain (another Debian release's compilers make other
# binaries; the source tarball stays the same): members take the commit's
# time, in sorted order, owned by 0; gzip leaves out names and times, and
# the zip extra fields.
#
#   ci/release.sh [deps]
#
# With deps, it only installs (or names) the packages the release needs.
# RELEASE_TESTS=no packs the binaries unchecked: for a release made only to
# be compared, byte for byte, with one that was checked.
set -eu
cd "$(dirname "$0")/.."

all=$(ci/install-missing.sh --targets 'release-*' | sed 's/^release-//' | paste -sd' ' -)
targets=${RELEASE_TARGETS:-$all}
# The behaviour tests (ci/pytest.sh's behaviour, as make check-cross runs
# them) and the kernel tests, the latter at every level the target runs.
# Under wine, what a Windows user meets: what needs a POSIX system (full devices,
# closed descriptors, signals, ELF files) does not apply there; the
# input-is-output check does, given its files by POSIX and by Windows
# parents.
BEHAVIOUR=behaviour
KERNELS=kernels
WINDOWS_BEHAVIOUR="$BEHAVIOUR and not posix"
# A run under wine costs ten times one under qemu, so at each level the
# Windows binary gets the kernel tests' sample, which puts quotes and masks
# on every block and chunk edge, not the hundreds of random streams.
WINDOWS_KERNELS=sample
MAKE=${MAKE:-make}
PYTHON=${PYTHON:-/usr/bin/python3}

version=$(cat VERSION)
source=sepmask-$version
when=$(git log -1 --format=%ct HEAD)
build=$PWD/dist/build

# For target $1: triplet (the cross tools' prefix), libc (the tests' name
# for the C library), run (the emulator), kind (what make builds) and name
# (the artifact's, without suffix).
describe() {
  case " $all " in
  *" $1 "*) ;;
  *)
    echo "ci/release.sh: unknown target '$1' (one of: $all)" >&2
    exit 1
    ;;
  esac
  rows=$(ci/install-missing.sh --list "release-$1")
  compiler=$(echo "$rows" | awk '$2 ~ /-g\+\+(-win32)?$/ { print $2 }')
  triplet=${compiler##*/}
  triplet=${triplet%-g++*}
  run=$(echo "$rows" | awk '$2 ~ /\/qemu-[^\/]*$/ { sub(/.*\//, "", $2); print $2 }')
  if [ "$1" = windows ]; then
    libc=msvcrt run=$(ci/install-missing.sh --wine) kind=sepmask.exe
    name=$source-${triplet%%-*}-windows
  elif echo "$rows" | grep -q '^musl-dev:'; then
    libc=musl kind=sepmask-musl name=$source-$1-linux-musl
  else
    libc=glibc-static kind=sepmask name=$source-$1-linux-glibc-static
  fi
  if [ -z "$run" ] && [ "$1" != windows ] && [ "${triplet%%-*}" != "$(uname -m)" ]; then
    run=qemu-${triplet%%-*}
  fi
}

for target in $targets; do
  describe "$target"
done
# Everything every target needs (ci/packages, release and a row
# release-TARGET each), installed (or named) at once.
# shellcheck disable=SC2046,SC2086 # one word a target
ci/install-missing.sh release $(printf 'release-%s ' $targets)
[ "${1:-}" != deps ] || exit 0
# Where wine's programs are is known once it is installed.
wineserver=$(ci/install-missing.sh --wine wineserver)

$MAKE --no-print-directory dist
rm -rf "$build" dist/SHA256SUMS "dist/$source"-*.tar.gz "dist/$source"-*.zip
mkdir -p "$build"

# Packs directory $1 of $build into $build/$1.tar.gz or $build/$1.zip.
pack_tar() {
  tar -cf "$build/$1.tar" -C "$build" --format=gnu --sort=name \
    --owner=0 --group=0 --numeric-owner --mode=go-w --mtime="@$when" "$1"
  gzip -n9 "$build/$1.tar"
}
pack_zip() {
  "$PYTHON" - "$build" "$1" "$when" <<'EOF'
import os, sys, time, zipfile
build, name, when = sys.argv[1:]
stamp = time.gmtime(int(when))[:6]
with zipfile.ZipFile(f"{build}/{name}.zip", "w") as z:
    folder = zipfile.ZipInfo(name + "/", stamp)
    folder.external_attr = 0o40755 << 16 | 0x10  # and MS-DOS's directory bit
    z.writestr(folder, b"")
    for file in sorted(os.listdir(f"{build}/{name}")):
        entry = zipfile.ZipInfo(f"{name}/{file}", stamp)
        entry.external_attr = (0o100755 if file.endswith(".exe") else 0o100644) << 16
        entry.compress_type = zipfile.ZIP_DEFLATED
        with open(f"{build}/{name}/{file}", "rb") as f:
            z.writestr(entry, f.read(), compresslevel=9)
EOF
}

# Each target is built in its own unpacked copy of the source tarball, with
# no make variables but its own: they would override the target's compiler.
for target in $targets; do
  describe "$target"
  tree=$build/$target/$source
  mkdir -p "$build/$target"
  tar -xzf "dist/$source.tar.gz" -C "$build/$target"
  cxx=$triplet-g++ werror='' ldflags=
  case $libc in
  # Stripped as it is linked: strip would give the PE header its own time.
  # No other build compiles the _WIN32 code, so its warnings stop this one.
  msvcrt) cxx=${compiler##*/} ldflags="-s -Wl,--no-insert-timestamp" werror=-Werror ;;
  glibc-static) ldflags=-static ;;
  esac
  # The binary is stripped, so debug information would only bring in the
  # path it was built in.
  env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL "$MAKE" -s -C "$tree" \
    CXX="$cxx" CXXFLAGS=-O2 LDFLAGS="$ldflags" WERROR="$werror" "$kind"
  case $target in
  windows)
    install -d "$build/$name"
    install -m 755 "$tree/$kind" "$build/$name/sepmask.exe"
    # The README the manual points to is the one beside it in the zip.
    # Plain hyphens, which a command pasted from it needs, CRLF and a
    # byte-order mark, without which Notepad may take the UTF-8 of the one
    # accented letter for the ANSI code page.
    {
      printf '\357\273\277'
      sed '/^(where the Debian package is installed,$/{N;s/.*/(beside this file)/;}' \
        "$tree/sepmask.1" | LC_ALL=C.UTF-8 groff -man -Tutf8 -P-cbou |
        LC_ALL=C sed -e 's/\xe2\x80\x90/-/g' -e 's/$/\r/'
    } > "$build/$name/sepmask.txt"
    install -m 644 "$tree/LICENSE" "$tree/examples/sample.csv" "$build/$name"
    "$tree/ci/shipped-docs.sh" zip "$build/$name"
    pack_zip "$name"
    ;;
  *)
    install -d "$build/$name/bin" "$build/$name/share/man/man1"
    install -m 755 "$tree/$kind" "$build/$name/bin/sepmask"
    "$triplet-strip" "$build/$name/bin/sepmask"
    # The README the manual points to is the one in this tarball.
    sed '/^(where the Debian package is installed,$/{N;s/.*/(at the top of the tarball this page came in)/;}' \
      "$tree/sepmask.1" > "$build/$name/share/man/man1/sepmask.1"
    chmod 644 "$build/$name/share/man/man1/sepmask.1"
    install -m 644 "$tree/LICENSE" "$build/$name"
    "$tree/ci/shipped-docs.sh" tar "$build/$name"
    pack_tar "$name"
    ;;
  esac
done

# Checks the packed binary of target $1, unpacked afresh, with the tests of
# the sources it was built from: the report lines they expect are these.
check() {
  describe "$1"
  checked=$build/check-$1
  mkdir -p "$checked"
  cd "$build/$1/$source"
  if [ "$1" = windows ]; then
    "$PYTHON" -m zipfile -e "../../$name.zip" "../../check-$1"
    binary=../../check-$1/$name/sepmask.exe
    # Python's unzip sets no mode; the tests run only what is executable.
    chmod 755 "$binary"
    behaviour=$WINDOWS_BEHAVIOUR kernels=$WINDOWS_KERNELS shipped=zip
    # A prefix of its own, so that nothing of the user's wine setup counts.
    export WINEPREFIX="$PWD/../wine" WINEDEBUG=-all
    # Wine turns the command line into the Windows code page from the
    # locale's character set: with both CP1252 every byte of an option
    # arrives as given, as a cmd.exe user's would in that code page.
    mkdir -p ../locale
    localedef -i en_US -f CP1252 ../locale/en_US.CP1252
    export LOCPATH="$PWD/../locale" LC_ALL=en_US.CP1252
    # A wineserver kept up from start to end, and the prefix made before the
    # tests: wine's services, started by the first run, would otherwise
    # inherit that run's pipes and hold them open after it ended.
    mkdir -p "$WINEPREFIX"
    "$wineserver" -p
    # Stopped however the check ends, or it would stay up for good.
    trap '"$wineserver" -k 2>/dev/null || true' EXIT
    "$run" wineboot.exe </dev/null >/dev/null 2>&1
  else
    tar -xzf "../../$name.tar.gz" -C "../../check-$1"
    binary=../../check-$1/$name/bin/sepmask
    behaviour=$BEHAVIOUR kernels=$KERNELS shipped=tar
  fi
  ci/pytest.sh -p no:cacheprovider -m "$behaviour" \
    --emulator="$run" --sepmask="$libc-$1:$binary"
  ci/pytest.sh -p no:cacheprovider -m "$kernels" \
    --every-kernel --emulator="$run" --sepmask="$libc-$1:$binary"
  # The documents, as unpacked: their links and commands work from there.
  ci/pytest.sh -p no:cacheprovider -m "$behaviour" tests/test_shipped_docs.py \
    --shipped="$shipped:../../check-$1/$name" --emulator="$run" --sepmask="$libc-$1:$binary"
}

# The checks run side by side, each into its log, shown when it fails.  Each
# is a job of its own, where set -e stops it at the first failure.
pids=
checked=$targets
[ "${RELEASE_TESTS:-yes}" != no ] || checked=
for target in $checked; do
  check "$target" > "$build/check-$target.log" 2>&1 &
  pids="$pids $!"
done
failed=
# shellcheck disable=SC2086 # one word a job
set -- $pids
for target in $checked; do
  if wait "$1"; then
    echo "release: $target: $(grep -E " passed" "$build/check-$target.log" | tr "\n" " ")"
  else
    failed="$failed $target"
    tail -n 40 "$build/check-$target.log" >&2
  fi
  shift
done
if [ -n "$failed" ]; then
  echo "release: checks failed for:$failed (logs in $build)" >&2
  exit 1
fi

for target in $targets; do
  describe "$target"
  artifact=$name.tar.gz
  [ "$target" = windows ] && artifact=$name.zip
  mv "$build/$artifact" dist/
done
rm -rf "$build"
ci/sums.sh
