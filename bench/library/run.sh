#!/usr/bin/env bash
# Library benchmarks:
#   bench/library/run.sh [build dir] [scan|index]
# scan (the default): the library scan against find(1) on a generated tree
# of 20,000 media files.
# index: loading, saving and looking up "library.json" at 10,000, 50,000 and
# 200,000 records, beside a plain nlohmann::json round trip of the same file.
set -euo pipefail
build=${1:-build}
mode=${2:-scan}
case $mode in
scan | index) ;;
*)
    echo "usage: run.sh [build dir] [scan|index]" >&2
    exit 2
    ;;
esac
ninja -C "$build" -j "${VD_JOBS:-2}" "library_${mode}_bench"
"$build/bench/library/library_${mode}_bench"
