#!/usr/bin/env bash
# Installs what is missing, configures, builds and runs every test.
#   QX_BUILD_DIR  build directory (default: build)
#   QX_SANITIZE   sanitizers for every target, e.g. address,undefined or thread
#   QX_WERROR     ON to treat compiler warnings as errors (as CI does)
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

build_dir=${QX_BUILD_DIR:-build}
cmake -S . -B "$build_dir" -G Ninja -DQX_SANITIZE="${QX_SANITIZE:-}" -DQX_WERROR="${QX_WERROR:-OFF}"
cmake --build "$build_dir"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir "$build_dir" --output-on-failure -j "$(nproc)"
