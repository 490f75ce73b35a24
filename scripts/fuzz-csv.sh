#!/usr/bin/env bash
# The CSV reader fuzzer alone for $1 seconds (default 60); scripts/fuzz.sh runs every target.
exec bash "$(dirname "$0")/fuzz.sh" "${1:-60}" fuzz_csv_reader
