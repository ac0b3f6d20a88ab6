# The checks of the Windows build under Wine, read by
# scripts/build-windows.sh --check once it has built morvalin.exe, its tests
# and the zip (its stage, out, jobs, version and zip are set): the test
# suite, the zip as a Windows user gets it, every seed bitmap through this
# build and the Linux one (build/) compared, the batch file of
# doc/windows.md under Wine's cmd.exe, a console as a terminal user has it,
# and the Windows file tests as a user who is not root. Ends with the
# status of them all.

stage "the test suite under Wine"
(cd "$out" && ctest -j "$jobs" --output-on-failure --timeout 600)
if [ "$(id -u)" -eq 0 ]; then
  echo "(WindowsFiles.AReadOnlyOutputIsAWriteError is skipped as root: Wine running as root writes"
  echo " read-only files, which Windows refuses; it runs as nobody at the end of this check)"
fi

# The zip as a Windows user gets it: the note for Windows with CR LF line
# ends, and the help pointing to it.
zip_ok=yes
note=$(unzip -p "$zip" "morvalin-$version-win64/WINDOWS.txt" 2>/dev/null || true)
# One top folder, and nothing beside it.
outside=$(unzip -Z1 "$zip" | grep -vc "^morvalin-$version-win64/" || true)
[ "$outside" -eq 0 ] || { echo "zip: $outside entries outside morvalin-$version-win64/"; zip_ok=no; }
unzip -Z1 "$zip" | grep -q "README.md" && { echo "zip: holds the Linux README"; zip_ok=no; }
lines=$(printf '%s\n' "$note" | wc -l)
crlf=$(printf '%s\n' "$note" | grep -c $'\r$' || true)
{ [ "$lines" -gt 50 ] && [ "$crlf" -eq "$lines" ]; } || { echo "zip: WINDOWS.txt missing or not CR LF ($crlf of $lines lines)"; zip_ok=no; }
wine "$out/morvalin.exe" --help 2>/dev/null | grep -q 'WINDOWS.txt' || { echo "zip: the help does not name WINDOWS.txt"; zip_ok=no; }
echo "zip: $([ "$zip_ok" = yes ] && echo ok || echo FAILED)"

# Every seed bitmap through both builds: same exit status, same message (the
# Windows one with CR LF line ends), same PNG bytes.
[ -x build/morvalin ] && [ -x build/fuzz/morvalin_seeds ] ||
  { echo "no Linux build with tests in build/: run scripts/setup.sh --test first" >&2; exit 1; }
