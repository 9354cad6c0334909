#!/usr/bin/env bash
# Our download engine against `curl -o` on the same file from the same
# loopback server, alternating runs; prints medians of wall time, CPU time
# (user + system) and peak resident memory.
#   bench/download/run.sh [size in MiB, default 1024] [runs, default 5]
set -euo pipefail
cd "$(dirname "$0")/../.."
size=${1:-1024}
runs=${2:-5}
bash scripts/install-deps.sh build
command -v curl >/dev/null && [ -x /usr/bin/time ] || apt-get install -y -qq curl time >/dev/null
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVD_BUILD_TESTS=OFF >/dev/null
ninja -C build-release -j2 download_bench_serve download_bench_fetch >/dev/null

work=$(mktemp -d)
trap 'kill $server 2>/dev/null; rm -rf "$work"' EXIT
head -c $((size * 1048576)) /dev/urandom > "$work/src.bin"
build-release/bench/download/download_bench_serve "$work/src.bin" "$work/port" &
server=$!
for _ in $(seq 50); do [ -s "$work/port" ] && break; sleep 0.1; done
url="http://127.0.0.1:$(cat "$work/port")/src.bin"
want=$(sha256sum < "$work/src.bin" | cut -d' ' -f1)

measure() {  # measure NAME CMD… → appends "wall cpu rssKiB" to $work/NAME
    local name=$1
    shift
    rm -f "$work/out.bin"
    /usr/bin/time -f "%e %U %S %M" -o "$work/t" "$@"
    awk '{printf "%s %.2f %s\n", $1, $2 + $3, $4}' "$work/t" >> "$work/$name"
    [ "$(sha256sum < "$work/out.bin" | cut -d' ' -f1)" = "$want" ] || { echo "$name: wrong bytes" >&2; exit 1; }
}

for _ in $(seq "$runs"); do
    measure curl curl -s -o "$work/out.bin" "$url"
    measure vidarium build-release/bench/download/download_bench_fetch "$url" "$work/out.bin"
done

median() { sort -n | awk '{a[NR]=$1} END{print a[int((NR+1)/2)]}'; }
printf "%-10s %10s %10s %12s   (%d MiB, median of %d)\n" tool wall_s cpu_s peak_rss_MiB "$size" "$runs"
for t in curl vidarium; do
    w=$(cut -d' ' -f1 "$work/$t" | median)
    c=$(cut -d' ' -f2 "$work/$t" | median)
    m=$(cut -d' ' -f3 "$work/$t" | median)
    printf "%-10s %10s %10s %12.1f\n" "$t" "$w" "$c" "$(awk -v m="$m" 'BEGIN{print m/1024}')"
done
