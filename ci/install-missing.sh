#!/bin/sh
# Installs the Debian packages make targets need, as ci/packages lists them,
# or, for a user other than root, prints the one command that would.
#
#   ci/install-missing.sh TARGET... [-- PACKAGE...]
#   ci/install-missing.sh --list TARGET...
#
# The first TARGET names the make target in what it prints.  The packages
# after -- (make deb's, from debian/control) count present when dpkg says
# they are installed.  --list prints each package the targets need and the
# path that shows it ("-" for none), the table's placeholders filled in.
# A package for another architecture (musl-dev:arm64) has dpkg told about
# that architecture.  apt waits for the package lock (a fresh machine's
# unattended upgrades hold it for minutes) instead of failing on it.
set -eu
table=$(dirname "$0")/packages

list=
[ "${1:-}" != --list ] || { list=1; shift; }
targets=
while [ $# != 0 ] && [ "$1" != -- ]; do
  targets="$targets $1"
  shift
done
[ $# = 0 ] || shift
if [ -z "$targets" ]; then
  echo "usage: ci/install-missing.sh [--list] TARGET... [-- PACKAGE...]" >&2
  exit 2
fi

# The targets' rows, @OTHER followed, each package and path once.
rows=$(awk -v targets="$targets" '
  function add(target, depth,   i) {
    if (!(target in count)) {
      printf "ci/install-missing.sh: %s lists nothing for %s\n", FILENAME, target > "/dev/stderr"
      failed = 1
      return
    }
    if (depth > 10) {
      printf "ci/install-missing.sh: %s: a loop of @ through %s\n", FILENAME, target > "/dev/stderr"
      failed = 1
      return
    }
    for (i = 1; i <= count[target]; i++) {
      if (package[target, i] ~ /^@/)
        add(substr(package[target, i], 2), depth + 1)
      else if (!seen[package[target, i], path[target, i]]++)
        print package[target, i], path[target, i]
    }
  }
  { sub(/#.*/, "") }
  NF == 0 { next }
  NF == 1 || NF > 3 || (NF == 3 && $2 ~ /^@/) {
    printf "%s:%d: not TARGET PACKAGE [PATH]\n", FILENAME, FNR > "/dev/stderr"
    failed = 1
  }
  { i = ++count[$1]; package[$1, i] = $2; path[$1, i] = NF == 3 ? $3 : "-" }
  END {
    if (failed) exit 1
    n = split(targets, wanted, " ")
    for (t = 1; t <= n; t++) add(wanted[t], 0)
    exit failed
  }' "$table")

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
  # /usr/lib/wine/wine64 in bookworm and trixie, under the multiarch
  # directory in sid.
  wine=$(dpkg-query -L wine64 libwine 2>/dev/null | grep -E '/wine/wine(64)?$' | head -n 1) || wine=
  rows=$(echo "$rows" | sed "s|{wine}|${wine:-/nonexistent/wine}|")
  ;;
esac
for package in "$@"; do
  rows="$rows
$package -"
done

if [ -n "$list" ]; then
  echo "$rows"
  exit 0
fi

installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q ' installed$'
}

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

# shellcheck disable=SC2086 # the first target
set -- $targets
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
