#!/usr/bin/env bash
# Start-up time to the first answered /api/status and idle memory of
# "vidarium -no-open", in a release build.
#   bench/startup.sh [runs]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh build
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVD_BUILD_TESTS=OFF >/dev/null
ninja -C build-release -j2 vidarium vidarium-gui startup_bench >/dev/null
build-release/bench/startup_bench build-release/vidarium "${1:-30}"
