#!/bin/sh
# Installs the Debian packages make targets need, as ci/packages lists them,
# or, for a user other than root, prints the one command that would.
#
#   ci/install-missing.sh TARGET...
#   ci/install-missing.sh --list TARGET...
#   ci/install-missing.sh --targets PATTERN
#   ci/install-missing.sh --wine [PROGRAM]
#
# The first TARGET names the make target in what it prints; a TARGET may be
# a pattern (release-*), as after @ in the table.  --list prints each
# package the targets need and the path that shows it ("-" for none), the
# table's placeholders filled in.  --targets prints the table's targets
# that PATTERN matches, one a line, in the table's order: the cross and
# release targets are those of their rows.  --wine prints where the
# installed wine keeps PROGRAM (its loader by default), or a path that is
# not there.  A package for another architecture (musl-dev:arm64) has dpkg
# told about that architecture.  apt waits for the package lock (a fresh
# machine's unattended upgrades hold it for minutes) instead of failing on
# it.
set -eu
here=$(dirname "$0")
table=$here/packages

# Wine's programs moved between releases: the loader is
# /usr/lib/wine/wine64 in bookworm and trixie, and
# /usr/lib/x86_64-linux-gnu/wine/wine in sid; wineserver is beside it.
# $1 is the program's name, an extended regular expression.
wine_program() {
  dpkg-query -L wine64 libwine 2>/dev/null | grep -E "/wine/$1\$" | head -n 1 |
    grep . || echo /nonexistent/wine
}
WINE_LOADER='wine(64)?'

# dpkg-query is dpkg's own, so it is there before anything else is.
installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q ' installed$'
}

mode=
case ${1:-} in
--list | --targets | --wine)
  mode=$1
  shift
  ;;
esac
if [ "$mode" = --wine ]; then
  wine_program "${1:-$WINE_LOADER}"
  exit 0
