#!/usr/bin/env bash
# Installs the compilers, the test framework and the outside judges.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
apt-get update
apt-get install -y --no-install-recommends \
  cmake g++ g++-multilib googletest make ffmpeg mpeg2dec mpg123 dvdauthor
