#!/bin/sh
# Installs the build the way a user would and runs what was installed.
#   install_test.sh prefix BUILD_DIR SOURCE_DIR VERSION   cmake --install into a fresh prefix
#   install_test.sh deb    BUILD_DIR SOURCE_DIR VERSION   cpack, then dpkg -x into a throwaway root
#   install_test.sh user   BUILD_DIR SOURCE_DIR VERSION   the README's install for one user, run as
#                                                         an ordinary user when this runs as root
set -eu
# The manual page quotes Japanese texts, which need a UTF-8 locale to render;
# C.UTF-8 is on every Debian machine, whatever the environment says.
export LC_ALL=C.UTF-8
mode=$1 build=$2 source=$3 version=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

# Converts the sample with the installed binary and with the build's own: the
# two must write the same bytes, and the usage text must carry the version.
check_installed() {
  binary=$1 manual=$2
  [ -x "$binary" ] || fail "no executable at $binary"
  [ -f "$manual" ] || fail "no manual page at $manual"
  # A compressed page is read as man reads it.
  case $manual in
    *.gz) gzip -dc "$manual" > "$work/page.1"; manual=$work/page.1 ;;
  esac
  cp "$source/samples/sample.bmp" "$work/sample.bmp"
  status=0; "$binary" "$work/sample.bmp" || status=$?
  [ "$status" -eq 1 ] || fail "installed binary exited with $status on the sample"
  "$build/morvalin" "$source/samples/sample.bmp" "$work/expected.png" || true
  cmp "$work/sample.png" "$work/expected.png" || fail "installed binary wrote other bytes"
  "$binary" --help | grep -q "version $version" || fail "usage text lacks version $version"
  grep -q "^\.TH MORVALIN 1 .*\"morvalin $version\"" "$manual" || fail "manual page lacks version $version"
  # The manual page must format without a single warning, on every device
  # and with or without preconv.
  for device in utf8 ascii latin1; do
    for preconv in -k ""; do
      warnings=$(groff -t $preconv -ww -z -man -T$device "$manual" 2>&1) || fail "groff failed: $warnings"
      [ -z "$warnings" ] || fail "groff -T$device $preconv warnings: $warnings"
    done
  done
  if command -v man >/dev/null 2>&1; then
    warnings=$(MANWIDTH=80 man -l "$manual" 2>&1 >/dev/null)
    [ -z "$warnings" ] || fail "man -l warnings: $warnings"
    MANWIDTH=80 man -l "$manual" 2>/dev/null | grep -q "EXIT STATUS" || fail "man -l rendered nothing"
    MANWIDTH=80 man -l "$manual" 2>/dev/null | grep -q "ReadBmpのエラーです。エラーコード: N" ||
      fail "man -l in UTF-8 lacks the Japanese messages"
    # In the C locale, as on a minimal machine: every message readable in
    # Latin letters, and not one warning.
    warnings=$(env -u LC_ALL LANG=C MANWIDTH=80 man -l "$manual" 2>&1 >/dev/null)
    [ -z "$warnings" ] || fail "man -l in the C locale warns: $warnings"
    c_page=$(env -u LC_ALL LANG=C MANWIDTH=80 man -l "$manual" 2>/dev/null)
    for message in "ReadBmp no era desu. Era kodo: N" "Mitsukaranai fairu: source" "SavePng no era desu. Era kodo: N"; do
      echo "$c_page" | grep -qF "$message" || fail "man -l in the C locale lacks '$message'"
    done
  fi
}

case $mode in
  prefix)
    cmake --install "$build" --prefix "$work/prefix" >/dev/null
    check_installed "$work/prefix/bin/morvalin" "$work/prefix/share/man/man1/morvalin.1.gz"
    ;;
  deb)
    arch=$(dpkg --print-architecture)
    (cd "$build" && cpack -G DEB -B "$work/package" >/dev/null)
    deb="$work/package/morvalin_${version}_${arch}.deb"
    [ -f "$deb" ] || fail "no package named $(basename "$deb"): $(ls "$work/package")"
    depends=$(dpkg-deb -f "$deb" Depends)
    echo "$depends" | grep -q 'libpng16-16' || fail "package does not depend on libpng: $depends"
    [ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "package version is not $version"
    # The package as Debian makes them: not one error or warning from lintian.
    # Its scratch files (mldbm-elf-*) go to a folder of the test's own.
    if command -v lintian >/dev/null 2>&1; then
      mkdir -p "$work/lintian-tmp"
      report=$(TMPDIR="$work/lintian-tmp" lintian --fail-on error,warning "$deb" 2>&1) ||
        fail "lintian: $(echo "$report" | grep -v 'root privileges')"
    fi
    dpkg-deb -x "$deb" "$work/root"
    check_installed "$work/root/usr/bin/morvalin" "$work/root/usr/share/man/man1/morvalin.1.gz"
    [ -f "$work/root/usr/share/doc/morvalin/copyright" ] || fail "no copyright file"
    ;;
  user)
    # The commands as the README prints them, with a home of their own.
    awk '/^For one user/ { section = 1; next }
         section && /^```sh$/ { inside = 1; next }
         inside && /^```$/ { exit }
         inside { print }' "$source/README.md" > "$work/user-install.sh"
    [ -s "$work/user-install.sh" ] || fail "no per-user install in the README"
    # Run where the README's commands are run: beside the build tree.
    mkdir "$work/home" "$work/tree"
    ln -s "$build" "$work/tree/build"
    chmod 755 "$work"
    # An ordinary user can only install from a tree it can read (a clone in
    # /root is not one); the README says so, and such a tree is tested as root.
    if [ "$(id -u)" -eq 0 ] && su -s /bin/sh nobody -c "test -r '$build/morvalin'"; then
      chown 65534:65534 "$work/home"
      su -s /bin/sh nobody -c "cd '$work/tree' && HOME='$work/home' sh -e '$work/user-install.sh'" ||
        fail "the per-user install failed for an ordinary user"
    else
      (cd "$work/tree" && HOME="$work/home" sh -e "$work/user-install.sh") || fail "the per-user install failed"
    fi
    check_installed "$work/home/.local/bin/morvalin" "$work/home/.local/share/man/man1/morvalin.1"
    ;;
  *) fail "unknown mode $mode" ;;
esac
echo "ok: $mode"
