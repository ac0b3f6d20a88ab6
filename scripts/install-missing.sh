# Sourced by the set-up scripts: install_missing PACKAGE... installs, with
# apt-get, those of the Debian packages that are not installed yet.

# What starts at boot: the unit files systemctl reports enabled, and the init
# scripts linked to start in a runlevel. One line each, sorted.
enabled_at_boot() {
  {
    if command -v systemctl >/dev/null 2>&1; then
      systemctl --root=/ list-unit-files --state=enabled --no-legend 2>/dev/null | awk '{ print "unit " $1 }'
    fi
    local link
    for link in /etc/rc[2-5S].d/S*; do
      [ -L "$link" ] || [ -e "$link" ] || continue
      link=${link##*/}
      echo "sysv ${link#S??}"
    done
  } | sort -u
}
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
  # Services the packages would start or enable (openssh-server's ssh,
  # sysstat's timers, which come with parallel, rsync's daemon) are left as
  # the machine had them: the build and the tests only need the programs.
  # policy-rc.d keeps them from starting; what the maintainer scripts enable
  # is disabled again afterwards, through systemctl's own view of the units.
  local policy=/usr/sbin/policy-rc.d made_policy= before after
  before=$(enabled_at_boot)
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' > "$policy" && chmod 755 "$policy" && made_policy=yes
  fi
  local status=0
  if apt-get update -q; then
    # Said before anything changes: installed packages their dependencies
    # need newer (libc6, say) are upgraded too.
    local upgrades
    upgrades=$(apt-get -s install --no-install-recommends "${missing[@]}" 2>/dev/null |
               awk '$1 == "Inst" && $3 ~ /^\[/ { printf " %s", $2 }')
    [ -n "$upgrades" ] && echo "upgrading, as those need:$upgrades"
    apt-get install -y -q --no-install-recommends "${missing[@]}" || status=$?
    echo "apt's cache holds the packages downloaded ($(du -sh /var/cache/apt 2>/dev/null | cut -f1)): 'apt-get clean' frees it"
  else
    status=$?
  fi
  [ -n "$made_policy" ] && rm -f "$policy"
  after=$(enabled_at_boot)
  local entry
  while read -r entry; do
    case $entry in
      unit\ *) systemctl --root=/ --quiet disable "${entry#unit }" >/dev/null 2>&1 || true ;;
      sysv\ *) update-rc.d "${entry#sysv }" disable >/dev/null 2>&1 || true ;;
    esac
  done < <(comm -13 <(echo "$before") <(echo "$after"))
  return $status
}

# What the test suite needs besides the build: groff checks the manual page
# and lintian the Debian package;
# strace makes system calls fail; Pillow, ImageMagick and netpbm write
# bitmaps of every kind and read them independently;
# two ssh servers of the tests' own run the README's recipe for many machines
# (openssh-server is installed with its system service neither started nor
# enabled).
test_packages=(libgtest-dev groff-base man-db strace python3-pil imagemagick netpbm openssh-server openssh-client
               parallel rsync lintian)
