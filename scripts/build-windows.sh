#!/usr/bin/env bash
# Cross-builds the 64-bit Windows program with Debian's MinGW-w64 into
# build-win/, with libpng built for the target from Debian's own source
# package, and packs build-win/morvalin-<version>-win64.zip.
#   scripts/build-windows.sh            build and pack: MinGW-w64 only
#   scripts/build-windows.sh --check    the same with the test suite (and
#                                       GoogleTest from Debian's), then under
#                                       Wine: the test suite, every seed bitmap
#                                       through this build and the Linux one
#                                       (build/, as set up by
#                                       scripts/setup.sh --test) compared, and
#                                       the batch file of doc/windows.md
#                                       (scripts/windows-checks.sh)
# As root the first time (it installs what is missing with apt-get).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/install-missing.sh

check=no
case "${1:-}" in
  "") ;;
  --check) check=yes ;;
  *) echo "usage: scripts/build-windows.sh [--check]" >&2; exit 2 ;;
esac

# Wine and GoogleTest only for the checks: the zip needs neither.
packages=(cmake make dpkg-dev g++-mingw-w64-x86-64-posix libz-mingw-w64-dev)
[ "$check" = yes ] && packages+=(wine wine64 googletest unzip)
install_missing "${packages[@]}"

# A line for each stage, with the time the one before it took.
stage_start=$(date +%s)
stage() {
  local now
  now=$(date +%s)
  echo "== $* (previous stage: $((now - stage_start)) s)"
  stage_start=$now
}

out=build-win
deps="$out/deps"
jobs=$(nproc 2>/dev/null || echo 2)
mkdir -p "$deps"

# Runs a long build with its output in a log, saying every ten seconds how
# long it has taken and how far it is; the log's end is shown if it fails.
run_showing_progress() {
  local log="$deps/last-step.log" started=$SECONDS status=0 percent next=$((SECONDS + 10))
  "$@" > "$log" 2>&1 &
  local pid=$!
  while kill -0 "$pid" 2>/dev/null; do
    sleep 1
    if kill -0 "$pid" 2>/dev/null && [ "$SECONDS" -ge "$next" ]; then
      percent=$(grep -o '^\[ *[0-9]*%\]' "$log" | tail -n 1 | tr -d '[] ' || true)
      echo "   ... $((SECONDS - started)) s${percent:+, $percent built}"
      next=$((next + 10))
    fi
  done
  wait "$pid" || status=$?
  [ "$status" -eq 0 ] || { tail -n 30 "$log" >&2; return "$status"; }
}

# libpng's source from Debian's source package, through an apt configuration
# of this build's own: the machine's apt set-up is read, never changed.
if [ ! -f "$deps/prefix/lib/libpng.a" ]; then
  stage "libpng for Windows from Debian's source package: download and build (the first time only)"
  apt_dir=$(realpath "$deps")/apt
  mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$deps/source"
  : > "$apt_dir/sources.list"
  # The suites of the release this machine runs (bookworm, trixie...).
  codename=$(. /etc/os-release 2>/dev/null && echo "${VERSION_CODENAME:-}")
  codename=${codename:-bookworm}
  for suite in "$codename" "$codename-updates" "$codename-security"; do
    archive=$(apt-cache policy | awk -v suite="$suite/main" '$3 == suite { print $2; exit }')
    [ -n "$archive" ] && echo "deb-src $archive $suite main" >> "$apt_dir/sources.list"
  done
  [ -s "$apt_dir/sources.list" ] || { echo "apt has no $codename archive configured" >&2; exit 1; }
  apt_options=(-o "Dir::Etc::SourceList=$apt_dir/sources.list" -o Dir::Etc::SourceParts=/dev/null
               -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache" -o APT::Sandbox::User=root)
  apt-get "${apt_options[@]}" update -q >/dev/null
  # The newest revision's files are sometimes missing from the archive; the
  # versions it lists are tried from the newest down.
  fetched=no
  for version in $(apt-cache "${apt_options[@]}" showsrc libpng1.6 | awk '/^Version:/ { print $2 }' | sort -rV); do
    rm -rf "$deps/source"/*
    if (cd "$deps/source" && apt-get "${apt_options[@]}" source -q "libpng1.6=$version" >/dev/null 2>&1); then
      echo "libpng source: Debian's libpng1.6 $version"
      fetched=yes
      break
    fi
  done
  [ "$fetched" = yes ] || { echo "no libpng1.6 source could be fetched" >&2; exit 1; }
  libpng_source=$(find "$deps/source" -maxdepth 1 -mindepth 1 -type d -name 'libpng1.6-*' | head -n 1)
  cmake -S "$libpng_source" -B "$deps/libpng-build" -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-x86_64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DPNG_SHARED=OFF -DPNG_TESTS=OFF -DPNG_EXECUTABLES=OFF \
    -DZLIB_LIBRARY=/usr/x86_64-w64-mingw32/lib/libz.a -DZLIB_INCLUDE_DIR=/usr/x86_64-w64-mingw32/include \
    -DCMAKE_INSTALL_PREFIX="$PWD/$deps/prefix" >/dev/null
  run_showing_progress cmake --build "$deps/libpng-build" -j "$jobs"
  cmake --install "$deps/libpng-build" >/dev/null
fi

if [ "$check" = yes ]; then
  if [ ! -f "$deps/prefix/lib/libgtest.a" ]; then
    stage "GoogleTest for Windows (the first time only)"
    cmake -S /usr/src/googletest -B "$deps/gtest-build" -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-x86_64.cmake" \
      -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$PWD/$deps/prefix" >/dev/null
    run_showing_progress cmake --build "$deps/gtest-build" -j "$jobs"
    cmake --install "$deps/gtest-build" >/dev/null
  fi

  # Wine runs the test program when the build lists its tests. One server for
  # every run, and its helper processes started here, away from any pipe that a
  # caller (ctest) waits to see closed.
  stage "a Wine prefix for the build's own use"
  export WINEPREFIX="$PWD/$out/wine" WINEDEBUG=-all
  # Wine names the files it sees in the locale's encoding: without a UTF-8
  # locale a name like "é日本.bmp" cannot reach Windows programs.
  export LC_ALL=C.UTF-8
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    # A new prefix restarts its server once set up: let that happen first.
    wineboot --init >/dev/null 2>&1 </dev/null || true
    wineserver -w
  fi
  wineserver -p 2>/dev/null || true  # already running for this prefix: fine
  trap 'wineserver -k 2>/dev/null || true' EXIT
  wine cmd /c exit >/dev/null 2>&1 </dev/null || true
fi

tests=OFF
[ "$check" = yes ] && tests=ON
stage "morvalin.exe$([ "$tests" = ON ] && echo " and its tests")"
# The toolchain is read when the build folder is first configured only;
# naming it again would make CMake warn that it went unused.
toolchain=()
[ -f "$out/CMakeCache.txt" ] || toolchain=(-DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake)
cmake -S . -B "$out" "${toolchain[@]}" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_PREFIX_PATH="$PWD/$deps/prefix" -DMORVALIN_TESTS="$tests" >/dev/null
cmake --build "$out" -j "$jobs"
(cd "$out" && cpack >/dev/null)
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$out/CMakeCache.txt")
zip="$out/morvalin-$version-win64.zip"
[ -f "$zip" ] || { echo "cpack made no $zip" >&2; exit 1; }
echo "built $out/morvalin.exe and $zip ($(du -k "$zip" | cut -f1) KiB)"

[ "$check" = yes ] || exit 0

# The checks under Wine, in a file of their own; they use this script's
# stage, out, jobs, version and zip.
. scripts/windows-checks.sh
