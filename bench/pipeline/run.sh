#!/usr/bin/env bash
# From a pasted link to a finished MP4 for an item of about 600 MiB on
# loopback, against the same work done by hand: curl for both streams, then
# ffmpeg -c copy, and that again with the file synced to the disk as the
# program does. One run each, alternating, median of three.
#   bench/pipeline/run.sh [video MiB, default 576]
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
mib=${1:-576}
runs=3
bash scripts/install-deps.sh test >/dev/null
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVD_BUILD_TESTS=ON >/dev/null
ninja -C build-release -j2 vidarium vidarium-gui fakesvc mux_bench_make_pair mux_bench_merge >/dev/null

work=${TMPDIR:-/tmp}/vd_pipeline_bench
mkdir -p "$work"
# The large pair comes from the merge benchmark's generator.
if [ ! -s "$work/big_v.m4s" ] || [ "$(cat "$work/big.mib" 2>/dev/null)" != "$mib" ]; then
    bash bench/mux/run.sh "$root/build-release" "$work/mux" "$mib" >/dev/null
    mv "$work/mux/big_v.m4s" "$work/big_v.m4s"
    mv "$work/mux/big_a.m4s" "$work/big_a.m4s"
    echo "$mib" > "$work/big.mib"
fi

cleanup() { kill "${fake:-}" "${app:-}" 2>/dev/null || true; }
trap cleanup EXIT
build-release/fakesvc --video "$work/big_v.m4s" --audio "$work/big_a.m4s" > "$work/fake.out" &
fake=$!
for _ in $(seq 100); do grep -q PORT "$work/fake.out" 2>/dev/null && break; sleep 0.05; done
fport=$(awk '/PORT/{print $2}' "$work/fake.out")
rm -rf "$work/cfg" "$work/out"
HOME="$work/home" build-release/vidarium -no-open -config-dir "$work/cfg" --service-base="http://127.0.0.1:$fport" > "$work/app.out" 2>&1 &
app=$!
for _ in $(seq 100); do grep -q '已启动' "$work/app.out" 2>/dev/null && break; sleep 0.05; done
aport=$(grep -o '127.0.0.1:[0-9]*' "$work/app.out" | head -1 | cut -d: -f2)
api="http://127.0.0.1:$aport"
curl -s -X POST -d "{\"rootDir\":\"$work/out\"}" "$api/api/config" >/dev/null

ours() {  # parse, queue the first part at 1080P, wait for "done"
    local t0 t1 parsed body id state
    t0=$(date +%s.%N)
    parsed=$(curl -s "$api/api/parse?url=BV1QdNneVETC")
    body=$(python3 -c 'import json,sys; d=json.loads(sys.argv[1])["data"]; p=d["parts"][0]
print(json.dumps({"kind":d["kind"],"bvid":d["bvid"],"aid":p["aid"],"cid":p["cid"],"qn":80,"title":p["label"]+" "+sys.argv[2],"subDir":d["collection"]}))' "$parsed" "$1")
    id=$(curl -s -X POST -d "$body" "$api/api/download" | python3 -c 'import json,sys; print(json.load(sys.stdin)["data"]["id"])')
    while :; do
        state=$(curl -s "$api/api/tasks" | python3 -c 'import json,sys; print([t["state"] for t in json.load(sys.stdin)["data"] if t["id"]==sys.argv[1]][0])' "$id")
        [ "$state" = done ] && break
        [ "$state" = error ] && { echo "task failed" >&2; exit 1; }
        sleep 0.05
    done
    t1=$(date +%s.%N)
    echo "$t1 - $t0" | awk '{printf "%.2f\n", $1 - $3}' FS=' '
}

byhand() {  # the same streams with curl, then ffmpeg -c copy [then sync the file]
    local t0 t1 v a
    t0=$(date +%s.%N)
    v="http://127.0.0.1:$fport/media/video-avc/80.m4s"
    a="http://127.0.0.1:$fport/media/audio/30280.m4s"
    curl -s -o "$work/v.m4s" "$v"
    curl -s -o "$work/a.m4s" "$a"
    ffmpeg -v error -y -i "$work/v.m4s" -i "$work/a.m4s" -c copy -map 0:v -map 1:a "$work/byhand.mp4"
    # The program puts the finished file on the disk before naming it (a
    # crash must not leave a named but empty MP4); this is the same promise.
    [ "${1:-}" = sync ] && sync "$work/byhand.mp4"
    t1=$(date +%s.%N)
    echo "$t1 $t0" | awk '{printf "%.2f\n", $1 - $2}'
    rm -f "$work/v.m4s" "$work/a.m4s" "$work/byhand.mp4"
}

: > "$work/ours.t"; : > "$work/hand.t"; : > "$work/handsync.t"
for i in $(seq "$runs"); do
    ours "$i" >> "$work/ours.t"
    byhand >> "$work/hand.t"
    byhand sync >> "$work/handsync.t"
    rm -rf "$work/out"/*
done
median() { sort -n "$1" | awk '{a[NR]=$1} END{print a[int((NR+1)/2)]}'; }
printf "%-28s %8s s\n" "vidarium (link → mp4)" "$(median "$work/ours.t")"
printf "%-28s %8s s\n" "curl ×2 + ffmpeg -c copy" "$(median "$work/hand.t")"
printf "%-28s %8s s\n" "the same, then sync the mp4" "$(median "$work/handsync.t")"
printf "(video %d MiB, median of %d)\n" "$mib" "$runs"
