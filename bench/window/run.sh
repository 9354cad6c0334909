#!/usr/bin/env bash
# Memory of the program's window: the proportional set size (PSS, from
# /proc/<pid>/smaps_rollup) summed over the program and every process it
# started (WebKit's web and network processes), with the window open on the
# new-download view under Xvfb; beside it the engine's floor, the same window
# module with the same settings showing about:blank in a program that is
# nothing else. Each runs inside a session bus of its own, as on a desktop.
# Further programs given after the settle time (each with its
# libvidarium-gui.so beside it, for example a copy of an older build) are
# measured in the same run.
#   bench/window/run.sh [build dir, default build-release] [settle seconds, default 15] [other vidarium …]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build-release}
settle=${2:-15}
shift 2 || shift $#
if [ "$build" = build-release ]; then
    bash scripts/install-deps.sh build
    cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVD_BUILD_TESTS=OFF >/dev/null
    ninja -C build-release -j2 vidarium vidarium-gui window_bench_bare >/dev/null
else
    ninja -C "$build" -j1 vidarium vidarium-gui window_bench_bare >/dev/null
fi
command -v Xvfb >/dev/null || { echo "Xvfb is needed (apt-get install xvfb)" >&2; exit 1; }
build=$(cd "$build" && pwd)

work=$(mktemp -d)
xpid=
cleanup() {
    [ -n "$xpid" ] && kill "$xpid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

display=
for n in $(seq 150 199); do
    [ -e /tmp/.X11-unix/X$n ] && continue
    Xvfb ":$n" -screen 0 1600x1000x24 -nolisten tcp >/dev/null 2>&1 &
    xpid=$!
    for _ in $(seq 100); do
        [ -e /tmp/.X11-unix/X$n ] && break
        sleep 0.05
    done
    [ -e /tmp/.X11-unix/X$n ] && { display=":$n"; break; }
    kill "$xpid" 2>/dev/null || true
    xpid=
done
[ -n "$display" ] || { echo "no Xvfb display" >&2; exit 1; }

# The process and all its descendants, one pid a line.
tree() {
    echo "$1"
    local c
    for c in $(ps -o pid= --ppid "$1" 2>/dev/null); do tree "$c"; done
}
# The first process of the tree under $1 (only its children when $3 is 1)
# whose name is $2, or is not the name after "!".
named() {
    local p comm list
    if [ "${3:-}" = 1 ]; then list=$(ps -o pid= --ppid "$1" 2>/dev/null || true); else list=$(tree "$1"); fi
    for p in $list; do
        comm=$(cat /proc/"$p"/comm 2>/dev/null || true)
        case $2 in
        !*) [ -n "$comm" ] && [ "$comm" != "${2#!}" ] && { echo "$p"; return 0; } ;;
        *) [ "$comm" = "$2" ] && { echo "$p"; return 0; } ;;
        esac
    done
    return 0
}
pss() { awk '/^Pss:/ { print $2 }' "/proc/$1/smaps_rollup" 2>/dev/null || echo 0; }

# Runs "$@" in a fresh home and session bus, waits until WebKit's web
# process is up and `settle` seconds more, then prints the PSS of each
# process of the tree and their sum (KiB).
measure() {
    local label=$1
    shift
    local home="$work/$label"
    mkdir -p "$home"
    HOME=$home XDG_CONFIG_HOME=$home/.config XDG_CACHE_HOME=$home/.cache XDG_DATA_HOME=$home/.local/share \
        DISPLAY=$display setsid dbus-run-session -- "$@" >"$home/out" 2>&1 &
    local root=$!
    # The program is the child of dbus-run-session that is not the bus; what
    # the bus starts (the accessibility bus and registry) is the desktop's.
    local prog= top=
    for _ in $(seq 400); do
        [ -n "$prog" ] || prog=$(named "$root" '!dbus-daemon' 1)
        [ -n "$prog" ] && top=$(named "$prog" WebKitWebProces)
        [ -n "$top" ] && break
        sleep 0.05
    done
    [ -n "$top" ] || { echo "$label: no web process started" >&2; cat "$home/out" >&2; exit 1; }
    sleep "$settle"
    local total=0 line=""
    for p in $(tree "$prog"); do
        local comm k
        comm=$(cat /proc/"$p"/comm 2>/dev/null || true)
        k=$(pss "$p")
        total=$((total + k))
        line+=$(awk -v c="$comm" -v k="$k" 'BEGIN { printf " %s %.1f", c, k / 1024 }')
    done
    # Pages of a library mapped by processes outside the tree count only in
    # part: PSS divides them. Other WebKit programs on the machine make the
    # figure lower than it is alone.
    local mine others
    mine=" $(tree "$prog" | tr '\n' ' ')"
    others=$( (grep -l libwebkit2gtk /proc/[0-9]*/maps 2>/dev/null || true) | while read -r m; do
        m=${m#/proc/}
        m=${m%/maps}
        case $mine in *" $m "*) ;; *) echo "$m" ;; esac
    done | wc -l || true)
    [ "$others" -gt 0 ] && line+=" ; $others other WebKit processes on the machine"
    awk -v l="$label" -v t="$total" -v d="${line# }" 'BEGIN { printf "%-26s %7.1f MiB  (%s)\n", l, t / 1024, d }'
    kill -- -"$root" 2>/dev/null || true
    wait "$root" 2>/dev/null || true
    echo "$total" >"$work/$label.total"
}

echo "sum of PSS, window open ${settle} s after the web process started (per process in MiB)"
n=0
for other in "$@"; do
    n=$((n + 1))
    measure "other $n (new download)" "$other" -config-dir "$work/cfg-$n" -port 0
done
measure "vidarium (new download)" "$build/vidarium" -config-dir "$work/cfg" -port 0
measure "floor (about:blank)" "$build/bench/window/window_bench_bare" "$build/libvidarium-gui.so"
program=$(cat "$work/vidarium (new download).total")
floor=$(cat "$work/floor (about:blank).total")
awk -v p="$program" -v f="$floor" 'BEGIN { printf "program / floor: %.2f\n", p / f }'
