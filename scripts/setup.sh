#!/usr/bin/env bash
# Sets morvalin up on a Debian machine: installs what is missing, builds in
# release mode into build/ and converts the sample bitmap.
#   scripts/setup.sh          build and convert samples/sample.bmp
#   scripts/setup.sh --test   the same, then build and run every test
set -euo pipefail
cd "$(dirname "$0")/.."

with_tests=OFF
case "${1:-}" in
  "") ;;
  --test) with_tests=ON ;;
  *) echo "usage: scripts/setup.sh [--test]" >&2; exit 2 ;;
esac

packages=(cmake make g++ libpng-dev zlib1g-dev)
if [ "$with_tests" = ON ]; then
  packages+=(libgtest-dev)
fi

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "installing: ${missing[*]}"
  if [ "$(id -u)" -ne 0 ]; then
    echo "run as root (apt-get needs it) to install: ${missing[*]}" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DMORVALIN_TESTS="$with_tests"
cmake --build build -j "$jobs"

# The exit status is 1 after a successful conversion.
status=0
./build/morvalin samples/sample.bmp build/sample.png || status=$?
if [ "$status" -ne 1 ]; then
  echo "converting samples/sample.bmp failed (exit status $status)" >&2
  exit 1
fi
echo "converted samples/sample.bmp to build/sample.png"

if [ "$with_tests" = ON ]; then
  (cd build && ctest --output-on-failure -j "$jobs")
fi
