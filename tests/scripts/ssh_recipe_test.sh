#!/bin/sh
# Runs the recipe of doc/many-machines.md, as printed there, against two
# OpenSSH servers of its own on 127.0.0.1: own ports, host and user keys in a
# temporary folder, its own client configuration and homes. Nothing of the
# machine's ssh set-up is read or changed, and both servers are stopped at the
# end. A server that cannot start fails the test, with the reason.
#   ssh_recipe_test.sh MANY_MACHINES_MD MORVALIN_BINARY SAMPLE_BMP
set -eu
readme=$1 binary=$2 sample=$3
# Absolute, for the links made to it below.
binary=$(cd "$(dirname "$binary")" && pwd)/$(basename "$binary")
work=$(mktemp -d)
made_privsep_dir=
cleanup() {
  for name in machine1 machine2; do
    HOME="$work/home" ssh -F "$work/ssh_config" -O exit "$name" 2>/dev/null || true
  done
  for pidfile in "$work"/sshd-*.pid; do
    [ -f "$pidfile" ] && kill "$(cat "$pidfile")" 2>/dev/null || true
  done
  [ -n "$made_privsep_dir" ] && rmdir /run/sshd 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
# A test stopped from outside stops its servers too.
trap 'exit 1' HUP INT TERM
fail() { echo "FAIL: $*" >&2; exit 1; }

for tool in sshd ssh ssh-keygen parallel rsync; do
  command -v "$tool" >/dev/null 2>&1 || [ -x "/usr/sbin/$tool" ] ||
    fail "$tool is missing (scripts/setup.sh --test installs it)"
done
sshd=$(command -v sshd || echo /usr/sbin/sshd)

# The recipe: the sh block after the heading.
awk '/^## The recipe/ { section = 1; next }
     section && /^```sh$/ { inside = 1; next }
     inside && /^```$/ { exit }
     inside { print }' "$readme" > "$work/recipe.sh"
[ -s "$work/recipe.sh" ] || fail "no recipe found in $readme"

# Each machine has a home of its own, as real machines do: GNU parallel's
# --cleanup removes its working folders' parents once empty, which races
# with the other machine's mkdir -p when two machines share one home.
mkdir "$work/bin" "$work/home" "$work/remote-home-machine1" "$work/remote-home-machine2" "$work/folder"
ln -s "$binary" "$work/bin/morvalin"
ssh-keygen -q -t ed25519 -N '' -f "$work/host_key"
ssh-keygen -q -t ed25519 -N '' -f "$work/user_key"
cp "$work/user_key.pub" "$work/authorized_keys"
chmod 600 "$work/authorized_keys"
# sshd running as root insists on its privilege separation directory.
if [ "$(id -u)" -eq 0 ] && [ ! -d /run/sshd ]; then
  mkdir -m 755 /run/sshd && made_privsep_dir=yes
fi

user=$(id -un)
start_server() {
  name=$1
  for attempt in 1 2 3 4 5 6 7 8 9 10; do
    port=$(( 20000 + ($$ * 7 + attempt * 131 + ${#name} * 17) % 40000 ))
    cat > "$work/sshd-$name.conf" <<EOF
Port $port
ListenAddress 127.0.0.1
HostKey $work/host_key
AuthorizedKeysFile $work/authorized_keys
PidFile $work/sshd-$name.pid
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
StrictModes no
UsePAM no
UseDNS no
SetEnv PATH=$work/bin:/usr/local/bin:/usr/bin:/bin
ForceCommand $work/login-$name
EOF
    # sshd sets HOME from the password database: each login's command is
    # run in the machine's own home instead.
    printf '#!/bin/sh\nHOME=%s; export HOME\ncd "$HOME" || exit 1\nexec "${SHELL:-/bin/sh}" -c "$SSH_ORIGINAL_COMMAND"\n' \
      "$work/remote-home-$name" > "$work/login-$name"
    chmod 755 "$work/login-$name"
    : > "$work/sshd-$name.log"
    if "$sshd" -f "$work/sshd-$name.conf" -E "$work/sshd-$name.log" 2>>"$work/sshd-$name.log"; then
      for wait in 1 2 3 4 5 6 7 8 9 10; do
        [ -s "$work/sshd-$name.pid" ] && break
        sleep 0.2
      done
      if [ -s "$work/sshd-$name.pid" ]; then
        printf 'Host %s\n  HostName 127.0.0.1\n  Port %s\n' "$name" "$port" >> "$work/ssh_config"
        return 0
      fi
    fi
  done
  fail "sshd for $name cannot start: $(cat "$work/sshd-$name.log")"
}
: > "$work/ssh_config"
start_server machine1
start_server machine2
cat >> "$work/ssh_config" <<EOF
Host *
  User $user
  IdentityFile $work/user_key
  IdentitiesOnly yes
  UserKnownHostsFile $work/known_hosts
  StrictHostKeyChecking accept-new
  BatchMode yes
  GSSAPIAuthentication no
  ControlMaster auto
  ControlPath $work/control-%C
  ControlPersist 30
EOF
for name in machine1 machine2; do
  HOME="$work/home" ssh -F "$work/ssh_config" "$name" true 2>"$work/ssh.log" ||
    fail "cannot log in to $name: $(cat "$work/ssh.log") $(cat "$work/sshd-$name.log")"
done

# Bitmaps: awkward names, one that is not a bitmap, and two that map to one PNG.
"$binary" "$sample" "$work/expected.png" || true
cp "$sample" "$work/folder/plain.bmp"
cp "$sample" "$work/folder/with blanks.bmp"
cp "$sample" "$work/folder/-d.bmp"
cp "$sample" "$work/folder/pic.bmp"
cp "$sample" "$work/folder/pic.BMP"
printf 'not a bitmap' > "$work/folder/broken.bmp"
printf 'machine1\nmachine2\n' > "$work/folder/machines"

# Pasted into a shell, as a user would: the shell goes on afterwards, with
# the recipe's status in $?.
output=$(cd "$work/folder" && HOME="$work/home" PATH="$work/bin:$PATH" \
  PARALLEL_SSH="ssh -F $work/ssh_config" sh -c '. "$1"; echo "shell still open, status $?"' sh "$work/recipe.sh" \
  2>"$work/errors")
summary=$(echo "$output" | head -n 1)
[ "$summary" = "4 converted, 2 failed" ] || fail "summary: $output; $(cat "$work/errors")"
[ "$(echo "$output" | tail -n 1)" = "shell still open, status 1" ] || fail "after the recipe: $output"
for stem in plain 'with blanks' -d pic; do
  cmp -s "$work/folder/$stem.png" "$work/expected.png" || fail "'$stem.png' missing or wrong"
  [ -f "$work/folder/$stem.bmp" ] || fail "'$stem.bmp' was deleted"
done
[ -f "$work/folder/pic.BMP" ] || fail "pic.BMP was deleted"
grep -Eq 'failed: ./pic.(bmp|BMP) \(./pic.png: File exists\)' "$work/errors" || fail "taken name not reported"
[ "$(grep -c 'failed: ./broken.bmp' "$work/errors")" -eq 1 ] || fail "broken.bmp not reported once"
! grep -q rsync "$work/errors" || fail "rsync's own errors reached the output: $(grep rsync "$work/errors")"
[ ! -e "$work/folder/broken.png" ] || fail "a failed conversion left broken.png"
left=$(cd "$work/folder" && ls | tr '\n' '|')
[ "$left" = "-d.bmp|-d.png|broken.bmp|machines|pic.BMP|pic.bmp|pic.png|plain.bmp|plain.png|with blanks.bmp|with blanks.png|" ] ||
  fail "files left: $left"
[ -z "$(find "$work"/remote-home-* -type f 2>/dev/null)" ] ||
  fail "files left on the machines: $(find "$work"/remote-home-* -type f)"
echo "ok"
