#!/usr/bin/env bash
# All processors against one and against the floor on classes of picture
# (one colour, grey and colour gradients, text, screen captures, photographs
# in true colour and 8 bits, noise) from 64 x 64 to 8000 x 8000, and a folder
# of them through the README's recipe; see bench/processors.py.
#   bench/processors.sh [RUNS]      (default 5; as root the first time)
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/install-missing.sh
install_missing cmake make g++ gcc libpng-dev zlib1g-dev python3 python3-numpy python3-pil

jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DMORVALIN_TESTS=OFF -DMORVALIN_BENCH=ON >/dev/null
cmake --build build-bench -j "$jobs" --target morvalin morvalin_floor morvalin_measure >/dev/null
/usr/bin/python3 bench/processors.py build-bench/bench/morvalin_measure build-bench/morvalin \
  build-bench/bench/morvalin_floor build-bench/classes "${1:-5}" | tee build-bench/processors.md
