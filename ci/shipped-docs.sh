#!/bin/sh
# The documents as a download ships them, each holding only what works from
# where it is read:
#
#   ci/shipped-docs.sh KIND DIR
#
# writes README.md, SCALE-OUT.md and NEWS.md into DIR for KIND: tar (a
# static Linux binary's tarball), zip (the Windows zip) or deb (the
# package's /usr/share/doc/sepmask).  The zip's README is README-windows.md,
# made for Windows alone.  Of README.md, the quick start needs the source
# tree and goes; of its Install, the way that applies stays (none in the
# package, which is installed already).  A link to a file of the sources
# alone becomes its name (the manual's, in a tarball, the page it holds),
# and in the package, whose documents are compressed, a link names the
# compressed file and the licence its copyright file.
set -eu
if [ $# != 2 ]; then
  echo "usage: ci/shipped-docs.sh tar|zip|deb DIR" >&2
  exit 2
fi
kind=$1 dir=$2
case $kind in
tar) keep='### A static binary for Linux' ;;
zip | deb) keep='' ;;
*)
  echo "ci/shipped-docs.sh: unknown kind '$kind' (tar, zip or deb)" >&2
  exit 2
  ;;
esac
here=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$dir"

links() {
  sed -E 's/\[((BENCHMARKS|HACKING)\.md)\]\(((BENCHMARKS|HACKING)\.md)\)/\1 in the source tarball/g' |
    if [ "$kind" = tar ]; then
      sed 's|\](sepmask\.1)|](share/man/man1/sepmask.1)|g'
    else
      sed 's/\[sepmask\.1\](sepmask\.1)/sepmask.1 in the source tarball/g'
    fi |
    if [ "$kind" = deb ]; then
      sed -E -e 's/\]\(((README|SCALE-OUT|NEWS)\.md)\)/](\1.gz)/g' -e 's/\[LICENSE\]\(LICENSE\)/[copyright](copyright)/g'
    else
      cat
    fi
}

if [ "$kind" = zip ]; then
  links <"$here/README-windows.md"
else
  # Headings are looked for outside code blocks only.
  awk -v keep="$keep" '
    /^```/ { fence = !fence }
    !fence && /^## / { h2 = $0; h3 = "" }
    !fence && /^### / { h3 = $0 }
    h2 == "## Quick start" { next }
    h2 == "## Install" {
      if (keep == "") next
      if ($0 == h2) { print; print ""; next }
      if (h3 != keep || $0 == keep) next
    }
    { print }
  ' "$here/README.md" | cat -s | links
fi >"$dir/README.md"
for doc in SCALE-OUT.md NEWS.md; do
  links <"$here/$doc" >"$dir/$doc"
done