work=$(mktemp -d)
trap 'wineserver -k 2>/dev/null; rm -rf "$work"' EXIT
build/fuzz/morvalin_seeds "$work/seeds" >/dev/null
total=0 differ=0
stage "every seed bitmap through both builds"
# One comparison of both builds on a bitmap: 0 when they agree; what
# differed goes to $why.
compare_builds() {
  local bitmap=$1 linux_status=0 windows_status=0 linux_out windows_out expected_out
  rm -f "$work/linux.png" "$work/windows.png"
  linux_out=$(build/morvalin "$bitmap" "$work/linux.png" 2>/dev/null) || linux_status=$?
  windows_out=$(wine "$out/morvalin.exe" "$bitmap" "$work/windows.png" 2>/dev/null) || windows_status=$?
  expected_out=$(printf '%s' "$linux_out" | sed 's/$/\r/')
  why=""
  [ "$linux_status" = "$windows_status" ] || why="$why status $linux_status / $windows_status;"
  [ "$expected_out" = "$windows_out" ] || why="$why standard output;"
  if [ -f "$work/linux.png" ] || [ -f "$work/windows.png" ]; then
    cmp -s "$work/linux.png" "$work/windows.png" || why="$why PNG;"
  fi
  [ -z "$why" ]
}
for bitmap in "$work/seeds"/*; do
  # The seeds that declare pictures of billions of pixels take half a minute
  # each; the fuzz target leaves them out for the same reason.
  case "$(basename "$bitmap")" in big-*) continue ;; esac
  total=$((total + 1))
  compare_builds "$bitmap" && continue
  # Wine now and then stumbles while busy: a difference counts when it
  # comes again, and one that does not is still named.
  first=$why
  if compare_builds "$bitmap"; then
    echo "differed once, not again (Wine):$first $(basename "$bitmap")"
    continue
  fi
  differ=$((differ + 1))
  echo "differs: $(basename "$bitmap") ($why)"
done
echo "$total bitmaps, $differ differ between the Linux and the Windows build"

stage "the batch file of doc/windows.md under Wine's cmd.exe"
# The batch file for a folder, as doc/windows.md prints it, under Wine's cmd.exe: good
# bitmaps, one that is not a bitmap, one whose PNG exists already.
awk '/^## A folder on Windows/ { section = 1; next }
     section && /^```bat$/ { inside = 1; next }
     inside && /^```$/ { exit }
     inside { print }' doc/windows.md | sed 's/$/\r/' > "$work/convert-all.bat"
[ -s "$work/convert-all.bat" ] || { echo "no batch file in doc/windows.md" >&2; exit 1; }
mkdir "$work/folder"
cp "$out/morvalin.exe" "$work/folder/"
cp samples/sample.bmp "$work/folder/one.bmp"
cp samples/sample.bmp "$work/folder/two with blanks.BMP"
cp samples/sample.bmp "$work/folder/taken.bmp"
printf 'old' > "$work/folder/taken.png"
printf 'not a bitmap' > "$work/folder/broken.bmp"
batch_status=0
summary=$(cd "$work/folder" && wine cmd /c "$work/convert-all.bat" 2>/dev/null | tr -d '\r') || batch_status=$?
build/morvalin samples/sample.bmp "$work/expected.png" || true
batch_ok=yes
[ "$summary" = "2 converted, 2 failed" ] || { echo "batch summary: $summary"; batch_ok=no; }
[ "$batch_status" -ne 0 ] || { echo "batch exit status 0 despite failures"; batch_ok=no; }
for png in one.png "two with blanks.png"; do
  cmp -s "$work/folder/$png" "$work/expected.png" || { echo "batch: $png missing or wrong"; batch_ok=no; }
done
[ "$(cat "$work/folder/taken.png")" = old ] || { echo "batch: taken.png was overwritten"; batch_ok=no; }
[ ! -e "$work/folder/broken.png" ] || { echo "batch: broken.png was left"; batch_ok=no; }
echo "batch file: $([ "$batch_ok" = yes ] && echo ok || echo FAILED)"

stage "a console, as a terminal user has it"
# A console, as a user at a terminal has it: Wine gives the program a console
# on a terminal (here a pseudo-terminal made by script(1)) and shows what the
# program writes there. The Japanese lines come through WriteConsoleW, with a
# name outside code page 932 intact; Ctrl+C in the middle of a write leaves
# only the source.
console_ok=yes
exe="$PWD/$out/morvalin.exe"
mkdir "$work/console"
shown=$(cd "$work/console" && script -qec "wine '$exe' 'nothere$(printf '\316\251').bmp'" /dev/null |
        tr -d '\r') || true
case "$shown" in
  *"$(printf '\350\246\213\343\201\244\343\201\213\343\202\211\343\201\252\343\201\204\343\203\225\343\202\241\343\202\244\343\203\253'): nothere$(printf '\316\251').bmp"*) ;;
  *) echo "console: the not-found line did not show as written: $shown"; console_ok=no ;;
esac
width=3000 height=2000
le32() { printf "$(printf '\\%03o\\%03o\\%03o\\%03o' $(($1 & 255)) $(($1 >> 8 & 255)) $(($1 >> 16 & 255)) $(($1 >> 24 & 255)))"; }
{
  printf 'BM'; le32 $((54 + width * height * 3)); le32 0; le32 54; le32 40; le32 "$width"; le32 "$height"
  printf '\001\000\030\000'; le32 0; le32 $((width * height * 3)); le32 2835; le32 2835; le32 0; le32 0
  head -c $((width * height * 3)) /dev/urandom
} > "$work/console/noise.bmp"
(
  for _ in $(seq 400); do ls -A "$work/console" | grep -q '^\.morvalin-' && break; sleep 0.05; done
  printf '\003'; sleep 5
) | (cd "$work/console" && script -qec "wine '$exe' noise.bmp" /dev/null >/dev/null) || true
# The system removes a dead process's files as it closes its handles.
for _ in $(seq 50); do [ "$(ls -A "$work/console")" != noise.bmp ] || break; sleep 0.1; done
left=$(ls -A "$work/console")
if [ "$left" = "noise.bmp" ]; then :
elif [ "$left" = "$(printf 'noise.bmp\nnoise.png')" ]; then echo "console: the conversion ended before Ctrl+C (not checked)"
else echo "console: Ctrl+C during the write left: $left"; console_ok=no
fi
echo "console: $([ "$console_ok" = yes ] && echo ok || echo FAILED)"

stage "the Windows file tests as a user who is not root"
# Windows refuses read-only files to their owner, but Wine running as root
# writes them: the Windows file tests run again as a user who is not root, in
# a Wine prefix of that user's own.
user_ok=yes
if [ "$(id -u)" -eq 0 ] && id nobody >/dev/null 2>&1; then
  home="$work/nobody"
  mkdir -p "$home/bin/tests"
  cp "$out/morvalin.exe" "$home/bin/"
  cp "$out/tests/morvalin_tests.exe" "$home/bin/tests/"
  chmod -R a+rX "$work"
  chown -R nobody "$home"
  if ! su nobody -s /bin/sh -c "cd '$home' && HOME='$home' WINEPREFIX='$home/wine' WINEDEBUG=-all LC_ALL=C.UTF-8 \
       sh -c 'wineboot --init >/dev/null 2>&1 </dev/null; wineserver -w;
              wine bin/tests/morvalin_tests.exe --gtest_filter=WindowsFiles.* </dev/null; status=\$?;
              wineserver -k; exit \$status'" > "$work/nobody.log" 2>&1; then
    cat "$work/nobody.log"; user_ok=no
  elif grep -q SKIPPED "$work/nobody.log"; then
    grep -A1 Skipped "$work/nobody.log"; user_ok=no
  fi
  echo "Windows file tests as nobody: $([ "$user_ok" = yes ] && echo ok || echo FAILED)"
fi
stage "done"
[ "$differ" -eq 0 ] && [ "$batch_ok" = yes ] && [ "$console_ok" = yes ] && [ "$user_ok" = yes ] && [ "$zip_ok" = yes ]
