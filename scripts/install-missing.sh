# Sourced by the set-up scripts: install_missing PACKAGE... installs, with
# apt-get, those of the Debian packages that are not installed yet.
install_missing() {
  local missing=() package
  for package in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$package")
    fi
  done
  [ "${#missing[@]}" -eq 0 ] && return 0
  echo "installing: ${missing[*]}"
  if [ "$(id -u)" -ne 0 ]; then
    echo "run as root (apt-get needs it) to install: ${missing[*]}" >&2
    return 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
}

# What the test suite needs besides the build: groff checks the manual page;
# strace makes system calls fail; Pillow is an independent reader of bitmaps;
# two ssh servers of the tests' own run the README's recipe for many machines.
test_packages=(libgtest-dev groff-base man-db strace python3-pil openssh-server openssh-client parallel rsync)
