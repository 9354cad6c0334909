#!/usr/bin/env bash
# Runs the browser tests against a build:  tests/e2e/run.sh <build dir>
# Installs what is missing first (Debian's chromium, the CJK and emoji fonts
# the screenshots need, Node.js; playwright-core and axe-core from npm), then
# runs Node's test runner in the tests' own desktop session
# (scripts/keyring-session.sh), so "remember login" stores its key in a real
# Secret Service.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
scripts=$(cd "$here/../../scripts" && pwd)
build=$(cd "${1:?usage: tests/e2e/run.sh <build dir>}" && pwd)

bash "$scripts/install-deps.sh" test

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
export VD_FAKESVC="$build/fakesvc"
[ -x "$VD_BINARY" ] || { echo "no vidarium in $build" >&2; exit 1; }
# Without the fake service most flows could not run: that is a failed run,
# not a shorter one.
[ -x "$VD_FAKESVC" ] || { echo "no fakesvc in $build: build it first (ninja -C $build fakesvc)" >&2; exit 1; }

# One test file at a time: each starts its own program and browser, and the
# machine is small.
bash "$scripts/keyring-session.sh" node --test --test-concurrency=1 "$here"/*.test.js
