#!/usr/bin/env bash
# Lists at scale, against the fake service:
#   bench/lists/run.sh [build dir, default build]
# 1. A favourites folder of 1,000 entries read through /api/parse: the wall
#    time (the 300 ms pacing between its 50 pages) beside the program's own
#    CPU time and the growth of its resident memory over the read.
# 2. A queue of 5,000 entries, the first downloading (the fake's media
#    throttled to 16 KiB/s, so that its progress moves all along): the plain
#    /api/tasks beside the incremental ?since= poll (bytes and median time
#    of 20 polls, each from the revision of the one before, as the page
#    polls), and how often queue.json is rewritten meanwhile.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
ninja -C "$build" -j1 vidarium fakesvc >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/vd_lists_bench.XXXXXX")
cleanup() {
    kill "${fake:-}" "${app:-}" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

"$build/fakesvc" --port 0 >"$work/fake.out" &
fake=$!
for _ in $(seq 200); do grep -q PORT "$work/fake.out" 2>/dev/null && break; sleep 0.05; done
fport=$(awk '/PORT/{print $2}' "$work/fake.out")
HOME="$work/home" "$build/vidarium" -no-open -port 0 -config-dir "$work/cfg" \
    -service-base "http://127.0.0.1:$fport" >"$work/app.out" 2>&1 &
app=$!
for _ in $(seq 200); do grep -q '已启动' "$work/app.out" 2>/dev/null && break; sleep 0.05; done
api=$(grep -o 'http://127.0.0.1:[0-9]*' "$work/app.out" | head -1)

python3 - "$api" "$app" "http://127.0.0.1:$fport" "$work/cfg/queue.json" <<'PY'
import json, os, statistics, sys, time, urllib.parse, urllib.request
api, pid, fake, kept = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
tick = os.sysconf("SC_CLK_TCK")

def get(path):
    with urllib.request.urlopen(api + path, timeout=600) as r:
        return r.read()

def post(base, path, body):
    req = urllib.request.Request(base + path, data=json.dumps(body).encode(), headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=600) as r:
        return json.load(r)

def cpu():
    f = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(f[11]) + int(f[12])) / tick

def rss():
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) / 1024
    return 0.0

get("/api/status")
link = urllib.parse.quote("https://www.bilibili.com/medialist/detail/ml1000", safe="")
c0, m0, t0 = cpu(), rss(), time.time()
answer = json.loads(get("/api/parse?url=" + link + "&key=bench"))
t1, c1, m1 = time.time(), cpu(), rss()
items = answer["data"]["items"]
print(f"1,000-entry folder: {len(items)} entries in {t1 - t0:.2f} s wall (50 pages, >= 14.7 s of pacing), "
      f"program CPU {c1 - c0:.2f} s, RSS {m0:.1f} -> {m1:.1f} MiB (+{m1 - m0:.1f} MiB)")

# 5,000 entries; the first downloads slowly and the rest wait.
post(fake, "/__media", {"host": "*", "mode": "throttle", "rate": 16384})
batch = [{"kind": "video", "bvid": it["bvid"], "aid": it["aid"], "title": it["title"], "ordinal": i + 1}
         for i, it in enumerate(items)]
more = []
for i in range(4000):
    aid = 900030001 + i
    more.append({"kind": "video", "aid": aid, "title": f"列表视频 {aid - 900000000}", "ordinal": 1001 + i})
t0 = time.time()
r = post(api, "/api/download/batch", {"listKind": "space", "list": "五千", "count": 5000, "qn": 80, "items": batch + more})
print(f"batch of 5,000: {r['data']} in {(time.time() - t0) * 1000:.0f} ms")
time.sleep(1)

full_sizes, full_ms = [], []
for _ in range(20):
    t = time.perf_counter()
    full_sizes.append(len(get("/api/tasks")))
    full_ms.append((time.perf_counter() - t) * 1000)

def finished():
    return sum(1 for t in json.loads(get("/api/tasks"))["data"] if t["state"] in ("done", "error"))

m = os.stat(kept).st_mtime_ns
writes, ticks, before = 0, 0, finished()
rev = json.loads(get("/api/tasks?since=0"))["data"]["revision"]
inc_sizes, inc_ms, last = [], [], {}
for _ in range(40):
    time.sleep(0.25)
    t = time.perf_counter()
    body = get(f"/api/tasks?since={rev}")
    inc_ms.append((time.perf_counter() - t) * 1000)
    inc_sizes.append(len(body))
    d = json.loads(body)["data"]
    rev = d["revision"]
    for x in d["tasks"]:
        if x["state"] == "running" and last.get(x["id"]) not in (None, x["done"]):
            ticks += 1
        last[x["id"]] = x["done"]
    if os.stat(kept).st_mtime_ns != m:
        writes += 1
        m = os.stat(kept).st_mtime_ns
ended = finished() - before
print(f"poll with 5,000 tasks: plain /api/tasks {max(full_sizes) / 1024:.0f} KiB, median {statistics.median(full_ms):.1f} ms; "
      f"?since= (40 polls, 0.25 s apart) at most {max(inc_sizes)} bytes, median {statistics.median(inc_ms):.2f} ms")
print(f"over those 10 s: {ticks} progress moves seen, {ended} tasks ended, queue.json rewritten {writes} times")
post(fake, "/__media", {"host": "*", "mode": "normal"})
PY

# 3. The page's main thread over 10 s of the queue view with 10 and with
#    5,000 tasks (needs the browser tests' packages: tests/e2e/run.sh once).
if [ -d tests/e2e/node_modules/playwright-core ]; then
    NODE_PATH=tests/e2e/node_modules VD_BINARY="$build/vidarium" VD_FAKESVC="$build/fakesvc" \
        bash scripts/keyring-session.sh node bench/lists/page_busy.js 2>/dev/null
else
    echo "page: skipped (run tests/e2e/run.sh once to install playwright-core)"
fi
