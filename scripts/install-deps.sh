#!/usr/bin/env bash
# Installs the Debian packages Vidarium needs. "build" is enough to build and
# run the program; "test" adds what the test suite drives (keyring, browser,
# media tools, fuzzing runtime). Safe to run again: only missing packages are
# fetched.
set -euo pipefail

what=${1:-build}

build_pkgs=(
  build-essential cmake pkg-config ninja-build
  libcurl4-openssl-dev libcpp-httplib-dev nlohmann-json3-dev
  libutf8proc-dev zlib1g-dev libfmt-dev libssl-dev libsecret-1-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libexpected-dev libqrencode-dev
  xdg-utils dbus-bin
  # The page is in Chinese: without a CJK face its window shows boxes.
  fonts-noto-cjk
)
test_pkgs=(
  googletest libgtest-dev libgmock-dev libzbar-dev clang-14 libclang-rt-14-dev libre2-dev
  gnome-keyring dbus libsecret-tools
  xvfb xauth ffmpeg chromium fonts-noto-color-emoji curl
  at-spi2-core libatspi2.0-dev
)

pkgs=("${build_pkgs[@]}")
if [ "$what" = test ]; then
  pkgs+=("${test_pkgs[@]}")
  # The browser tests need Node.js; a machine that already has one (from any
  # source) keeps it, since Debian's nodejs conflicts with other builds.
  command -v node >/dev/null && command -v npm >/dev/null || pkgs+=(nodejs npm)
fi

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo=sudo
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
