#!/usr/bin/env bash
# For maintainers: proves the README's two set-up commands on a fresh machine.
# Bootstraps a minimal Debian (12, bookworm, unless --release names another,
# such as trixie for 13; debootstrap --variant=minbase, from the Debian
# archive this machine's apt already uses), clones the repository's
# committed HEAD into it, and runs there, as root, with no environment but
# PATH and HOME (no locale, no sudo, nothing installed but git):
#   scripts/setup.sh && scripts/setup.sh --test
# or, with --ci, what CI runs (.ci/run). Without --ci it then does what the
# README tells one user without root: a clone in a new user's home,
# scripts/setup.sh as that user, the two install lines, and a conversion by
# the installed program. It prints each command's exit status, the end of
# its output and how long it took, and whether the services enabled at boot
# are still the ones the fresh machine had.
#   scripts/fresh-machine.sh [--release NAME] [--ci] [DIR]
# (as root; DIR defaults to build-fresh, or build-fresh-NAME for another
# release)
# Takes several minutes: too slow for every CI run.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/install-missing.sh
install_missing debootstrap git

if [ "$(id -u)" -ne 0 ]; then
  echo "run as root: debootstrap and chroot need it" >&2
  exit 1
fi

commands=("scripts/setup.sh" "scripts/setup.sh --test")
release=bookworm
while [ $# -gt 0 ]; do
  case $1 in
    --ci) commands=(".ci/run"); shift ;;
    --release) release=${2:?--release needs a name}; shift 2 ;;
    *) break ;;
  esac
done
default_dir=build-fresh
[ "$release" = bookworm ] || default_dir=build-fresh-$release
dir=${1:-$default_dir}
root="$dir/root"
repo=$(pwd)

# The archive and security archive apt is configured with here, as apt
# itself reports them; no host name is written down anywhere. Another
# release is taken from the same archives.
archive_for() {
  apt-cache policy | awk -v suite="$1/main" '$3 == suite { print $2; exit }'
}
host_release=$(. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")
archive=$(archive_for "$host_release")
security=$(archive_for "$host_release-security")
[ -n "$archive" ] || { echo "apt has no $host_release archive configured" >&2; exit 1; }

mounted=()
cleanup() {
  local i
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do umount -l "${mounted[i]}" 2>/dev/null || true; done
}
trap cleanup EXIT

# A new root every time: a machine left from an earlier run is not fresh.
# Nothing may still be mounted in the old one (its /dev is the host's).
if [ -d "$root" ] && grep -q " $(realpath "$root")/" /proc/mounts; then
  echo "something is still mounted under $root; unmount it first" >&2
  exit 1
fi
rm -rf --one-file-system "$root"
mkdir -p "$root"
echo "== bootstrapping a minimal Debian $release into $root"
debootstrap --variant=minbase --include=git "$release" "$root" "$archive" >"$dir/debootstrap.log" 2>&1 ||
  { tail -20 "$dir/debootstrap.log"; exit 1; }
{
  echo "deb $archive $release main"
  echo "deb $archive $release-updates main"
  [ -n "$security" ] && echo "deb $security $release-security main"
} > "$root/etc/apt/sources.list"
cp /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true

for point in proc dev; do
  mkdir -p "$root/$point"
done
mount -t proc proc "$root/proc" && mounted+=("$root/proc")
mount --rbind /dev "$root/dev" && mount --make-rslave "$root/dev" && mounted+=("$root/dev")

rm -rf "$root/root/morvalin"
git clone -q "$repo" "$root/root/morvalin"
echo "== cloned $(git -C "$root/root/morvalin" log -1 --format='%h %s')"

run_in_root() {
  chroot "$root" /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
    /bin/sh -c "cd /root/morvalin && $1"
}

# What decides what starts at boot, as it lies on disk: the links under
# /etc/systemd/system and in the runlevel folders.
enabled_units() {
  chroot "$root" /bin/bash -c '. /root/morvalin/scripts/install-missing.sh && boot_links'
}
units_before=$(enabled_units)

result=0
for command in "${commands[@]}"; do
  log="$dir/$(echo "$command" | sed 's/^\.//' | tr ' /' '__').log"
  status=0
  started=$(date +%s)
  run_in_root "$command" >"$log" 2>&1 || status=$?
  echo "== $command: exit status $status after $(( $(date +%s) - started )) s"
  tail -n 6 "$log" | sed 's/^/   /'
  [ "$status" -eq 0 ] || result=1
done
if [ "${commands[0]}" != .ci/run ]; then
  # The user's own clone, as the README has it: root's tree is not theirs.
  user=reader
  chroot "$root" useradd -m -s /bin/sh "$user"
  git clone -q "$repo" "$root/home/$user/morvalin"
  chroot "$root" chown -R "$user:$user" "/home/$user/morvalin"
  log="$dir/user.log"
  status=0
  started=$(date +%s)
  chroot --userspec="$user:$user" "$root" /usr/bin/env -i PATH=/usr/local/bin:/usr/bin:/bin HOME="/home/$user" \
    /bin/sh -c 'cd "$HOME/morvalin" && scripts/setup.sh &&
      install -D -m 755 build/morvalin ~/.local/bin/morvalin &&
      install -D -m 644 build/morvalin.1 ~/.local/share/man/man1/morvalin.1 &&
      { status=0; ~/.local/bin/morvalin samples/sample.bmp "$HOME/sample.png" || status=$?; [ "$status" -eq 1 ]; } &&
      echo "the installed program converted samples/sample.bmp"' >"$log" 2>&1 || status=$?
  echo "== as the user $user: setup.sh, install, convert: exit status $status after $(( $(date +%s) - started )) s"
  tail -n 3 "$log" | sed 's/^/   /'
  [ "$status" -eq 0 ] || result=1
fi
units_after=$(enabled_units)
if [ "$units_before" = "$units_after" ]; then
  echo "== services enabled at boot: as before"
else
  echo "== services enabled at boot changed:"
  diff <(echo "$units_before") <(echo "$units_after") | sed -n 's/^[<>] /   /p'
  result=1
fi
exit "$result"
