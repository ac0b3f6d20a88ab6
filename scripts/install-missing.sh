# Sourced by the set-up scripts: install_missing PACKAGE... installs, with
# apt-get, those of the Debian packages that are not installed yet.

# What decides what starts at boot, as it lies on disk, so that it can be
# compared whether or not systemd runs (a container, a chroot): every
# symbolic link under /etc/systemd/system (units enabled, aliases such as
# sshd.service) with its target, the folders there (sysstat.service.wants),
# and every entry of the init scripts' runlevel folders (S and K links). One
# line each, sorted.
boot_links() {
  {
    if [ -d /etc/systemd/system ]; then
      find /etc/systemd/system -type l -printf 'link %p -> %l\n' 2>/dev/null
      find /etc/systemd/system -mindepth 1 -type d -printf 'dir %p\n' 2>/dev/null
    fi
    local entry
    for entry in /etc/rc[0-6S].d/*; do
      [ -L "$entry" ] || continue
      echo "link $entry -> $(readlink "$entry")"
    done
  } | sort -u
}

# Removes what the set-up added to `boot_links` since BEFORE (its output
# then): the links the packages' scripts made, and the folders they made for
# them once empty. Nothing that was there before is touched.
undo_new_boot_links() {
  local before=$1 entry path
  while read -r entry; do
    case $entry in
      link\ *) path=${entry#link }; path=${path%% -> *}; [ -L "$path" ] && rm -f -- "$path" ;;
    esac
  done < <(comm -13 <(echo "$before") <(boot_links))
  # New folders, deepest first, only where now empty.
  while read -r entry; do
    case $entry in
      dir\ *) rmdir -- "${entry#dir }" 2>/dev/null || true ;;
    esac
  done < <(comm -13 <(echo "$before") <(boot_links) | sort -r)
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
  # sysstat's timers, which come with parallel, rsync's daemon, man-db's
  # timer) are left as the machine had them: the build and the tests only
  # need the programs. policy-rc.d keeps them from starting; the boot links
  # the maintainer scripts add are removed again afterwards, compared as they
  # lie on disk, so that nothing the machine had is changed.
  local policy=/usr/sbin/policy-rc.d made_policy= before
  before=$(boot_links)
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
  undo_new_boot_links "$before"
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
