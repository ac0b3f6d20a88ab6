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
  # Services a package would start and enable (openssh-server's ssh) are
  # left as they were: off. The tests only need the programs.
  local policy=/usr/sbin/policy-rc.d made_policy=
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' > "$policy" && chmod 755 "$policy" && made_policy=yes
  fi
  local status=0
  apt-get update -q && apt-get install -y -q --no-install-recommends "${missing[@]}" || status=$?
  [ -n "$made_policy" ] && rm -f "$policy"
  for package in "${missing[@]}"; do
    if [ "$package" = openssh-server ]; then
      deb-systemd-helper disable ssh.service ssh.socket >/dev/null 2>&1 || true
      update-rc.d ssh disable >/dev/null 2>&1 || true
    fi
  done
  return $status
}

# What the test suite needs besides the build: groff checks the manual page
# and lintian the Debian package;
# strace makes system calls fail; Pillow is an independent reader of bitmaps;
# two ssh servers of the tests' own run the README's recipe for many machines
# (openssh-server is installed with its system service neither started nor
# enabled).
test_packages=(libgtest-dev groff-base man-db strace python3-pil openssh-server openssh-client parallel rsync
               lintian)
