#!/usr/bin/env bash
# Builds everything and runs the whole test suite: the normal build, then the
# same tests under AddressSanitizer + UndefinedBehaviorSanitizer, then the
# fuzz targets for a bounded time, then the Windows build's tests under wine
# (scripts/windows.sh test); the browser tests run after the normal build.
# Installs what is missing first.
#
#   scripts/test.sh            everything
#   VD_QUICK=1 scripts/test.sh normal build only (for a fast local loop)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

bash scripts/install-deps.sh test

jobs=${VD_JOBS:-2}

build() {  # build DIR [cmake args…]
    local dir=$1
    shift
    cmake -S "$root" -B "$dir" -G Ninja "$@" >/dev/null
    ninja -C "$dir" -j "$jobs"
}

# Every test run gets its own session bus and a fresh, unlocked keyring in a
# throwaway home, so credential tests use a real Secret Service without
# touching the user's own keyring.
run_ctest() {  # run_ctest DIR [ctest args…]
    local dir=$1
    shift
    local home
    home=$(mktemp -d)
    trap 'rm -rf "$home"' RETURN
    mkdir -p "$home/data" "$home/runtime"
    chmod 700 "$home/runtime"
    env -u DISPLAY -u WAYLAND_DISPLAY \
        XDG_DATA_HOME="$home/data" XDG_RUNTIME_DIR="$home/runtime" VD_TEST_KEYRING=1 \
        dbus-run-session -- bash -c '
            echo -n vidarium-test | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1
            ctest --test-dir "$0" --output-on-failure -j '"$jobs"' "${@}"
        ' "$dir" "$@"
}

build build -DCMAKE_BUILD_TYPE=RelWithDebInfo
run_ctest build
# The page in a real browser, against the same build.
bash tests/e2e/run.sh build

if [ -z "${VD_QUICK:-}" ]; then
    echo "test: Linux build and tests took $SECONDS s"
    build build-asan -DCMAKE_BUILD_TYPE=Debug -DVD_SANITIZE=ON
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        run_ctest build-asan

    CC=clang-14 CXX=clang++-14 build build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVD_FUZZ=ON -DVD_BUILD_TESTS=ON
    run_ctest build-fuzz -L fuzz

    # The Windows program and its suites, cross-built and run under wine;
    # the last stage compares it with the normal build above.
    echo "test: Linux stages took $SECONDS s"
    bash scripts/windows.sh test
    echo "test: all stages took $SECONDS s"
fi
