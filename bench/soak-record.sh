#!/usr/bin/env bash
# Soak run of the recording road: brastel-record writes D1 DVD-Video (type 4)
# from the generated picture and tone for SECONDS (default 7200), and its
# resident memory is sampled once a minute, so that growth with the length
# of a recording shows. Usage: bench/soak-record.sh BUILD_DIR [SECONDS]
set -euo pipefail
build="$(cd "${1:?usage: soak-record.sh BUILD_DIR [SECONDS]}" && pwd)"
secs="${2:-7200}"
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
"$build/tools/brastel-record" -q -t 4 --seconds "$secs" -o "$out/soak.mpg" &
pid=$!
# brastel-record re-executes itself under the stand-in card: follow the
# process that ends up recording.
start=$(date +%s)
echo "elapsed_s rss_kb peak_kb bytes"
while kill -0 "$pid" 2>/dev/null; do
  sleep 60 || true
  kill -0 "$pid" 2>/dev/null || break
  rss=$(awk '/VmRSS/{print $2}' /proc/$pid/status 2>/dev/null || echo 0)
  hwm=$(awk '/VmHWM/{print $2}' /proc/$pid/status 2>/dev/null || echo 0)
  echo "$(( $(date +%s) - start )) $rss $hwm $(stat -c %s "$out/soak.mpg" 2>/dev/null || echo 0)"
done
wait "$pid"
echo "recorded $(stat -c %s "$out/soak.mpg") bytes in $(( $(date +%s) - start )) s"
ffprobe -v error -show_entries format=duration -of csv=p=0 "$out/soak.mpg"
