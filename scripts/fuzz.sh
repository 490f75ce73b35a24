#!/usr/bin/env bash
# Builds the libFuzzer targets (tests/fuzz/fuzz_*.cpp) with clang in build-fuzz/ and runs each one, or
# only those named, for SECONDS each (default 60), one after another:
#     scripts/fuzz.sh [SECONDS] [TARGET...]      e.g. scripts/fuzz.sh 600 fuzz_ftp_reply
# Each starts from its committed seeds in tests/fuzz/corpus/<target without "fuzz_">/; what a run finds
# goes to build-fuzz/corpus-<target>/, a crash to build-fuzz/crash-<target>-*. Every target runs even
# after one fails; the exit status is non-zero when any crashed or could not run.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-60}"
shift || true
build="$root/build-fuzz"

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
    for source in "$root"/tests/fuzz/fuzz_*.cpp; do
        targets+=("$(basename "$source" .cpp)")
    done
fi

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DQX_FUZZ=ON -DQX_BENCH=OFF \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQX_SANITIZE=address,undefined,fuzzer-no-link
cmake --build "$build" -j2 --target "${targets[@]}"

failed=()
for target in "${targets[@]}"; do
    seeds="$root/tests/fuzz/corpus/${target#fuzz_}"
    corpus="$build/corpus-$target"
    mkdir -p "$corpus"
    dirs=("$corpus")
    [ -d "$seeds" ] && dirs+=("$seeds")
    # A target that needs options of its own keeps them in tests/fuzz/<target>.flags.
    flags=()
    [ -f "$root/tests/fuzz/$target.flags" ] && read -r -a flags < "$root/tests/fuzz/$target.flags"
    echo "== $target: $seconds s"
    # The first directory collects what the run finds; the committed seeds are only read. A single
    # input that takes over 25 s counts as a hang.
    if ! "$build/bin/$target" "${flags[@]}" -max_total_time="$seconds" -timeout=25 -print_final_stats=1 \
        -artifact_prefix="$build/crash-$target-" "${dirs[@]}"; then
        failed+=("$target")
    fi
done

if [ ${#failed[@]} -gt 0 ]; then
    echo "Fuzzing failed: ${failed[*]}" >&2
    exit 1
fi
echo "Fuzzing passed: ${targets[*]}"
