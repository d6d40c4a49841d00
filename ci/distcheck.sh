#!/bin/sh
# The source tarball as a user or packager takes it (`make distcheck`, after
# `make dist`): unpacked where the path holds a blank, built, checked,
# installed into a staging directory whose path holds one too, uninstalled
# and cleaned.  A file named like the staging directory's path up to its
# blank must survive.  The blanks are below a fresh directory, so that a
# path cut at one stays inside it; it is left for a look when a step fails.
set -eu
cd "$(dirname "$0")/.."
MAKE=${MAKE:-make}
name=sepmask-$(cat VERSION)
tarball=dist/$name.tar.gz
[ -f "$tarball" ] || { echo "distcheck: no $tarball; run make dist" >&2; exit 1; }

fail() {
  echo "distcheck: $*" >&2
  exit 1
}

top=$(mktemp -d "${TMPDIR:-/tmp}/sepmask-distcheck.XXXXXX")
echo "distcheck in $top"
src="$top/unpacked here/$name"
stage="$top/staging area"
mkdir "$top/unpacked here" "$top/pristine" "$stage"
tar -xzf "$tarball" -C "$top/unpacked here"
tar -xzf "$tarball" -C "$top/pristine"
echo "not to be touched" >"$top/staging"

$MAKE -C "$src"
$MAKE -C "$src" check
$MAKE -C "$src" install DESTDIR="$stage" PREFIX=/usr

installed=$(cd "$stage" && find . -type f -printf '%m %p\n' | LC_ALL=C sort)
expected=$(printf '%s\n' "644 ./usr/share/man/man1/sepmask.1" "755 ./usr/bin/sepmask")
[ "$installed" = "$expected" ] ||
  fail "$(printf 'installed:\n%s\nexpected:\n%s' "$installed" "$expected")"
cmp "$src/sepmask.1" "$stage/usr/share/man/man1/sepmask.1"
masked=$(printf '"a,b"' | "$stage/usr/bin/sepmask" | od -An -tx1 | tr -d ' \n')
[ "$masked" = 22611f6222 ] || fail "installed sepmask gave $masked"

$MAKE -C "$src" uninstall DESTDIR="$stage" PREFIX=/usr
left=$(find "$stage" ! -type d)
[ -z "$left" ] || fail "left after uninstall: $left"
[ "$(cat "$top/staging")" = "not to be touched" ] || fail "uninstall changed $top/staging"

$MAKE -C "$src" clean
diff -r "$top/pristine/$name" "$src"
rm -rf "$top"
echo "distcheck: $tarball is ready"
