#!/usr/bin/env bash
# The ASS script of 20,000 comments: reading their XML and laying them out,
# timed in a release build.
#   bench/sidefiles/run.sh [build dir] [comments] [runs]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-$root/build-release}
if [ ! -f "$build/build.ninja" ]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVD_BUILD_TESTS=OFF \
        -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache >/dev/null
fi
ninja -C "$build" -j "${VD_JOBS:-1}" sidefiles_ass_bench >/dev/null
"$build/bench/sidefiles/sidefiles_ass_bench" "${2:-20000}" "${3:-7}"
