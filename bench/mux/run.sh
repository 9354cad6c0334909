#!/usr/bin/env bash
# Merge benchmark: builds large video+audio pairs from short ffmpeg-made
# streams, then times our merge against "ffmpeg -c copy" and plain "cat" on
# the H.264/AAC pair, and our merge of pairs of other kinds side by side with
# it, with peak resident memory. Also times the audio saved alone. Not part
# of the test suite.
#
#   bench/mux/run.sh <build dir> [work dir] [video MiB] [kind…]
#
# <build dir> is a CMake build tree holding mux_bench_make_pair and
# mux_bench_merge (targets of bench/mux/CMakeLists.txt); the work dir needs
# about 4 times the video size of free space per kind. Kinds besides the
# H.264/AAC reference (default: all three):
#   hevc-eac3   HDR10 HEVC (10 bit) with 5.1 E-AC-3
#   av1-opus    AV1 with Opus
#   dv-flac     Dolby Vision HEVC (a dvcC added, dvh1) with 24-bit 96 kHz FLAC
# Every pair has the same amount of video; the sound is as long as it, so a
# pair's size depends on its sound's bit rate, and the kinds are compared by
# throughput (MiB/s of input merged). Runs alternate between the kinds, so
# that a change in the machine's load touches all of them alike.
#
# VD_BENCH_RUNS sets how many times each is run (3; the best time counts).
# With VD_BENCH_BASELINE naming another build's mux_bench_merge (an older
# commit, say), that one is timed on the reference pair too, to show what a
# change costs.
#
# Targets checked at the end: merge >= 2x faster than ffmpeg and within 1.5x
# of cat on the reference; every kind's merge and audio-alone throughput
# within 10% of the reference's; peak RSS < 16 MiB everywhere.
set -euo pipefail

build=${1:?usage: run.sh <build dir> [work dir] [video MiB] [kind…]}
work=${2:-${TMPDIR:-/tmp}/vd_mux_bench}
mib=${3:-1024}
shift $(($# < 3 ? $# : 3))
kinds=("$@")
[ ${#kinds[@]} -gt 0 ] || kinds=(hevc-eac3 av1-opus dv-flac)
runs=${VD_BENCH_RUNS:-3}
build=$(cd "$build" && pwd)  # the tools are run from the work dir

find_tool() { find "$build" -type f -name "$1" -perm -u+x | head -n1; }
make_pair=$(find_tool mux_bench_make_pair)
merge=$(find_tool mux_bench_merge)
[ -n "$make_pair" ] && [ -n "$merge" ] || { echo "mux_bench_* not found under $build" >&2; exit 2; }
for t in ffmpeg ffprobe /usr/bin/time; do command -v "$t" >/dev/null || { echo "needs $t" >&2; exit 2; }; done

mkdir -p "$work"
cd "$work"

ff() { ffmpeg -hide_banner -nostdin -v error -y "$@"; }
frag=(-movflags +frag_keyframe+empty_moov+default_base_moof+global_sidx -f mp4)
# E-AC-3's dec3 is written from its first packet: the moov waits for it.
delayed=(-movflags +frag_keyframe+empty_moov+delay_moov+default_base_moof -f mp4)
# Some noise and one bit rate for every codec keep each video near that of
# a high tier (about 0.5 MB/s), with 1 s fragments of about 0.5 MiB each:
# the kinds then differ in their codecs, not in how their files are cut.
picture=(-f lavfi -i "testsrc2=size=1280x720:rate=30:duration=10" -vf "noise=alls=12:allf=t" -b:v 4M)
x265=(-c:v libx265 -preset ultrafast -pix_fmt yuv420p10le -color_primaries bt2020 -color_trc smpte2084
      -colorspace bt2020nc -x265-params "log-level=error:keyint=30:min-keyint=30:scenecut=0:hdr10=1")

# Makes src_<kind>_v.m4s and src_<kind>_a.m4s, 10 s each.
make_sources() {
  local k=$1
  [ -s "src_${k}_v.m4s" ] && [ -s "src_${k}_a.m4s" ] && return
  echo "making 10 s $k sources with ffmpeg..."
  case $k in
    avc-aac)
      ff "${picture[@]}" -c:v libx264 -preset ultrafast -g 30 -pix_fmt yuv420p "${frag[@]}" "src_${k}_v.m4s"
      ff -f lavfi -i "sine=frequency=440:sample_rate=48000:duration=10" -ac 2 -c:a aac -b:a 192k \
        -frag_duration 1000000 "${frag[@]}" "src_${k}_a.m4s" ;;
    hevc-eac3)
      ff "${picture[@]}" "${x265[@]}" -tag:v hev1 "${frag[@]}" "src_${k}_v.m4s"
      ff -f lavfi -i "sine=frequency=440:sample_rate=48000:duration=10" -ac 6 -c:a eac3 -b:a 640k \
        -frag_duration 1000000 "${delayed[@]}" "src_${k}_a.m4s" ;;
    av1-opus)
      ff "${picture[@]}" -c:v libsvtav1 -preset 12 -g 30 -pix_fmt yuv420p "${frag[@]}" "src_${k}_v.m4s" 2>/dev/null
      ff -f lavfi -i "sine=frequency=440:sample_rate=48000:duration=10" -ac 2 -c:a libopus -b:a 320k \
        -frag_duration 1000000 "${frag[@]}" "src_${k}_a.m4s" ;;
    dv-flac)
      ff "${picture[@]}" "${x265[@]}" -tag:v hvc1 "${frag[@]}" "src_${k}_base.m4s"
      # The dvcC goes in while the fragments are repeated (make_pair).
      cp "src_${k}_base.m4s" "src_${k}_v.m4s"
      # Pink noise: a sine would shrink to almost nothing in FLAC.
      ff -f lavfi -i "anoisesrc=color=pink:amplitude=0.3:sample_rate=96000:duration=10" -ac 2 -c:a flac \
        -sample_fmt s32 -strict -2 -frag_duration 1000000 "${frag[@]}" "src_${k}_a.m4s" ;;
    *) echo "unknown kind $k" >&2; exit 2 ;;
  esac
}