fi
if [ $# = 0 ] || { [ "$mode" = --targets ] && [ $# != 1 ]; }; then
  echo "usage: ci/install-missing.sh [--list] TARGET... | --targets PATTERN | --wine [PROGRAM]" >&2
  exit 2
fi

# The targets' rows, @OTHER followed, each package and path once; or, for
# --targets, the names alone.
rows=$(awk -v targets="$*" -v names="$mode" '
  # The targets a name or pattern stands for, in the order of the table.
  function matching(name,   re, t, found) {
    if (name !~ /\*/)
      return (name in count) ? SUBSEP name : ""
    re = name
    gsub(/[.+?^$()|{}\[\]\\]/, "\\\\&", re)
    gsub(/\*/, ".*", re)
    found = ""
    for (t = 1; t <= ntargets; t++)
      if (order[t] ~ "^" re "$")
        found = found SUBSEP order[t]
    return found
  }
  function add(name, depth,   list, n, j, target, i, found) {
    if (depth > 10) {
      printf "ci/install-missing.sh: %s: a loop of @ through %s\n", FILENAME, name > "/dev/stderr"
      failed = 1
      return
    }
    list = matching(name)
    if (list == "") {
      printf "ci/install-missing.sh: %s lists nothing for %s\n", FILENAME, name > "/dev/stderr"
      failed = 1
      return
    }
    n = split(substr(list, 2), found, SUBSEP)
    for (j = 1; j <= n; j++) {
      target = found[j]
      if (names) {
        print target
        continue
      }
      for (i = 1; i <= count[target]; i++) {
        if (package[target, i] ~ /^@/)
          add(substr(package[target, i], 2), depth + 1)
        else if (!seen[package[target, i], path[target, i]]++)
          print package[target, i], path[target, i]
      }
    }
  }
  { sub(/#.*/, "") }
  NF == 0 { next }
  NF == 1 || NF > 3 || (NF == 3 && $2 ~ /^@/) {
    printf "%s:%d: not TARGET PACKAGE [PATH]\n", FILENAME, FNR > "/dev/stderr"
    failed = 1
  }
  !($1 in count) { order[++ntargets] = $1 }
  { i = ++count[$1]; package[$1, i] = $2; path[$1, i] = NF == 3 ? $3 : "-" }
  END {
    if (failed) exit 1
    names = names == "--targets"
    n = split(targets, wanted, " ")
    for (t = 1; t <= n; t++) add(wanted[t], 0)
    exit failed
  }' "$table")
if [ "$mode" = --targets ]; then
  echo "$rows"
  exit 0
fi

# The placeholders, worked out only where a row holds them.
case $rows in
*"{clang-rt}"* | *"{fuzz-runtime}"*)
  # The runtime sits beside the compiler's builtins.  FUZZ_CXX may carry
  # options (--target), hence unquoted.
  # shellcheck disable=SC2086
  major=$(${FUZZ_CXX:-clang++} -dumpversion 2>/dev/null | cut -d. -f1) || major=
  # shellcheck disable=SC2086
  runtime=$(${FUZZ_CXX:-clang++} -print-libgcc-file-name -rtlib=compiler-rt 2>/dev/null |
    sed 's/builtins/fuzzer/g') || runtime=
  # With no clang yet, the default runtime package goes with the default
  # clang, and no path of it can be known.
  rows=$(echo "$rows" | sed -e "s|{clang-rt}|libclang-rt-${major:+$major-}dev|" \
    -e "s|{fuzz-runtime}|${runtime:-/nonexistent/libclang_rt.fuzzer.a}|")
  ;;
esac
case $rows in
*"{wine}"*)
  rows=$(echo "$rows" | sed "s|{wine}|$(wine_program "$WINE_LOADER")|")
  ;;
esac
case $rows in
*"{build-depends}"*)
  # Read here rather than by dpkg-checkbuilddeps, which is dpkg-dev's, so
  # that a machine without it gets them all in one line.  The test-only
  # ones (<!nocheck>) are left out when DEB_BUILD_PROFILES holds nocheck;
  # of alternatives (mawk | awk), one installed is enough, else the first
  # is asked for.
  case ",${DEB_BUILD_PROFILES:-}," in
  *,nocheck,*) nocheck=1 ;;
  *) nocheck= ;;
  esac
  deps=$(sed -n '/^Build-Depends:/,/^[^ ]/{s/^Build-Depends://;/^[^ ]/d;p}' "$here/../debian/control" |
    tr -d '\n' | tr ',' '\n' |
    if [ -n "$nocheck" ]; then grep -v '<!nocheck>'; else cat; fi |
    sed -e 's/([^)]*)//g' -e 's/<[^>]*>//g' -e 's/ //g' -e 's/^debhelper-compat$/debhelper/' |
    while read -r dep || [ -n "$dep" ]; do
      [ -n "$dep" ] || continue
      chosen=${dep%%|*}
      for alternative in $(echo "$dep" | tr '|' ' '); do
        if installed "$alternative"; then
          chosen=$alternative
          break
        fi
      done
      echo "$chosen -"
    done)
  rows=$(printf '%s\n' "$rows" | deps=$deps awk '
    $1 == "{build-depends}" { if (ENVIRON["deps"] != "") print ENVIRON["deps"]; next }
    { print }')
  ;;
esac

if [ "$mode" = --list ]; then
  echo "$rows"
  exit 0
fi

missing=
archs=
known=" $(dpkg --print-architecture) $(dpkg --print-foreign-architectures | tr '\n' ' ')"
while read -r package path; do
  if [ "$path" = - ]; then
    installed "$package" && continue
  else
    [ -e "$path" ] && continue
  fi
  # Asked for by two rows, or two targets, it is asked for once.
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
done <<EOF
$rows
EOF
[ -n "$missing" ] || exit 0

add=
for arch in $archs; do
  add="${add}dpkg --add-architecture $arch && "
done
if [ "$(id -u)" != 0 ]; then
  echo "make $1: missing packages; run as root:" >&2
  echo "  ${add}apt-get update && apt-get install -y --no-install-recommends$missing" >&2
  exit 1
fi
echo "make $1: installing$missing"
for arch in $archs; do
  dpkg --add-architecture "$arch"
done
apt="apt-get -q -o DPkg::Lock::Timeout=600"
$apt update -qq
# shellcheck disable=SC2086 # one word a package
DEBIAN_FRONTEND=noninteractive $apt install -y -qq --no-install-recommends $missing
