#!/usr/bin/env bash
# The main job end to end: builds the host tools, codes ten seconds of a
# generated moving picture and a 1 kHz tone, multiplexes them into an MPEG-2
# program stream and lets ffprobe check it.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
dir="${BRASTEL_BUILD_ROOT:-$root/build}/x86_64"
out="${1:-$root/build/demo}"
seconds="${SECONDS_TO_RECORD:-10}"
mkdir -p "$out"
cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$dir" -j"$(nproc)" --target brastel-venc brastel-aenc brastel-mux >/dev/null
frames=$((seconds * 25))
"$dir/tools/brastel-venc" --frames "$frames" -b 6000 -N 15 -M 3 -o "$out/video.m2v"
ffmpeg -v error -y -f lavfi -i "sine=frequency=1000:sample_rate=44100:duration=$seconds" \
  -ac 2 -c:a pcm_s16le "$out/tone.wav"
"$dir/tools/brastel-aenc" -i "$out/tone.wav" -l 2 -b 160 -o "$out/audio.mp2"
"$dir/tools/brastel-mux" -v "$out/video.m2v" -a "$out/audio.mp2" -t 1 -o "$out/recording.mpg"
echo "--- ffprobe $out/recording.mpg"
ffprobe -v error -show_entries format=format_name,duration:stream=codec_name,width,height,sample_rate,channels \
  -of default=noprint_wrappers=1 "$out/recording.mpg"
ffmpeg -v error -xerror -i "$out/recording.mpg" -f null - && echo "recording decodes cleanly"
