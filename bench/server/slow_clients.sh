#!/usr/bin/env bash
# The page's GET /api/status while other local clients hold idle connections
# or trickle request heads, and the peak memory after oversized request
# bodies. Further programs given after the build folder run side by side with
# its build (for example a copy of an older build).
#   bench/server/slow_clients.sh [build dir, default build-release] [other vidarium …]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build-release}
shift || true
if [ "$build" = build-release ]; then
    bash scripts/install-deps.sh build
    cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVD_BUILD_TESTS=OFF >/dev/null
    ninja -C build-release -j2 vidarium server_slow_clients >/dev/null
else
    ninja -C "$build" -j1 vidarium server_slow_clients >/dev/null
fi
ulimit -n 4096 2>/dev/null || true
"$build/bench/server/server_slow_clients" "$build/vidarium" "$@"
