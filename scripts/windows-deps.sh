#!/usr/bin/env bash
# Installs the Windows cross toolchain and builds the libraries that Debian
# does not package for MinGW-w64 (fmt, utf8proc, libqrencode, googletest,
# libcurl with Schannel) from Debian's own source packages, into a prefix kept
# outside the build folder. The prefix is named after a hash of this recipe,
# the toolchain file and the compiler version, so a second run only checks and
# prints its path (the last line of output). Header-only libraries are copied
# from the Debian packages that carry them. The WebView2 SDK (its header and
# the loader DLL shipped beside vidarium.exe) comes from its NuGet package,
# one pinned version checked against its SHA-512, into webview2/ of the
# prefix; nothing of it is committed.
#
#   scripts/windows-deps.sh        prints the prefix, building it when missing
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

# The toolchain, wine to run the tests, the icon tools, and the packages
# whose headers or sources are taken as they are.
bash scripts/install-deps.sh windows

toolchain=$root/cmake/mingw-w64.cmake
recipe=$( (cat "$root/scripts/windows-deps.sh" "$toolchain"; dpkg-query -W g++-mingw-w64-x86-64-posix googletest) | sha256sum | cut -c1-16)
cache=${VD_WINDOWS_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/vidarium-windows-deps}
prefix=$cache/$recipe
if [ -f "$prefix/.complete" ]; then
    echo "$prefix"
    exit 0
fi

# A half-built prefix from an interrupted run is started over. The prefix is
# filled in place: the installed CMake and pkg-config files name it.
rm -rf "$prefix" "$prefix.work"
work=$prefix.work
mkdir -p "$prefix/include" "$work/src" "$work/build"
log=$work/build.log
echo "building the Windows libraries into $prefix (log: $log)" >&2
trap 'echo "windows-deps: failed; the end of $log:" >&2; tail -n 40 "$log" >&2' ERR

