#!/usr/bin/env bash
# Soak run of the recording road: brastel-record writes D1 DVD-Video (type 4)
# from the generated picture and tone for SECONDS of content (default 7200)
# on the stand-in card, whose clock runs SPEED times as fast as real time
# (default 3; 1 records in real time). The recording's resident and peak
# memory are sampled about once a minute of content, so that growth with the
# length of a recording shows. At the end the file is judged: ffprobe's
# duration, ffmpeg's decode of the whole file (no message) and its frame
# count; then it is deleted.
# Usage: bench/soak-record.sh BUILD_DIR [SECONDS] [SPEED]
set -euo pipefail
build="$(cd "${1:?usage: soak-record.sh BUILD_DIR [SECONDS] [SPEED]}" && pwd)"
secs="${2:-7200}"
speed="${3:-3}"
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
BRASTEL_SIM_SPEED="$speed" "$build/tools/brastel-record" -t 4 --seconds "$secs" -o "$out/soak.mpg" \
  2>"$out/log" &
pid=$!
# brastel-record re-executes itself under the stand-in card (the same
# process), so $pid is the recording.
start=$(date +%s)
period=$(awk -v s="$speed" 'BEGIN { p = 60 / s; print (p < 1 ? 1 : p) }')
echo "content_s elapsed_s rss_kb peak_kb bytes"
while kill -0 "$pid" 2>/dev/null; do
  sleep "$period" || true
  kill -0 "$pid" 2>/dev/null || break
  rss=$(awk '/VmRSS/{print $2}' /proc/$pid/status 2>/dev/null || echo 0)
  hwm=$(awk '/VmHWM/{print $2}' /proc/$pid/status 2>/dev/null || echo 0)
  content=$(tr '\r' '\n' <"$out/log" | awk '/s recorded/{c=$2} END{print c+0}')
  echo "$content $(( $(date +%s) - start )) $rss $hwm $(stat -c %s "$out/soak.mpg" 2>/dev/null || echo 0)"
done
status=0
wait "$pid" || status=$?
tr '\r' '\n' <"$out/log" | grep -v '^$' | tail -3
echo "brastel-record exit $status: $(stat -c %s "$out/soak.mpg") bytes in $(( $(date +%s) - start )) s"
echo "ffprobe duration: $(ffprobe -v error -show_entries format=duration -of csv=p=0 "$out/soak.mpg")"
errors=$(nice ffmpeg -nostdin -v error -i "$out/soak.mpg" -f null - 2>&1 | wc -l)
frames=$(nice ffprobe -v error -select_streams v -count_packets -show_entries stream=nb_read_packets -of default=nw=1:nk=1 \
  "$out/soak.mpg")
echo "ffmpeg decode: $errors lines of error; $frames video frames"
[ "$status" -eq 0 ] && [ "$errors" -eq 0 ]
