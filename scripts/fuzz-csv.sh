#!/usr/bin/env bash
# Builds the CSV reader fuzzer with clang in build-fuzz/ and runs it for $1 seconds (default 60).
# New inputs go to build-fuzz/corpus-csv/, crashes to build-fuzz/crash-csv-*; exits non-zero on a crash.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-60}"
build="$root/build-fuzz"
seeds="$root/tests/fuzz/corpus/csv"
corpus="$build/corpus-csv"

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DQX_FUZZ=ON -DQX_BENCH=OFF \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQX_SANITIZE=address,undefined,fuzzer-no-link
cmake --build "$build" -j2 --target fuzz_csv_reader

mkdir -p "$corpus"
# The first directory collects what the run finds; the committed seeds are only read.
"$build/bin/fuzz_csv_reader" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$build/crash-csv-" "$corpus" "$seeds"