# A private APT configuration with source entries for the same Debian
# archives the system uses; the system's own lists stay as they are.
apt=$work/apt
mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial" "$apt/sources.list.d"
for f in /etc/apt/sources.list.d/*.sources; do
    [ -e "$f" ] || continue
    awk 'BEGIN { RS = "" }
         /bookworm/ && /(^|\n)Types:[^\n]*deb/ {
             n = split($0, line, "\n")
             for (i = 1; i <= n; i++) print (line[i] ~ /^Types:/ ? "Types: deb-src" : line[i])
             print ""
         }' "$f"
done >"$apt/sources.list.d/debian-src.sources"
# One-line entries ("deb URI bookworm main") become deb-src lines of their own.
grep -hE '^deb\s.*\bbookworm\b' /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
    sed 's/^deb\s/deb-src /' >"$apt/sources.list" || true
cat >"$apt/apt.conf" <<EOF
Dir::Etc::sourcelist "$apt/sources.list";
Dir::Etc::sourceparts "$apt/sources.list.d";
Dir::State::lists "$apt/lists";
Dir::Cache "$apt/cache";
APT::Sandbox::User "root";
EOF

# The WebView2 SDK. Debian has no package of it, and there is nothing to
# build: the loader is Microsoft's own binary, which finds the Evergreen
# runtime on the user's machine. Fetched first, so that a package that is
# not the pinned one stops the run before any library is built.
webview2_version=1.0.3650.58
webview2_sha512=583693b9a93bf7c22df2963c63ed831baf2a5992b0a39bb5531f240ef6838947b19ac0e17ea59dc352d1f3b62412a74f6bfd78484cb0559456ce0b4da0a2aaab
nuget=${VD_NUGET_SOURCE:-https://api.nuget.org/v3-flatcontainer}
nupkg=$work/microsoft.web.webview2.$webview2_version.nupkg
curl -fsSL --retry 3 -o "$nupkg" \
    "$nuget/microsoft.web.webview2/$webview2_version/microsoft.web.webview2.$webview2_version.nupkg" >>"$log" 2>&1
if ! echo "$webview2_sha512  $nupkg" | sha512sum -c --quiet >>"$log" 2>&1; then
    echo "windows-deps: Microsoft.Web.WebView2 $webview2_version does not have the pinned SHA-512" >&2
    exit 1
fi
# Only the header, the 64-bit loader and the licence that must travel with
# the loader; the interface header for the environment options is not used.
mkdir -p "$prefix/webview2/include" "$prefix/webview2/x64"
unzip -q -j -o "$nupkg" build/native/include/WebView2.h -d "$prefix/webview2/include"
unzip -q -j -o "$nupkg" build/native/x64/WebView2Loader.dll -d "$prefix/webview2/x64"
unzip -q -j -o "$nupkg" LICENSE.txt -d "$prefix/webview2"
echo "$webview2_version" >"$prefix/webview2/VERSION"
echo "  WebView2 SDK $webview2_version" >&2

export APT_CONFIG=$apt/apt.conf
apt-get update -qq >>"$log" 2>&1
# A package whose Debian part cannot be had from the archive (it happens to
# small ones) is taken from its upstream tarball alone: none of the patches of
# these packages is needed for a static Windows build.
for p in fmtlib utf8proc qrencode cpp-httplib curl; do
    (cd "$work/src" && apt-get source -qq "$p" >>"$log" 2>&1) && continue
    orig=$(find "$work/src" -maxdepth 1 -name "${p}_*.orig.tar.*" | head -n1)
    [ -n "$orig" ] || { echo "no source of $p" >&2; exit 1; }
    echo "$p: using $(basename "$orig") without the Debian patches" | tee -a "$log" >&2
    tar -xf "$orig" -C "$work/src"
done

# The one folder of a source package, whatever its version.
srcdir() {
    local found
    found=$(find "$work/src" -mindepth 1 -maxdepth 1 -type d -name "$1-*" | head -n1)
    [ -n "$found" ] || { echo "source of $1 not found" >&2; exit 1; }
    echo "$found"
}

build_cmake() {  # build_cmake NAME SOURCE [cmake args…]
    local name=$1 src=$2
    shift 2
    local t0=$SECONDS
    cmake -S "$src" -B "$work/build/$name" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
        -DVD_WINDOWS_PREFIX="$prefix" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
        -DBUILD_SHARED_LIBS=OFF "$@" >>"$log" 2>&1
    ninja -C "$work/build/$name" -j "${VD_JOBS:-2}" install >>"$log" 2>&1
    echo "  $name: $((SECONDS - t0)) s" >&2
}

build_cmake fmt "$(srcdir fmtlib)" -DFMT_TEST=OFF -DFMT_DOC=OFF
build_cmake utf8proc "$(srcdir utf8proc)" -DUTF8PROC_ENABLE_TESTING=OFF
build_cmake qrencode "$(srcdir qrencode)" -DWITH_TOOLS=NO -DWITH_TESTS=NO
build_cmake googletest /usr/src/googletest -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON
# HTTP and HTTPS only, TLS by Schannel with the system's certificate store
# (no bundle file to ship), zlib for compressed answers, nothing else.
build_cmake curl "$(srcdir curl)" -DHTTP_ONLY=ON -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF \
    -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none -DCURL_ZLIB=ON -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBPSL=OFF \
    -DUSE_LIBIDN2=OFF -DUSE_NGHTTP2=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DENABLE_MANUAL=OFF \
    -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON

# cpp-httplib as its full single header (the Debian -dev package carries
# only declarations); nlohmann-json and tl::expected as Debian installs them.
cp "$(srcdir cpp-httplib)/httplib.h" "$prefix/include/"
cp -r /usr/include/nlohmann "$prefix/include/"
mkdir -p "$prefix/include/tl" "$prefix/share/cmake"
cp /usr/include/tl/expected.hpp "$prefix/include/tl/"
cp -r /usr/share/cmake/nlohmann_json "$prefix/share/cmake/"

rm -rf "$work"
touch "$prefix/.complete"
echo "$prefix"
