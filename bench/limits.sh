#!/usr/bin/env bash
# Peak memory and time for pictures that a 54-byte file declares but does not
# hold: the figures of the README's Limits table.
#   bench/limits.sh [SIZE...]     (default 20000 65535; each SIZE is SIZE x SIZE)
# Uses build/morvalin (MORVALIN=path to use another) and GNU time, which it
# installs when missing (as root).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/install-missing.sh
install_missing time python3

binary=${MORVALIN:-build/morvalin}
[ -x "$binary" ] || { echo "no $binary: run scripts/setup.sh first" >&2; exit 1; }
sizes=${*:-20000 65535}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "| Declared picture | Bits | Peak memory | Time | Exit status | PNG |"
echo "|---|---|---|---|---|---|"
for size in $sizes; do
  for bits in 8 16 24 32; do
    python3 - "$work/in.bmp" "$size" "$bits" <<'PY'
import struct, sys
path, size, bits = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
header = b"BM" + struct.pack("<IHHI", 54, 0, 0, 54)
info = struct.pack("<IiiHHIIiiII", 40, size, size, 1, bits, 0, 0, 0, 0, 0, 0)
open(path, "wb").write(header + info)
PY
    rm -f "$work/out.png"
    status=0
    /usr/bin/time -f "%M %e" -o "$work/time" "$binary" "$work/in.bmp" "$work/out.png" >/dev/null 2>&1 || status=$?
    # GNU time puts "Command exited with non-zero status" first: the program
    # exits with 1 after a conversion.
    read -r kib seconds < <(tail -n 1 "$work/time")
    png=$( [ -f "$work/out.png" ] && stat -c %s "$work/out.png" || echo none)
    awk -v s="$size" -v b="$bits" -v k="$kib" -v t="$seconds" -v st="$status" -v p="$png" \
      'BEGIN { printf "| %d x %d | %d | %.1f MB | %.1f s | %s | %s bytes |\n", s, s, b, k * 1024 / 1e6, t, st, p }'
  done
done
