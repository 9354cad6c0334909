#!/usr/bin/env bash
# Library scan against find(1) on a generated tree of 20,000 media files.
#   bench/library/run.sh [build dir]
set -euo pipefail
build=${1:-build}
ninja -C "$build" -j2 library_scan_bench
"$build/bench/library/library_scan_bench"
