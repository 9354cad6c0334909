#!/usr/bin/env bash
# The Windows program, cross-built on this Debian machine and tested under
# wine. Installs what is missing first (scripts/windows-deps.sh).
#
#   scripts/windows.sh build   build-windows/vidarium.exe and the zip for users
#   scripts/windows.sh test    the Windows test suites under wine, then the
#                              program under wine against the fake service,
#                              compared with the Linux build (build/)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
what=${1:-build}
jobs=${VD_JOBS:-2}
out=$root/build-windows
wineprefix=$out/wineprefix

stage() {  # stage NAME: prints how long the previous stage took
    local now=$SECONDS
    [ -n "${stage_name:-}" ] && echo "windows: $stage_name took $((now - stage_start)) s"
    stage_name=$1
    stage_start=$now
}

stage "dependencies"
prefix=$(bash scripts/windows-deps.sh | tail -n1)

stage "build"
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root}
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
# Tests run through wine; its prefix lives in the build folder, and
# WINEDLLOVERRIDES keeps wine from asking to install Mono and Gecko.
emulator="env;WINEDEBUG=-all;WINEPREFIX=$wineprefix;WINEDLLOVERRIDES=mscoree,mshtml=;wine"
cmake -S "$root" -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVD_WERROR=ON \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" -DVD_WINDOWS_PREFIX="$prefix" \
    -DCMAKE_CROSSCOMPILING_EMULATOR="$emulator" "${launcher[@]}" >/dev/null

version=$(sed -n 's/^project(vidarium VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
package() {
    local dir=$out/package
    rm -rf "$dir" "$out"/vidarium-*-windows-x64.zip
    mkdir -p "$dir"
    x86_64-w64-mingw32-strip -o "$dir/vidarium.exe" "$out/vidarium.exe"
    # Microsoft's loader of the WebView2 runtime, as it comes (it is signed),
    # beside the program that opens it, with the licence it is given under.
    cp "$prefix/webview2/x64/WebView2Loader.dll" "$dir/"
    sed 's/$/\r/' "$prefix/webview2/LICENSE.txt" >"$dir/WebView2Loader-LICENSE.txt"
    # Notepad on older Windows wants CRLF; the byte-order mark makes it read UTF-8.
    { printf '\xef\xbb\xbf'; sed 's/$/\r/' resources/windows-readme.txt; } >"$dir/README.txt"
    (cd "$dir" && zip -q -X "$out/vidarium-$version-windows-x64.zip" vidarium.exe WebView2Loader.dll \
        WebView2Loader-LICENSE.txt README.txt)
    echo "windows: $out/vidarium.exe, $out/vidarium-$version-windows-x64.zip"
}

# Only DLLs that ship with every Windows may be imported.
check_imports() {
    local allowed='^(kernel32|user32|gdi32|advapi32|shell32|ole32|oleaut32|ws2_32|crypt32|secur32|bcrypt|uuid|msvcrt|shlwapi|comctl32|normaliz|iphlpapi|wldap32|api-ms-win-[a-z0-9-]+)\.dll$'
    local bad
    bad=$(x86_64-w64-mingw32-objdump -p "$out/vidarium.exe" | sed -n 's/^\s*DLL Name: //p' | tr 'A-Z' 'a-z' |
        grep -Ev "$allowed" || true)
    if [ -n "$bad" ]; then
        echo "windows: vidarium.exe imports DLLs that Windows does not ship: $bad" >&2
        exit 1
    fi
}

case $what in
build)
    ninja -C "$out" -j "$jobs" vidarium
    check_imports
    package
    stage ""
    ;;
test)
    ninja -C "$out" -j "$jobs"
    check_imports
    stage "wine start"
    # The window tests make real windows, which wine draws only on an X
    # display: a private Xvfb, never the user's screen, whose window manager
    # would move and size them. Wine takes it when its desktop starts, with
    # the first program of the server below.
    xvfb_pid=""
    finish() {
        WINEPREFIX=$wineprefix wineserver -k 2>/dev/null || true
        [ -z "$xvfb_pid" ] || kill "$xvfb_pid" 2>/dev/null || true
    }
    trap finish EXIT
    for n in $(seq $((100 + $$ % 100)) 299); do
        [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ] && continue
        Xvfb ":$n" -screen 0 1600x1000x24 -nolisten tcp >/dev/null 2>&1 &
        xvfb_pid=$!
        for _ in $(seq 100); do
            [ -e "/tmp/.X11-unix/X$n" ] && break
            kill -0 "$xvfb_pid" 2>/dev/null || break
            sleep 0.1
        done
        if [ -e "/tmp/.X11-unix/X$n" ]; then
            export DISPLAY=:$n
            break
        fi
        xvfb_pid=""
    done
    if [ -z "$xvfb_pid" ]; then
        echo "windows: no X display for the window tests (Xvfb did not start)" >&2
        exit 1
    fi
    export WINEDEBUG=-all WINEPREFIX=$wineprefix WINEDLLOVERRIDES=mscoree,mshtml=
    [ -d "$wineprefix" ] || wineboot --init >/dev/null 2>&1
    # One persistent wine server for the whole run, warmed up once: without
    # it every test pays for wine's start and its services hold ctest's pipe.
    # A server still up from wineboot or an earlier run of this prefix (the
    # build folder's own) is ended first, or -p would refuse to start.
    wineserver -k 2>/dev/null || true
    wineserver -w 2>/dev/null || true
    wineserver -p
    # A program that crashes ends with its status, not in wine's crash
    # dialog, which nobody would close.
    wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f >/dev/null 2>&1
    stage "Windows tests under wine"
    ctest --test-dir "$out" --output-on-failure -j "$jobs"
    stage "the program under wine"
    # The Linux build supplies the fake service and the reference output.
    linux=${VD_LINUX_BUILD:-$root/build}
    cmake -S "$root" -B "$linux" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVD_WERROR=ON "${launcher[@]}" \
        -DVD_WINDOWS_EXE="$out/vidarium.exe" -DVD_WINE_PREFIX="$wineprefix" >/dev/null
    ninja -C "$linux" -j "$jobs" wine_process_tests fakesvc vidarium
    ctest --test-dir "$linux" --output-on-failure -R '^WineProcess\.'
    stage ""
    ;;
*)
    echo "usage: scripts/windows.sh build|test" >&2
    exit 2
    ;;
esac
