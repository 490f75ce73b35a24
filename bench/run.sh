#!/usr/bin/env bash
# Builds the benchmarks without sanitizers and runs each against its peer, printing the ratios.
# Arguments go to the Google Benchmark programs (for example --benchmark_filter=...).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQX_SANITIZE= >/dev/null
cmake --build build-bench
for program in build-bench/bin/bench_*; do
    echo "== $(basename "$program")"
    "$program" "$@"
    echo
done
# The built collector and buffers as whole programs, after the in-process benchmarks.
echo "== bench_collect_sites.py"
/usr/bin/python3 bench/bench_collect_sites.py --bin build-bench/bin
echo "== bench_smtp.py"
/usr/bin/python3 bench/bench_smtp.py --bin build-bench/bin
echo "== bench_proxy.py"
/usr/bin/python3 bench/bench_proxy.py --bin build-bench/bin
