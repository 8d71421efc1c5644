#!/usr/bin/env bash
# Makes the seed corpora of the fuzz targets from our own host tools and
# ffmpeg's sources: small real streams with the choice bytes each target
# reads first. Usage: fuzz/make-corpus.sh BUILD_DIR (a normal build that has
# the host tools). The seeds are committed; run this again when a target's
# input layout changes.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:?usage: make-corpus.sh BUILD_DIR}" && pwd)"
tools="$build/tools"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
c="$here/corpus"
mkdir -p "$c"/{mux,es,ps,wave,id3,line21,registry}

ff() { ffmpeg -v error -y "$@"; }
# Choice bytes, written as hex.
hex() { printf '%b' "$(echo "$1" | sed 's/../\\x&/g')"; }
u16() { printf '%04x' "$1" | sed 's/\(..\)\(..\)/\2\1/'; }

# Elementary streams: QCIF video of four pictures, and a few audio frames.
"$tools/brastel-venc" -q -s 176x144 --frames 4 -N 4 -M 2 -b 600 -o "$tmp/v2.m2v"
"$tools/brastel-venc" -q -s 176x144 --frames 4 -N 4 -M 2 -b 600 --mpeg1 -o "$tmp/v1.m1v"
ff -f lavfi -i "sine=frequency=1000:sample_rate=48000:duration=0.1" -ac 2 "$tmp/a48.wav"
ff -f lavfi -i "sine=frequency=1000:sample_rate=44100:duration=0.1" -ac 2 "$tmp/a44.wav"
"$tools/brastel-aenc" -i "$tmp/a48.wav" -b 192 -o "$tmp/a48.mp2" 2>/dev/null
"$tools/brastel-aenc" -i "$tmp/a44.wav" -b 224 -o "$tmp/a44.mp2" 2>/dev/null
ff -f lavfi -i "sine=frequency=1000:sample_rate=48000:duration=0.1" -ac 2 -c:a ac3 -b:a 192k -f ac3 "$tmp/a.ac3"

# mux: type, options, video length, video, audio.
for t in 0 1 2 3 4; do
  v="$tmp/v2.m2v"; a="$tmp/a48.mp2"
  case $t in 0|2) v="$tmp/v1.m1v"; a="$tmp/a44.mp2" ;; 3) a="$tmp/a44.mp2" ;; esac
  n=$(stat -c %s "$v")
  { hex "0$t"; hex "00"; hex "$(u16 "$n")"; cat "$v" "$a"; } > "$c/mux/type$t"
done

# es: kind, chunking, multiplexer type, then the stream.
{ hex "00"; hex "07"; hex "01"; cat "$tmp/v2.m2v"; } > "$c/es/video"
{ hex "00"; hex "10"; hex "00"; cat "$tmp/v1.m1v"; } > "$c/es/video-mpeg1"
{ hex "01"; hex "05"; hex "01"; cat "$tmp/a48.mp2"; } > "$c/es/audio"
{ hex "02"; hex "09"; hex "04"; cat "$tmp/a.ac3"; } > "$c/es/ac3"
{ hex "03"; hex "0b"; hex "04"; head -c 6000 /dev/urandom; } > "$c/es/lpcm"
# A sub-picture unit: size, control offset, a little data, one control
# sequence (start display, end).
{ hex "04"; hex "03"; hex "04"; hex "0010000c1122334455660000000c0100ff"; } > "$c/es/subpicture"

# ps: the first packs of a program stream of each kind.
"$tools/brastel-mux" -q -v "$tmp/v2.m2v" -a "$tmp/a48.mp2" -t 4 -o "$tmp/t4.mpg"
"$tools/brastel-mux" -q -v "$tmp/v1.m1v" -a "$tmp/a44.mp2" -t 0 -o "$tmp/t0.mpg"
head -c 16384 "$tmp/t4.mpg" > "$c/ps/dvd"
head -c 16384 "$tmp/t0.mpg" > "$c/ps/mpeg1"
head -c 8192 "$tmp/v2.m2v" > "$c/ps/video-es"

# wave: canonical, with more chunks, extensible, streamed, and the header
# whose fmt chunk claims 0xFFFFFFF0 bytes.
cp "$tmp/a48.wav" "$c/wave/canonical"
ff -f lavfi -i "sine=sample_rate=22050:duration=0.05" -metadata title=x "$tmp/list.wav"
cp "$tmp/list.wav" "$c/wave/list-chunk"
ff -f lavfi -i "sine=sample_rate=48000:duration=0.05" -ac 2 -rf64 never -c:a pcm_s16le \
  -write_bext 0 "$tmp/ext.wav"
cp "$tmp/ext.wav" "$c/wave/plain"
{ hex "52494646ffffffff57415645666d7420"; hex "10000000010002004400ac0010b102000400100064617461ffffffff"; hex "00000000"; } > "$c/wave/streamed"
{ hex "52494646ffffffff57415645666d7420"; hex "f0ffffff"; hex "0100020044ac0000"; } > "$c/wave/huge-fmt"

# id3: version, year, genre, track, then four texts (length, text, claim).
{ hex "02"; hex "d2070000"; hex "0c00"; hex "0500"; hex "05"; printf 'Title'; hex "05"; hex "06"; printf 'Artist'; hex "06"; hex "00"; hex "00"; hex "03"; printf 'abc'; hex "ff"; } > "$c/id3/v2"
{ hex "01"; hex "ffffffff"; hex "ffff"; hex "ffff"; hex "ff"; head -c 255 /dev/zero | tr '\0' 'x'; hex "ff"; } > "$c/id3/v1-long"

# line21: a store at the top of the time range with a step of 2^62, then a
# look-up there (the times and steps once overflowed).
{ hex "00"; hex "0c"; hex "ff942cfe0000ff942cfe0000"; hex "f5ffffffffffff7f"; hex "0000000000000040";
  hex "01"; hex "ffffffffffffff7f"; hex "ffffff7f"; } > "$c/line21/step-2-62"
{ hex "00"; hex "06"; hex "ff942cfe0000"; hex "0000000000000000"; hex "2800000000000000";
  hex "01"; hex "5000000000000000"; hex "02000000"; hex "02"; } > "$c/line21/window"
# Six stores of 252 bytes: more than the 1200-byte buffer holds, so the
# fifth and sixth are refused at once (they once waited for room).
{ for t in 00 10 20 30 40 50; do hex "00"; hex "fc"; head -c 252 /dev/zero | tr '\0' '\024';
    hex "${t}00000000000000"; hex "2800000000000000"; done
  hex "01"; hex "0000000000000000"; hex "ffffff7f"; } > "$c/line21/buffer-full"

# registry: value files of each type, and one written by hand.
printf 'REG_DWORD\n12345\n' > "$c/registry/dword"
printf 'REG_SZ\nsome text\n' > "$c/registry/text"
printf 'REG_BINARY\n00 01 fe ff\n' > "$c/registry/binary"
printf 'written by hand' > "$c/registry/plain"
echo "seeds written to $c"
