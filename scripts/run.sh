#!/usr/bin/env bash
# Builds Vidarium (release) and runs it. Without a display it only serves
# (-no-open) and prints the page address. Extra arguments go to the program.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh build
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVD_BUILD_TESTS=OFF -DVD_BUILD_BENCH=OFF >/dev/null
ninja -C build-release -j "${VD_JOBS:-2}" vidarium vidarium-gui
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    exec build-release/vidarium -no-open "$@"
fi
exec build-release/vidarium "$@"
