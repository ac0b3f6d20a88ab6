#!/bin/sh
# Runs the program under real builds of the zlib releases whose streams it
# reproduces, and under zlib-ng's compatible build, which writes others: under
# each release the threads run and the PNG is the one libpng writes alone
# (taskset -c 0) under that release; under zlib-ng no thread runs. The zlib
# sources are read where they lie (never copied into the repository); the
# libraries are built once into CACHE. Under zlib-ng made to report a plain
# release's version (VERSION_SHIM, preloaded), the program's probe finds the
# other bytes before the threads write any, and leaves the picture to libpng.
# Exits 77 (skipped) without the sources.
#   zlib_releases_test.sh ZLIB_SOURCES CACHE CHECKED_BINARY VERSION_SHIM
# CHECKED_BINARY is the tests' build of the program, where a stream of the
# threads that is not kept is a failure.
set -eu
sources=$1 cache=$2 binary=$3 shim=$4
fail() { echo "FAIL: $*" >&2; exit 1; }
if [ ! -d "$sources" ] || ! ls "$sources"/zlib-*.tar.gz >/dev/null 2>&1; then
  echo "skipped: no zlib sources at $sources (the tests read them there when the machine has them)"
  exit 77
fi
for tool in cc make cmake strace taskset python3; do
  command -v "$tool" >/dev/null 2>&1 || fail "$tool is missing (scripts/setup.sh --test installs it)"
done
mkdir -p "$cache"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Each library once: a release with its own configure, zlib-ng in
# compatibility mode with CMake. The library's folder is what
# LD_LIBRARY_PATH names.
build() {  # TARBALL -> prints the folder holding libz.so.1
  name=$(basename "$1" .tar.gz)
  dir="$cache/$name"
  if [ ! -e "$dir/done" ]; then
    rm -rf "$dir" && mkdir -p "$dir"
    tar -xzf "$1" -C "$dir"
    case $name in
      zlib-ng-*)
        env -u CC -u CFLAGS -u LDFLAGS cmake -S "$dir/$name" -B "$dir/lib" -DZLIB_COMPAT=ON -DBUILD_SHARED_LIBS=ON -DZLIB_ENABLE_TESTS=OFF \
          -DWITH_GTEST=OFF -DCMAKE_BUILD_TYPE=Release >"$dir/build.log" 2>&1 &&
          cmake --build "$dir/lib" -j 2 >>"$dir/build.log" 2>&1 || { tail -20 "$dir/build.log" >&2; return 1; }
        ;;
      *)
        # One job: the releases' makefiles race between their static and
        # shared objects. The caller's compiler flags (a sanitizer's) stay out.
        (cd "$dir/$name" && env -u CC -u CFLAGS -u LDFLAGS ./configure --shared && make) >"$dir/build.log" 2>&1 ||
          { tail -20 "$dir/build.log" >&2; return 1; }
        ln -s "$name" "$dir/lib"
        ;;
    esac
    [ -e "$dir/lib/libz.so.1" ] || { echo "no libz.so.1 built for $name" >&2; return 1; }
    touch "$dir/done"
  fi
  echo "$dir/lib"
}

# A photograph-like picture (24- and 32-bit) and an 8-bit picture, each one
# the threads are used for.
python3 - "$work" <<'PY'
import math, random, struct, sys
random.seed(7)
def bmp(path, width, height, bits, pixel, palette=None):
    stride = (width * bits // 8 + 3) & ~3
    table = b"".join(struct.pack("<BBBB", b, g, r, 0) for r, g, b in palette) if palette else b""
    offset = 54 + len(table)
    rows = []
    for y in range(height - 1, -1, -1):
        row = b"".join(pixel(x, y) for x in range(width))
        rows.append(row + b"\0" * (stride - len(row)))
    data = b"".join(rows)
    header = b"BM" + struct.pack("<IHHI", offset + len(data), 0, 0, offset)
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, bits, 0, len(data), 2835, 2835,
                       len(palette) if palette else 0, 0)
    open(path, "wb").write(header + info + table + data)
