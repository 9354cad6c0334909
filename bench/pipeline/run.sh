#!/usr/bin/env bash
# From a pasted link to a finished MP4 on loopback, against the same work
# done by hand: curl for both streams, then ffmpeg -c copy. For each size
# (MiB of video; default 512 and 900), rounds alternate between the two;
# the median and the worst ratio are reported, and the program's time from
# the last byte received (the task leaves its download steps) to "已完成".
#   bench/pipeline/run.sh [rounds, default 5] [sizes…]
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
rounds=${1:-5}
shift || true
sizes=("${@:-512}")
[ $# -eq 0 ] && sizes=(512 900)
bash scripts/install-deps.sh test >/dev/null
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVD_BUILD_TESTS=ON >/dev/null
ninja -C build-release -j2 vidarium vidarium-gui fakesvc mux_bench_make_pair mux_bench_merge >/dev/null

work=${TMPDIR:-/tmp}/vd_pipeline_bench
mkdir -p "$work"
cleanup() { kill "${fake:-}" "${app:-}" 2>/dev/null || true; }
trap cleanup EXIT

# Polls the program's task list every 5 ms: prints the seconds from the
# paste to "done", and from the end of the last download step to "done".
cat > "$work/watch.py" <<'PY'
import json, sys, time, urllib.request
api, t0 = sys.argv[1], float(sys.argv[2])
def get(path):
    with urllib.request.urlopen(api + path) as r:
        return json.load(r)
parsed = get("/api/parse?url=BV1QdNneVETC")["data"]
p = parsed["parts"][0]
body = json.dumps({"kind": parsed["kind"], "bvid": parsed["bvid"], "aid": p["aid"], "cid": p["cid"], "qn": 80,
                   "title": p["label"] + " " + sys.argv[3], "subDir": parsed["collection"]}).encode()
req = urllib.request.Request(api + "/api/download", data=body, headers={"Content-Type": "application/json"})
with urllib.request.urlopen(req) as r:
    tid = json.load(r)["data"]["id"]
downloaded = None
while True:
    t = [x for x in get("/api/tasks")["data"] if x["id"] == tid][0]
    now = time.time()
    if t["state"] == "error":
        sys.exit("task failed: " + t["err"])
    if downloaded is None and (t["stage"] not in ("排队中", "下载视频流", "下载音频流") or t["state"] == "done"):
        downloaded = now
    if t["state"] == "done":
        print("%.3f %.3f" % (now - t0, now - downloaded))
        break
    time.sleep(0.005)
PY

byhand() {  # the same streams with curl, then ffmpeg -c copy
    local t0 t1
    t0=$(date +%s.%N)
    curl -s -o "$work/v.m4s" "http://127.0.0.1:$fport/media/video-avc/80.m4s"
    curl -s -o "$work/a.m4s" "http://127.0.0.1:$fport/media/audio/30280.m4s"
    ffmpeg -v error -y -i "$work/v.m4s" -i "$work/a.m4s" -c copy -map 0:v -map 1:a "$work/byhand.mp4"
    t1=$(date +%s.%N)
    echo "$t1 $t0" | awk '{printf "%.3f\n", $1 - $2}'
    rm -f "$work/v.m4s" "$work/a.m4s" "$work/byhand.mp4"
}

median() { sort -n | awk '{a[NR]=$1} END{print a[int((NR+1)/2)]}'; }
for mib in "${sizes[@]}"; do
    # The large pair comes from the merge benchmark's generator.
    if [ ! -s "$work/big_v.m4s" ] || [ "$(cat "$work/big.mib" 2>/dev/null)" != "$mib" ]; then
        # Only its inputs are wanted here: its own verdicts are its report's.
        bash bench/mux/run.sh "$root/build-release" "$work/mux" "$mib" >/dev/null || true
        mv "$work/mux/big_avc-aac_v.m4s" "$work/big_v.m4s"
        mv "$work/mux/big_avc-aac_a.m4s" "$work/big_a.m4s"
        echo "$mib" >"$work/big.mib"
    fi
    build-release/fakesvc --video "$work/big_v.m4s" --audio "$work/big_a.m4s" >"$work/fake.out" &
    fake=$!
    for _ in $(seq 200); do grep -q PORT "$work/fake.out" 2>/dev/null && break; sleep 0.05; done
    fport=$(awk '/PORT/{print $2}' "$work/fake.out")
    rm -rf "$work/cfg" "$work/out"
    HOME="$work/home" build-release/vidarium -no-open -config-dir "$work/cfg" \
        --service-base="http://127.0.0.1:$fport" >"$work/app.out" 2>&1 &
    app=$!
    for _ in $(seq 200); do grep -q '已启动' "$work/app.out" 2>/dev/null && break; sleep 0.05; done
    aport=$(grep -o '127.0.0.1:[0-9]*' "$work/app.out" | head -1 | cut -d: -f2)
    api="http://127.0.0.1:$aport"
    curl -s -X POST -d "{\"rootDir\":\"$work/out\"}" "$api/api/config" >/dev/null

    : >"$work/ratio.t"; : >"$work/ours.t"; : >"$work/hand.t"; : >"$work/tail.t"
    for i in $(seq "$rounds"); do
        # Whatever the last round left to the disk is flushed first, so
        # that each side starts from the same state.
        sync
        read -r whole tail < <(python3 "$work/watch.py" "$api" "$(date +%s.%N)" "$i")
        sync
        hand=$(byhand)
        echo "$whole" >>"$work/ours.t"
        echo "$hand" >>"$work/hand.t"
        echo "$tail $mib" | awk '{printf "%.3f\n", $1 / ($2 / 1024)}' >>"$work/tail.t"
        echo "$whole $hand" | awk '{printf "%.3f\n", $1 / $2}' >>"$work/ratio.t"
        rm -rf "$work/out"/*
    done
    kill "$app" "$fake" 2>/dev/null || true
    wait "$app" "$fake" 2>/dev/null || true
    printf "video %d MiB, %d rounds\n" "$mib" "$rounds"
    printf "  %-36s %8s s\n" "vidarium (link → 已完成), median" "$(median <"$work/ours.t")"
    printf "  %-36s %8s s\n" "curl ×2 + ffmpeg -c copy, median" "$(median <"$work/hand.t")"
    printf "  %-36s %8s   (worst %s)\n" "ratio, median" "$(median <"$work/ratio.t")" "$(sort -n "$work/ratio.t" | tail -1)"
    printf "  %-36s %8s s per GiB (worst %s)\n" "last byte → 已完成, median" "$(median <"$work/tail.t")" \
        "$(sort -n "$work/tail.t" | tail -1)"
done
