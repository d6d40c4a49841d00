#!/usr/bin/env bash
# The sepmask benchmark, run by `make bench`: wall time of sepmask in both
# modes against cat, tr, its byte-at-a-time reference level and the copy
# floor, on a generated CSV held in the page cache, into /dev/null and
# through a pipe; then each kernel level against the copy floor, in
# interleaved pairs; then sepmask's peak memory on a large and a tiny input.
#
# Settings come from the environment (make passes its variables):
#   BENCH_SIZE    input size, in bytes or with a K, M or G suffix (1024-based)
#   BENCH_DIR     where the generated files go; `make clean` removes bench/data
#   BENCH_RUNS    timed runs per command; BENCH_WARMUP untimed runs before
#   SEPMASK, COPY_FLOOR, GEN_CSV, PYTHON: the programs
#
# The copy floor is built with the input buffer size of sepmask.cpp: it is
# meant to do sepmask's I/O and nothing else.
set -euo pipefail
cd "$(dirname "$0")/.."
# The tools timed with, installed (or named) like every target's.
ci/install-missing.sh bench

BENCH_SIZE=${BENCH_SIZE:-1G}
BENCH_DIR=${BENCH_DIR:-bench/data}
BENCH_RUNS=${BENCH_RUNS:-10}
BENCH_WARMUP=${BENCH_WARMUP:-2}
SEPMASK=${SEPMASK:-./sepmask}
COPY_FLOOR=${COPY_FLOOR:-bench/copy-floor}
GEN_CSV=${GEN_CSV:-bench/gen-csv}
PYTHON=${PYTHON:-/usr/bin/python3}

fail() {
  echo "bench: $*" >&2
  exit 1
}

size=$(numfmt --from=iec "$BENCH_SIZE") || fail "bad BENCH_SIZE: $BENCH_SIZE"
mkdir -p "$BENCH_DIR"
input=$BENCH_DIR/input.csv
sanitized=$BENCH_DIR/input.sanitized
small=$BENCH_DIR/small.csv
small_sanitized=$BENCH_DIR/small.sanitized
medium=$BENCH_DIR/medium.csv
medium_sanitized=$BENCH_DIR/medium.sanitized
results=$BENCH_DIR/hyperfine.json
rows=$BENCH_DIR/rows.tsv

size_of() { stat -c %s "$1" 2>/dev/null || echo none; }

# $1 made by the rest of the line, unless it is already there with size $2 and
# newer than the program that makes it and than $3 (when given).
make_file() {
  local out=$1 want=$2 source=$3
  shift 3
  if [ "$(size_of "$out")" = "$want" ] && [ "$out" -nt "$1" ] &&
    { [ -z "$source" ] || [ "$out" -nt "$source" ]; }; then
    return
  fi
  echo "making $out"
  "$@" >"$out.tmp" || fail "failed to make $out"
  mv "$out.tmp" "$out"
}

make_file "$input" "$size" "" "$GEN_CSV" "$size"
make_file "$sanitized" "$size" "$input" "$SEPMASK" "$input"
make_file "$small" 1024 "" "$GEN_CSV" 1024
make_file "$small_sanitized" 1024 "$small" "$SEPMASK" "$small"
make_file "$medium" 1048576 "" "$GEN_CSV" 1048576
make_file "$medium_sanitized" 1048576 "$medium" "$SEPMASK" "$medium"

# Speed means nothing if the output is wrong; the generated input holds no
# mask bytes, so restore must give it back exactly.
echo "checking outputs against the reference level and tr"
SEPMASK_KERNEL=reference "$SEPMASK" "$input" | cmp -s - "$sanitized" ||
  fail "$SEPMASK and its reference level sanitize $input differently"
"$SEPMASK" -u "$sanitized" | cmp -s - "$input" ||
  fail "$SEPMASK -u does not give back $input"
SEPMASK_KERNEL=reference "$SEPMASK" -u "$sanitized" | cmp -s - "$input" ||
  fail "$SEPMASK -u at the reference level does not give back $input"
tr '\037\036' ',\n' <"$sanitized" | cmp -s - "$input" ||
  fail "tr does not give back $input"

q() { printf '%q' "$1"; }
in=$(q "$input") san=$(q "$sanitized")
sm=$(q "$SEPMASK") floor=$(q "$COPY_FLOOR")
ref="SEPMASK_KERNEL=reference $sm"

commands=()
: >"$rows"
# row SINK ROLE COMMAND: SINK groups the rows compared with each other, ROLE
# marks the group's baselines.
row() {
  commands+=("$3")
  printf '%s\t%s\t%s\n' "$1" "$2" "$3" >>"$rows"
}
row null cat "cat $in > /dev/null"
row null floor "$floor $in > /dev/null"
row null - "$sm $in > /dev/null"
row null - "$sm -u $san > /dev/null"
row null - "tr '\\037\\036' ',\\n' < $san > /dev/null"
row null - "$ref $in > /dev/null"
row null - "$ref -u $san > /dev/null"
row pipe cat "cat $in | cat > /dev/null"
row pipe floor "$floor $in | cat > /dev/null"
row pipe - "$sm $in | cat > /dev/null"
row pipe - "$sm -u $san | cat > /dev/null"

# Into the page cache before anything is timed; the warmup runs keep it there.
cat "$input" "$sanitized" >/dev/null

hyperfine --style basic --warmup "$BENCH_WARMUP" --runs "$BENCH_RUNS" \
  --export-json "$results" "${commands[@]}"

echo
"$PYTHON" bench/report.py "$results" "$rows" "$size"

# The kernel levels side by side, each chosen in the one binary.
echo
"$PYTHON" bench/levels.py "$SEPMASK" "$COPY_FLOOR" "$input" "$sanitized" \
  "$BENCH_RUNS"

# Constant memory: the peak grows from 1 KiB to 1 MiB only by the part of the
# input buffer that a tiny file leaves untouched, then no more up to the whole
# file. It wobbles by some pages from run to run, so each is taken 5 times.
peak() {
  local out=$BENCH_DIR/time.out samples=()
  for _ in 1 2 3 4 5; do
    /usr/bin/time -f %M -o "$out" "$@" >/dev/null || fail "failed: $*"
    samples+=("$(tail -n 1 "$out")")
  done
  rm -f "$out"
  printf '%s\n' "${samples[@]}" | sort -n |
    awk '{ v[NR] = $1 } END { printf "%d (%d-%d)", v[3], v[1], v[5] }'
}
big=$(numfmt --to=iec-i --suffix=B "$size")
s_small=$(peak "$SEPMASK" "$small")
s_medium=$(peak "$SEPMASK" "$medium")
s_big=$(peak "$SEPMASK" "$input")
r_small=$(peak "$SEPMASK" -u "$small_sanitized")
r_medium=$(peak "$SEPMASK" -u "$medium_sanitized")
r_big=$(peak "$SEPMASK" -u "$sanitized")
echo
echo "peak resident memory of $SEPMASK in KiB (GNU time %M), median (min-max) of 5"
printf '%-10s %18s %18s %18s\n' mode 1KiB 1MiB "$big" \
  sanitize "$s_small" "$s_medium" "$s_big" \
  restore "$r_small" "$r_medium" "$r_big"
