#!/bin/sh
# Fuzzing the copier with libFuzzer; fuzz/fuzz-copier is built by make.
#
#   ci/fuzz.sh run      fuzz for FUZZ_SECONDS (`make fuzz`)
#   ci/fuzz.sh replay   each corpus input once (`make fuzz-replay`)
#   ci/fuzz.sh merge    fold new inputs into a minimised corpus (`make fuzz-merge`)
#
# New inputs go to fuzz/work and failing ones to fuzz/artifacts, both
# ignored by git and removed by `make clean`: merge first what is worth
# keeping.
set -eu
cd "$(dirname "$0")/.."
FUZZ_SECONDS=${FUZZ_SECONDS:-60}
# Large enough for pieces of several 4096-byte chunks.
FUZZ_MAX_LEN=${FUZZ_MAX_LEN:-65536}
corpus=fuzz/corpus work=fuzz/work artifacts=fuzz/artifacts
fuzzer=fuzz/fuzz-copier
flags="-max_len=$FUZZ_MAX_LEN -timeout=10 -artifact_prefix=$artifacts/"
mkdir -p "$work" "$artifacts"

case ${1:-} in
run)
  # libFuzzer writes new inputs into the first directory it is given.
  # shellcheck disable=SC2086
  $fuzzer $flags -max_total_time="$FUZZ_SECONDS" -print_final_stats=1 \
    "$work" "$corpus" || {
    echo "make fuzz: failure; failing inputs are in $artifacts/," \
      "replay one with: $fuzzer FILE" >&2
    exit 1
  }
  ;;
replay)
  # Each file whole, as its own run: nothing is fuzzed or cut to max_len.
  # On a failure, the report of the failing input alone is shown.
  set -- "$corpus"/*
  [ -f "$1" ] || { echo "fuzz-replay: $corpus is empty" >&2; exit 1; }
  if $fuzzer "$@" >"$artifacts/replay.log" 2>&1; then
    echo "fuzz-replay: $# inputs of $corpus passed"
  else
    awk '/^Running: /{r = ""} {r = r $0 "\n"} END {printf "%s", r}' \
      "$artifacts/replay.log" >&2
    echo "fuzz-replay: failed; full log in $artifacts/replay.log" >&2
    exit 1
  fi
  ;;
merge)
  # The corpus is replaced only once the merge has succeeded.
  rm -rf "$corpus.new"
  mkdir "$corpus.new"
  # shellcheck disable=SC2086
  $fuzzer -merge=1 $flags "$corpus.new" "$corpus" "$work"
  rm -rf "$corpus"
  mv "$corpus.new" "$corpus"
  set -- "$corpus"/*
  echo "fuzz-merge: $corpus now holds $# inputs"
  ;;
*)
  echo "usage: ci/fuzz.sh run|replay|merge" >&2
  exit 2
  ;;
esac
