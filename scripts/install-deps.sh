#!/usr/bin/env bash
# Installs the Debian packages Vidarium needs, only those missing. Groups:
#   build     build and run the program
#   test      and what the test suite drives (keyring, browser, media tools
#             with flac to verify the FLAC files the merge writes, fuzzing
#             runtime, the HTTP and SOCKS5 proxies of the proxy tests,
#             Node.js for the browser tests)
#   windows   the MinGW-w64 cross toolchain, wine and the icon tools
#
#   scripts/install-deps.sh GROUP…        (default: build)
set -euo pipefail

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
  xvfb xauth ffmpeg flac chromium fonts-noto-color-emoji curl
  at-spi2-core libatspi2.0-dev
  # The proxy tests start their own tinyproxy and danted, unprivileged and
  # on ports of their own; the system services these packages bring along
  # play no part.
  tinyproxy dante-server
)
windows_pkgs=(
  g++-mingw-w64-x86-64-posix wine wine64 libz-mingw-w64-dev zip unzip curl librsvg2-bin icoutils dpkg-dev
  cmake ninja-build nlohmann-json3-dev libexpected-dev googletest
  # The window tests' X display.
  xvfb
)

pkgs=()
for group in "${@:-build}"; do
  case $group in
    build) pkgs+=("${build_pkgs[@]}") ;;
    test)
      pkgs+=("${build_pkgs[@]}" "${test_pkgs[@]}")
      # The browser tests need Node.js; a machine that already has one (from
      # any source) keeps it, since Debian's nodejs conflicts with other builds.
      command -v node >/dev/null && command -v npm >/dev/null || pkgs+=(nodejs npm)
      ;;
    windows) pkgs+=("${windows_pkgs[@]}") ;;
    *) echo "install-deps: unknown group $group" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo=sudo
  echo "installing: ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq >&2
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
fi