def photo(x, y):
    base = 96 + 60 * math.sin(x / 37.0) * math.cos(y / 23.0) + 40 * math.sin((x + y) / 91.0)
    noise = random.randint(0, 3)
    return tuple(max(0, min(255, int(v + noise))) for v in (base + 20, base * 0.8 + x / 12.0, base * 0.6))
w, h = 600, 400
bmp(sys.argv[1] + "/photo24.bmp", w, h, 24, lambda x, y: bytes(reversed(photo(x, y))))
bmp(sys.argv[1] + "/photo32.bmp", w, h, 32, lambda x, y: bytes(reversed(photo(x, y))) + b"\0")
# Large and noisy enough for the threads to pay on a palette picture, whose
# rows cost next to nothing to make.
palette = [(i, (i * 7) & 255, 255 - i) for i in range(256)]
bmp(sys.argv[1] + "/indexed8.bmp", 1600, 1000, 8,
    lambda x, y: bytes([(x // 3 + (y // 5) * 7 + random.randint(0, 7)) & 255]), palette)
PY

processors=$(nproc)
count_threads() {  # LIBRARY PICTURE OUTPUT -> threads started
  # LeakSanitizer, in a sanitized build, starts a tracer of its own: off.
  ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0" LD_LIBRARY_PATH=$1 strace -f -o "$work/trace" -e trace=clone,clone3 \
    "$binary" "$2" "$3" >/dev/null || true
  grep -c 'clone' "$work/trace" || true
}
checked=0
for tarball in "$sources"/zlib-*.tar.gz; do
  lib=$(build "$tarball") || fail "cannot build $(basename "$tarball")"
  name=$(basename "$tarball" .tar.gz)
  loaded=$(LD_LIBRARY_PATH=$lib ldd "$binary" | awk '/libz\.so\.1/ { print $3 }')
  [ "$(dirname "$loaded")" = "$(cd "$lib" && pwd -P)" ] || [ "$loaded" = "$lib/libz.so.1" ] ||
    fail "$name: the program loads $loaded, not the library built"
  for picture in photo24 photo32 indexed8; do
    rm -f "$work/all.png" "$work/one.png"
    threads=$(count_threads "$lib" "$work/$picture.bmp" "$work/all.png")
    LD_LIBRARY_PATH=$lib taskset -c 0 "$binary" "$work/$picture.bmp" "$work/one.png" >/dev/null || true
    [ -s "$work/all.png" ] && [ -s "$work/one.png" ] || fail "$name, $picture: no PNG written"
    cmp -s "$work/all.png" "$work/one.png" || fail "$name, $picture: all processors wrote other bytes than one"
    case $name in
      zlib-ng-*) [ "$threads" -eq 0 ] || fail "$name, $picture: $threads threads ran under a zlib that writes other bytes" ;;
      *) [ "$processors" -lt 2 ] || [ "$threads" -gt 0 ] || fail "$name, $picture: no thread ran" ;;
    esac
    echo "$name, $picture: $threads threads, the bytes of one processor"
    case $name in
      zlib-ng-*)
        # Reporting 1.3.1, as a patched zlib might: the probe, run by the
        # first thread to start, refuses it before the threads write, and the
        # bytes are still libpng's alone (the threads' would be the releases'
        # bytes; a stream of theirs thrown away fails this build).
        rm -f "$work/all.png"
        status=0
        # A sanitized build's runtime would refuse a library loaded before it.
        ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0:verify_asan_link_order=0" LD_LIBRARY_PATH=$lib LD_PRELOAD=$shim \
          MORVALIN_SHIM_ZLIB_VERSION=1.3.1 "$binary" "$work/$picture.bmp" "$work/all.png" >/dev/null || status=$?
        [ "$status" -eq 1 ] || fail "$name as 1.3.1, $picture: exit status $status"
        cmp -s "$work/all.png" "$work/one.png" || fail "$name as 1.3.1, $picture: other bytes than libpng's"
        echo "$name reporting 1.3.1, $picture: refused by the probe"
        ;;
    esac
    checked=$((checked + 1))
  done
done
[ "$checked" -gt 0 ] || fail "no library checked"
echo "ok"
