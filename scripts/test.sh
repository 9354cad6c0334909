#!/usr/bin/env bash
# Builds everything and runs the whole test suite: the normal build with the
# browser tests, then the same tests under AddressSanitizer +
# UndefinedBehaviorSanitizer, then the fuzz targets for a bounded time, then
# the Windows build's tests under wine (scripts/windows.sh test). Every build
# turns compiler warnings into errors. Installs what is missing first, and
# prints how long each stage took.
#
#   scripts/test.sh            everything
#   VD_QUICK=1 scripts/test.sh normal build only (for a fast local loop)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=${VD_JOBS:-2}

stage() {  # stage NAME: ends the previous stage with its time, starts NAME
    local now=$SECONDS
    [ -n "${stage_name:-}" ] && echo "test: $stage_name took $((now - stage_start)) s"
    stage_name=$1
    stage_start=$now
}

build() {  # build DIR [cmake args…] [-- targets…]
    local dir=$1
    shift
    local args=() targets=()
    while [ $# -gt 0 ] && [ "$1" != "--" ]; do args+=("$1"); shift; done
    [ $# -gt 0 ] && shift && targets=("$@")
    cmake -S "$root" -B "$dir" -G Ninja -DVD_WERROR=ON "${args[@]}" >/dev/null
    ninja -C "$dir" -j "$jobs" "${targets[@]}"
}

run_ctest() {  # run_ctest DIR [ctest args…]
    local dir=$1
    shift
    bash scripts/keyring-session.sh ctest --test-dir "$dir" --output-on-failure -j "$jobs" "$@"
}

stage "installs"
bash scripts/install-deps.sh test

stage "normal build"
build build -DCMAKE_BUILD_TYPE=RelWithDebInfo
stage "normal tests"
run_ctest build
stage "browser tests"
bash tests/e2e/run.sh build

if [ -z "${VD_QUICK:-}" ]; then
    stage "sanitizer build"
    build build-asan -DCMAKE_BUILD_TYPE=Debug -DVD_SANITIZE=ON
    stage "sanitizer tests"
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        run_ctest build-asan

    stage "fuzz build"
    CC=clang-14 CXX=clang++-14 build build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVD_FUZZ=ON -- fuzz_targets
    stage "fuzz runs"
    run_ctest build-fuzz -L fuzz

    # The Windows program and its suites, cross-built and run under wine;
    # the last stage compares it with the normal build above.
    stage "Windows (scripts/windows.sh test)"
    bash scripts/windows.sh test
fi
stage ""
echo "test: all stages took $SECONDS s"
