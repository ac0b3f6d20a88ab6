#!/usr/bin/env bash
# Peak memory, wall time and CPU time of morvalin and of the floor converter
# on large 24-bit pictures made on the fly (noise-like and photo-like) and
# removed afterwards.
#   bench/large.sh [SIZE...]     (default 20000; each SIZE is SIZE x SIZE)
# 65535 makes files of 12.9 GB, one at a time, and the floor, which holds
# the whole picture, needs about 17 GB of memory for them. WORK=DIR puts the
# files in DIR (default: a new directory in /var/tmp); KINDS="noise" makes one
# kind only; FLOOR=no times morvalin alone.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/install-missing.sh
install_missing cmake make g++ gcc libpng-dev zlib1g-dev python3 python3-numpy

jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DMORVALIN_TESTS=OFF -DMORVALIN_BENCH=ON >/dev/null
cmake --build build-bench -j "$jobs" --target morvalin morvalin_floor morvalin_measure >/dev/null

sizes=${*:-20000}
work=$(mktemp -d "${WORK:-/var/tmp}/morvalin-large.XXXXXX")
trap 'rm -rf "$work"' EXIT
measure=build-bench/bench/morvalin_measure

echo "| Picture | Converter | Wall | CPU | Peak memory | Result |"
echo "|---|---|---|---|---|---|"
for size in $sizes; do
  for kind in ${KINDS:-noise photo}; do
    /usr/bin/python3 bench/make_large.py "$kind" "$size" "$work/in.bmp"
    tools="morvalin floor"
    [ "${FLOOR:-yes}" = no ] && tools=morvalin
    for tool in $tools; do
      binary=build-bench/morvalin
      success=1
      [ "$tool" = floor ] && { binary=build-bench/bench/morvalin_floor; success=0; }
      rm -f "$work/out.png"
      read -r wall cpu kib status < <("$measure" "$binary" "$work/in.bmp" "$work/out.png")
      result=failed
      [ "$status" = "$success" ] && result="$(stat -c %s "$work/out.png") bytes"
      awk -v p="$size x $size $kind" -v t="$tool" -v w="$wall" -v c="$cpu" -v k="$kib" -v r="$result" \
        'BEGIN { printf "| %s | %s | %.1f s | %.1f s | %.1f MB | %s |\n", p, t, w, c, k * 1024 / 1e6, r }'
    done
    rm -f "$work/in.bmp" "$work/out.png"
  done
done
