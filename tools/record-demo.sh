#!/usr/bin/env bash
# The main job end to end: builds libbrastel and its tools, installs them
# into a local tree, records ten seconds of the generated moving picture and
# 1 kHz tone through libbrastel.so with brastel-record (on the stand-in
# capture card when no card is present) into an MPEG-2 program stream, and
# shows ffprobe's view of it.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
dir="${BRASTEL_BUILD_ROOT:-$root/build}/x86_64"
prefix="${BRASTEL_PREFIX:-$root/build/install}"
out="${1:-$root/build/demo}"
seconds="${SECONDS_TO_RECORD:-10}"
mkdir -p "$out"
cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
# Everything the install step copies: the library, every host tool and the
# stand-in devices, but not the tests.
targets=(brastel brastel-capsim brastel-dvbsim)
for t in "$root"/tools/brastel-*.cpp; do targets+=("$(basename "$t" .cpp)"); done
cmake --build "$dir" -j"$(nproc)" --target "${targets[@]}" >/dev/null
cmake --install "$dir" --prefix "$prefix" >/dev/null
"$prefix/bin/brastel-record" -t 1 --seconds "$seconds" -o "$out/recording.mpg"
echo "--- ffprobe $out/recording.mpg"
ffprobe -v error -show_entries format=format_name,duration:stream=codec_name,width,height,sample_rate,channels \
  -of default=noprint_wrappers=1 "$out/recording.mpg"
ffmpeg -v error -xerror -i "$out/recording.mpg" -f null - && echo "recording decodes cleanly"
