#!/usr/bin/env bash
# Merge benchmark: builds a large video+audio pair from short ffmpeg-made
# streams, then times our merge against "ffmpeg -c copy" and plain "cat" on
# the same files, with peak resident memory. Not part of the test suite.
#
#   bench/mux/run.sh <build dir> [work dir] [video MiB]
#
# <build dir> is a CMake build tree holding mux_bench_make_pair and
# mux_bench_merge (targets of bench/mux/CMakeLists.txt); the work dir needs
# about 4 times the video size of free space. Targets checked at the end:
# merge >= 2x faster than ffmpeg, within 1.5x of cat, peak RSS < 16 MiB.
set -euo pipefail

build=${1:?usage: run.sh <build dir> [work dir] [video MiB]}
work=${2:-${TMPDIR:-/tmp}/vd_mux_bench}
mib=${3:-1024}
runs=3

find_tool() { find "$build" -type f -name "$1" -perm -u+x | head -n1; }
make_pair=$(find_tool mux_bench_make_pair)
merge=$(find_tool mux_bench_merge)
[ -n "$make_pair" ] && [ -n "$merge" ] || { echo "mux_bench_* not found under $build" >&2; exit 2; }
for t in ffmpeg ffprobe /usr/bin/time; do command -v "$t" >/dev/null || { echo "needs $t" >&2; exit 2; }; done

mkdir -p "$work"
cd "$work"

if [ ! -s src_v.m4s ] || [ ! -s src_a.m4s ]; then
  echo "making 10 s sources with ffmpeg..."
  # Some noise keeps the bit rate near that of a high tier (about 0.5 MB/s),
  # with 1 s fragments of about 0.5 MiB each.
  ffmpeg -hide_banner -v error -y -f lavfi -i "testsrc2=size=1280x720:rate=30:duration=10" \
    -vf "noise=alls=12:allf=t" -c:v libx264 -preset ultrafast -crf 30 -g 30 -pix_fmt yuv420p \
    -movflags +frag_keyframe+empty_moov+default_base_moof+global_sidx -f mp4 src_v.m4s
  ffmpeg -hide_banner -v error -y -f lavfi -i "sine=frequency=440:sample_rate=48000:duration=10" -ac 2 \
    -c:a aac -b:a 192k -frag_duration 1000000 \
    -movflags +frag_keyframe+empty_moov+default_base_moof+global_sidx -f mp4 src_a.m4s
fi
if [ ! -s big_v.m4s ] || [ ! -s big_a.m4s ] || [ "$(cat big.mib 2>/dev/null)" != "$mib" ]; then
  echo "repeating fragments up to $mib MiB of video..."
  line=$("$make_pair" src_v.m4s big_v.m4s "$mib")
  echo "$line"
  loops=${line##*loops=}
  "$make_pair" src_a.m4s big_a.m4s 0 "$loops"
  echo "$mib" > big.mib
fi

vsize=$(stat -c %s big_v.m4s)
asize=$(stat -c %s big_a.m4s)
cat big_v.m4s big_a.m4s > /dev/null  # same page-cache state for every contender

# Prints "<seconds> <peak KiB>": the best time and the highest peak of
# $runs runs of "$@".
measure() {
  local best="" rss=0 t m
  for _ in $(seq "$runs"); do
    rm -f out.*; sync
    /usr/bin/time -o time.txt -f "%e %M" "$@" >/dev/null
    read -r t m < time.txt
    if [ -z "$best" ] || awk -v a="$t" -v b="$best" 'BEGIN{exit !(a<b)}'; then best=$t; fi
    if [ "$m" -gt "$rss" ]; then rss=$m; fi
  done
  rm -f time.txt
  echo "$best $rss"
}

read -r t_ours m_ours < <(measure "$merge" big_v.m4s big_a.m4s out.mp4)
# Keep one merged output to check it before it is removed.
"$merge" big_v.m4s big_a.m4s merged.mp4
read -r t_ff m_ff < <(measure ffmpeg -nostdin -v error -y -i big_v.m4s -i big_a.m4s -c copy out.mp4)
read -r t_cat m_cat < <(measure sh -c 'cat big_v.m4s big_a.m4s > out.bin')
rm -f out.*

streams=$(ffprobe -v error -show_entries stream=codec_name,duration -of csv=p=0 merged.mp4 | tr '\n' ' ')
merged=$(stat -c %s merged.mp4)
rm -f merged.mp4

printf '\ninputs: video %d bytes, audio %d bytes; merged %d bytes; streams: %s\n' "$vsize" "$asize" "$merged" "$streams"
printf '%-28s %10s %14s\n' tool seconds "peak RSS KiB"
printf '%-28s %10s %14s\n' "MergeFragmented" "$t_ours" "$m_ours"
printf '%-28s %10s %14s\n' "ffmpeg -c copy" "$t_ff" "$m_ff"
printf '%-28s %10s %14s\n' "cat v a > out" "$t_cat" "$m_cat"

ok=0
awk -v o="$t_ours" -v f="$t_ff" 'BEGIN{exit !(o*2 <= f)}' && echo "ffmpeg/merge: $(awk -v o="$t_ours" -v f="$t_ff" 'BEGIN{printf "%.2f", f/o}')x (target >= 2)" || { echo "FAIL: merge not 2x faster than ffmpeg"; ok=1; }
awk -v o="$t_ours" -v c="$t_cat" 'BEGIN{exit !(o <= 1.5*c)}' && echo "merge/cat: $(awk -v o="$t_ours" -v c="$t_cat" 'BEGIN{printf "%.2f", o/c}')x (target <= 1.5)" || { echo "FAIL: merge slower than 1.5x cat"; ok=1; }
[ "$m_ours" -lt 16384 ] && echo "merge peak RSS ${m_ours} KiB (target < 16384)" || { echo "FAIL: merge peak RSS ${m_ours} KiB"; ok=1; }
exit $ok
