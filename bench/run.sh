#!/usr/bin/env bash
# The whole-program benchmark: builds morvalin (release, into build-bench/), the floor converter and the
# corpus, then times morvalin against the floor and the peers a user would
# pick instead, and prints one table per figure.
#   bench/run.sh [RUNS] [NAME=BINARY...]    (as root the first time: it installs the peers)
# RUNS (default 5) is the number of timed runs per picture and tool, after one
# warm-up. NAME=BINARY times another build of morvalin in the same run.
# The tables also go to build-bench/results.md.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/install-missing.sh

runs=${1:-5}
shift || true

install_missing cmake make g++ gcc libpng-dev zlib1g-dev libbenchmark-dev valgrind \
  python3 python3-numpy python3-pil \
  imagemagick graphicsmagick netpbm libvips-tools

jobs=$(nproc 2>/dev/null || echo 2)
# A release build of its own, so that build/ keeps whatever it was set up for.
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DMORVALIN_TESTS=OFF -DMORVALIN_BENCH=ON >/dev/null
cmake --build build-bench -j "$jobs" --target morvalin morvalin_floor morvalin_measure morvalin_bench

# The photograph comes from a Debian wallpaper package, unpacked here only.
photo=build-bench/wallpaper/usr/share/backgrounds/mate/abstract/Elephants_5640x3172.jpg
if [ ! -f "$photo" ]; then
  (cd build-bench && apt-get download mate-backgrounds >/dev/null)
  dpkg-deb -x build-bench/mate-backgrounds_*.deb build-bench/wallpaper
fi
if [ ! -f build-bench/corpus/icon-64x64-24.bmp ]; then
  /usr/bin/python3 bench/corpus.py "$photo" build-bench/corpus
fi

# Debian's python3 carries numpy and Pillow, whatever python3 comes first on PATH.
/usr/bin/python3 bench/compare.py build-bench/bench/morvalin_measure build-bench/morvalin \
  build-bench/bench/morvalin_floor build-bench/corpus build-bench/out "$runs" "$@" |
  tee build-bench/results.md
