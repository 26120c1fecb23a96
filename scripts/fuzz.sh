#!/usr/bin/env bash
# Builds one libFuzzer target and runs it for a while, one job.
#   scripts/fuzz.sh TARGET SECONDS [LIBFUZZER OPTION ...]
# TARGET is the corpus name (text, cert, registry, p7, tasn1, ...) or the
# target's name (fuzz_text). The build is the clang fuzz build in
# build-fuzz/; the run works in build-fuzz/run/TARGET/: its corpus/ folder
# collects new inputs across runs, fuzz/corpus/TARGET/ holds the seeds
# (only read), crash files land in crashes/ and libFuzzer's output in
# fuzz-0.log there. The final statistics are printed at the end; the exit
# status is libFuzzer's (non-zero after a crash).
#
# One input may take at most 10 s (-timeout=10; a later -timeout= among the
# options wins): the targets read hostile data the way the server reads a
# request, and a reader that turns slow on some input (a walk that restarts
# for every child of a long list) stalls every page, so a slow input is
# reported and kept like a crash.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$(pwd)

if [ $# -lt 2 ] || ! [[ "$2" =~ ^[0-9]+$ ]]; then
  echo "usage: $0 TARGET SECONDS [LIBFUZZER OPTION ...]" >&2
  exit 2
fi
name=${1#fuzz_}
seconds=$2
shift 2
if [ ! -d "fuzz/corpus/$name" ]; then
  echo "$0: no target '$name' (no folder fuzz/corpus/$name)" >&2
  exit 2
fi

export CC=clang CXX=clang++
cmake -S . -B build-fuzz -G Ninja -DSEALDESK_FUZZ=ON -DSEALDESK_TESTS=OFF \
      -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build build-fuzz --target "fuzz_$name"

run="$src/build-fuzz/run/$name"
mkdir -p "$run/corpus" "$run/crashes"
cd "$run"
rm -f fuzz-0.log
set +e
"$src/build-fuzz/bin/fuzz_$name" -jobs=1 -print_final_stats=1 -max_total_time="$seconds" \
    -timeout=10 -artifact_prefix="$run/crashes/" "$@" "$run/corpus" "$src/fuzz/corpus/$name"
status=$?
set -e
# With -jobs the run's own output goes to fuzz-0.log.
if [ -f fuzz-0.log ]; then
  grep -E '^(#[0-9]+[[:space:]]+(INITED|DONE)|==[0-9]+==ERROR|SUMMARY|Test unit written|fuzz_[a-z0-9]+: )' fuzz-0.log || true
fi
echo "corpus: $(find "$run/corpus" -type f | wc -l) files in $run/corpus"
if [ -n "$(ls -A "$run/crashes")" ]; then
  echo "crashes: $(ls "$run/crashes")"
  status=1
fi
exit $status