# Makes big_<kind>_v.m4s, big_<kind>_a.m4s (as long as the video) and
# big_<kind>_solo.m4s (the sound alone, as large as the video).
make_big() {
  local k=$1 line loops dv=()
  [ "$k" = dv-flac ] && dv=(--dolby-vision)
  if [ -s "big_${k}_v.m4s" ] && [ -s "big_${k}_a.m4s" ] && [ -s "big_${k}_solo.m4s" ] &&
     [ "$(cat "big_${k}.mib" 2>/dev/null)" = "$mib" ]; then return; fi
  echo "repeating $k fragments up to $mib MiB of video..."
  line=$("$make_pair" "${dv[@]}" "src_${k}_v.m4s" "big_${k}_v.m4s" "$mib")
  echo "$line"
  loops=${line##*loops=}
  "$make_pair" "src_${k}_a.m4s" "big_${k}_a.m4s" 0 "$loops"
  "$make_pair" "src_${k}_a.m4s" "big_${k}_solo.m4s" "$mib"
  echo "$mib" > "big_${k}.mib"
}

all=(avc-aac "${kinds[@]}")
for k in "${all[@]}"; do make_sources "$k"; make_big "$k"; done

# Prints "<seconds> <peak KiB>" of one run of "$@", after dropping what the
# last run wrote.
measure_once() {
  rm -f out.*; sync
  /usr/bin/time -o time.txt -f "%e %M" "$@" >/dev/null
  cat time.txt
  rm -f time.txt
}

# Keeps the best time and the highest peak per label.
declare -A best peak
record() {  # record LABEL SECONDS KIB
  if [ -z "${best[$1]:-}" ] || awk -v a="$2" -v b="${best[$1]}" 'BEGIN{exit !(a<b)}'; then best[$1]=$2; fi
  if [ "$3" -gt "${peak[$1]:-0}" ]; then peak[$1]=$3; fi
}

for _ in $(seq "$runs"); do
  for k in "${all[@]}"; do
    cat "big_${k}_v.m4s" "big_${k}_a.m4s" "big_${k}_solo.m4s" > /dev/null  # the same page-cache state for each
    read -r t m < <(measure_once "$merge" "big_${k}_v.m4s" "big_${k}_a.m4s" out.mp4); record "merge $k" "$t" "$m"
    read -r t m < <(measure_once "$merge" --audio "big_${k}_solo.m4s" out.audio); record "alone $k" "$t" "$m"
  done
  if [ -n "${VD_BENCH_BASELINE:-}" ]; then
    read -r t m < <(measure_once "$VD_BENCH_BASELINE" big_avc-aac_v.m4s big_avc-aac_a.m4s out.mp4)
    record baseline "$t" "$m"
  fi
  read -r t m < <(measure_once ffmpeg -nostdin -v error -y -i big_avc-aac_v.m4s -i big_avc-aac_a.m4s -c copy out.mp4)
  record ffmpeg "$t" "$m"
  read -r t m < <(measure_once sh -c 'cat big_avc-aac_v.m4s big_avc-aac_a.m4s > out.bin'); record cat "$t" "$m"
done
rm -f out.*

size() { stat -c %s "$1"; }
mibs() { awk -v b="$1" -v t="$2" 'BEGIN{ if (t <= 0) t = 0.005; printf "%.0f", b / 1048576 / t }'; }

printf '\n%-22s %12s %12s %9s %9s %13s  %s\n' what "video bytes" "audio bytes" seconds "MiB/s" "peak RSS KiB" streams
for k in "${all[@]}"; do
  v=$(size "big_${k}_v.m4s"); a=$(size "big_${k}_a.m4s"); s=$(size "big_${k}_solo.m4s")
  "$merge" "big_${k}_v.m4s" "big_${k}_a.m4s" merged.mp4
  streams=$(ffprobe -v error -show_entries stream=codec_tag_string,codec_name -of csv=p=0 merged.mp4 | tr '\n' ' ')
  rm -f merged.mp4
  t=${best["merge $k"]}
  printf '%-22s %12d %12d %9s %9s %13s  %s\n' "merge $k" "$v" "$a" "$t" "$(mibs $((v + a)) "$t")" \
    "${peak["merge $k"]}" "$streams"
  t=${best["alone $k"]}
  printf '%-22s %12s %12d %9s %9s %13s\n' "audio alone $k" - "$s" "$t" "$(mibs "$s" "$t")" "${peak["alone $k"]}"
done
ref=$(( $(size big_avc-aac_v.m4s) + $(size big_avc-aac_a.m4s) ))
[ -n "${best[baseline]:-}" ] &&
  printf '%-22s %12s %12s %9s %9s %13s\n' "baseline avc-aac" - - "${best[baseline]}" "$(mibs "$ref" "${best[baseline]}")" "${peak[baseline]}"
printf '%-22s %12s %12s %9s %9s %13s\n' "ffmpeg -c copy" - - "${best[ffmpeg]}" "$(mibs "$ref" "${best[ffmpeg]}")" "${peak[ffmpeg]}"
printf '%-22s %12s %12s %9s %9s %13s\n' "cat v a > out" - - "${best[cat]}" "$(mibs "$ref" "${best[cat]}")" "${peak[cat]}"
echo

ok=0
t_ours=${best["merge avc-aac"]}
awk -v o="$t_ours" -v f="${best[ffmpeg]}" 'BEGIN{exit !(o*2 <= f)}' && echo "ffmpeg/merge: $(awk -v o="$t_ours" -v f="${best[ffmpeg]}" 'BEGIN{printf "%.2f", f/o}')x (target >= 2)" || { echo "FAIL: merge not 2x faster than ffmpeg"; ok=1; }
awk -v o="$t_ours" -v c="${best[cat]}" 'BEGIN{exit !(o <= 1.5*c)}' && echo "merge/cat: $(awk -v o="$t_ours" -v c="${best[cat]}" 'BEGIN{printf "%.2f", o/c}')x (target <= 1.5)" || { echo "FAIL: merge slower than 1.5x cat"; ok=1; }
# Throughput of each kind against the reference's, merge and audio alone.
rate() { awk -v b="$1" -v t="$2" 'BEGIN{ if (t <= 0) t = 0.005; print b / t }'; }
ref_merge=$(rate "$ref" "$t_ours")
ref_alone=$(rate "$(size big_avc-aac_solo.m4s)" "${best["alone avc-aac"]}")
for k in "${kinds[@]}"; do
  r=$(rate $(( $(size "big_${k}_v.m4s") + $(size "big_${k}_a.m4s") )) "${best["merge $k"]}")
  ratio=$(awk -v r="$r" -v b="$ref_merge" 'BEGIN{printf "%.2f", r/b}')
  awk -v x="$ratio" 'BEGIN{exit !(x >= 0.9)}' && echo "merge $k throughput: ${ratio}x the reference (target >= 0.90)" ||
    { echo "FAIL: merge $k throughput ${ratio}x the reference"; ok=1; }
  r=$(rate "$(size "big_${k}_solo.m4s")" "${best["alone $k"]}")
  ratio=$(awk -v r="$r" -v b="$ref_alone" 'BEGIN{printf "%.2f", r/b}')
  awk -v x="$ratio" 'BEGIN{exit !(x >= 0.9)}' && echo "audio alone $k throughput: ${ratio}x the reference (target >= 0.90)" ||
    { echo "FAIL: audio alone $k throughput ${ratio}x the reference"; ok=1; }
done
for label in "${!peak[@]}"; do
  [ "$label" = ffmpeg ] || [ "$label" = cat ] || [ "$label" = baseline ] && continue
  [ "${peak[$label]}" -lt 16384 ] || { echo "FAIL: $label peak RSS ${peak[$label]} KiB"; ok=1; }
done
[ $ok -eq 0 ] && echo "every merge and audio-alone peak RSS < 16384 KiB"
exit $ok
