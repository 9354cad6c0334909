#!/usr/bin/env bash
# Runs the browser tests against a build:  tests/e2e/run.sh <build dir>
# Installs what is missing first (Debian's chromium, CJK and emoji fonts so
# the screenshots show text rather than boxes, playwright-core and axe-core
# from npm), then
# runs Node's test runner with a session bus and a fresh unlocked keyring, so
# "remember login" stores its key in a real Secret Service.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?usage: tests/e2e/run.sh <build dir>}" && pwd)

need=()
[ -x /usr/bin/chromium ] || need+=(chromium)
fc-list :lang=zh 2>/dev/null | grep -q . || need+=(fonts-noto-cjk)
dpkg-query -W -f='${Status}' fonts-noto-color-emoji 2>/dev/null | grep -q 'install ok installed' || need+=(fonts-noto-color-emoji)
command -v node >/dev/null && command -v npm >/dev/null || need+=(nodejs npm)
if [ ${#need[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo=sudo
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${need[@]}"
fi

cd "$here"
# Every package the tests require, so that a tree installed before one was
# added gets it too.
for p in playwright-core axe-core; do
  if [ ! -d "node_modules/$p" ]; then
    if [ -f package-lock.json ]; then npm ci --no-audit --no-fund; else npm install --no-audit --no-fund; fi
    break
  fi
done

export VD_BINARY="$build/vidarium"
for f in "$build/tests/fakesvc/fakesvc" "$build/fakesvc"; do
  if [ -x "$f" ]; then
    export VD_FAKESVC="$f"
    break
  fi
done
[ -x "$VD_BINARY" ] || { echo "no vidarium in $build" >&2; exit 1; }
# Without the fake service most flows could not run: that is a failed run,
# not a shorter one.
[ -n "${VD_FAKESVC:-}" ] || { echo "no fakesvc in $build: build it first (ninja -C $build fakesvc)" >&2; exit 1; }

# One test file at a time: each starts its own program and browser, and the
# machine is small.
run_tests() { node --test --test-concurrency=1 "$here"/*.test.js; }

if command -v dbus-run-session >/dev/null && command -v gnome-keyring-daemon >/dev/null; then
  home=$(mktemp -d)
  trap 'rm -rf "$home"' EXIT
  mkdir -p "$home/data" "$home/runtime"
  chmod 700 "$home/runtime"
  export -f run_tests
  export here
  env -u DISPLAY -u WAYLAND_DISPLAY \
    XDG_DATA_HOME="$home/data" XDG_RUNTIME_DIR="$home/runtime" VD_TEST_KEYRING=1 \
    dbus-run-session -- bash -c '
      echo -n vidarium-test | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1
      run_tests
    '
else
  run_tests
fi
