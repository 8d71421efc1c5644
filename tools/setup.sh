#!/usr/bin/env bash
# Installs the compilers, the test framework and the outside judges.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
# 32-bit wine runs the Windows DLL's tests.
dpkg --add-architecture i386
apt-get update
apt-get install -y --no-install-recommends \
  cmake g++ g++-multilib googletest make ffmpeg mpeg2dec mpg123 dvdauthor
# The Windows DLL: its cross compiler, and wine in a 32-bit prefix to run it.
apt-get install -y --no-install-recommends g++-mingw-w64-i686 wine wine32
# Disc access judges and fixture makers: xorriso, genisoimage (isoinfo),
# mkudffs and udfinfo, iso-info.
apt-get install -y --no-install-recommends xorriso genisoimage udftools libcdio-utils
# vcdimager judges the VCD and SVCD recordings.
apt-get install -y --no-install-recommends vcdimager pkg-config
# lsdvd judges the multiplexer's DVD-Video streams (type 4).
apt-get install -y --no-install-recommends lsdvd
# valgrind watches the video encoder for reads of uninitialised memory; on
# the i386 build it needs the 32-bit C library's symbols.
apt-get install -y --no-install-recommends valgrind libc6-dbg:i386
# The fuzz targets: clang with its fuzzer and sanitizer run-times.
apt-get install -y --no-install-recommends clang libclang-rt-14-dev
# Debian's DVB scan tables (data files) feed the tuning-file reader's test.
apt-get install -y --no-install-recommends dtv-scan-tables
