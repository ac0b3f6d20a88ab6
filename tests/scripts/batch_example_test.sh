#!/bin/sh
# Runs the README's recipe for a folder of bitmaps, as printed there, on a
# folder of bitmaps whose names are awkward on a command line.
#   batch_example_test.sh README MORVALIN_BINARY SAMPLE_BMP
set -eu
readme=$1 binary=$2 sample=$3
# Absolute, for the links made to it below.
binary=$(cd "$(dirname "$binary")" && pwd)/$(basename "$binary")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# The first sh block after the section heading.
awk '/^### A folder of bitmaps/ { section = 1; next }
     section && /^```sh$/ { inside = 1; next }
     inside && /^```$/ { exit }
     inside { print }' "$readme" > "$work/example.sh"
[ -s "$work/example.sh" ] || fail "no example found in $readme"

# The manual page prints the same recipe, escaped for troff.
manual=$(dirname "$readme")/doc/morvalin.1.in
awk '/^Convert every bitmap of a folder/ { section = 1; next }
     section && /^\.EX$/ { inside = 1; next }
     inside && /^\.EE$/ { exit }
     inside { print }' "$manual" |
  sed -e 's/\\(aq/'"'"'/g' -e 's/\\-/-/g' -e 's/\\\\/\\/g' > "$work/manual.sh"
cmp -s "$work/example.sh" "$work/manual.sh" ||
  fail "the manual page's folder recipe differs from the README's: $(diff "$work/example.sh" "$work/manual.sh" | head -5)"

mkdir "$work/bin" "$work/folder"
ln -s "$binary" "$work/bin/morvalin"
"$binary" "$sample" "$work/expected.png" || true

stems='plain|with blanks|-d|-h|--help|line
break'
run_example() {
  (cd "$work/folder" && PATH="$work/bin:$PATH" sh "$work/example.sh" 2>"$work/errors")
}

old_ifs=$IFS; IFS='|'
for stem in $stems; do cp "$sample" "$work/folder/$stem.bmp"; done
IFS=$old_ifs
cp "$sample" "$work/folder/LOUD.BMP"

expect_converted() {
  old_ifs=$IFS; IFS='|'
  for stem in $stems LOUD; do
    cmp -s "$work/folder/$stem.png" "$work/expected.png" || fail "'$stem.png' missing or wrong"
    [ -f "$work/folder/$stem.bmp" ] || [ "$stem" = LOUD ] || fail "'$stem.bmp' was deleted"
  done
  IFS=$old_ifs
}

# Every file converts: the summary counts 7 and the status is 0.
summary=$(run_example) || fail "status not 0 with no failure: $summary $(cat "$work/errors")"
[ "$summary" = "7 converted, 0 failed" ] || fail "summary: $summary"
expect_converted

# A second run converts nothing: every PNG name is taken, and no PNG is
# overwritten.
touch -d '2000-01-01' "$work/folder/"*.png
status=0; summary=$(run_example) || status=$?
[ "$summary" = "0 converted, 7 failed" ] || fail "summary over existing PNGs: $summary"
[ -z "$(find "$work/folder" -name '*.png' -newer "$work/example.sh")" ] || fail "an existing PNG was written"
expect_converted
rm -f "$work/folder/"*.png

# One bitmap that cannot be read: counted as a failure, named on standard
# error, and the status is no longer 0.
printf 'not a bitmap' > "$work/folder/broken.bmp"
status=0; summary=$(run_example) || status=$?
[ "$summary" = "7 converted, 1 failed" ] || fail "summary with a failure: $summary"
[ "$status" -ne 0 ] || fail "status 0 despite a failure"
grep -q 'failed: ./broken.bmp' "$work/errors" || fail "failure not named: $(cat "$work/errors")"
[ ! -e "$work/folder/broken.png" ] || fail "a failed conversion left broken.png"

# Two bitmaps that map to one PNG, with -d: one is converted and deleted,
# the other fails and stays; both pictures survive.
rm -rf "$work/folder"; mkdir "$work/folder"
sed 's/morvalin "\$1"/morvalin -d "$1"/' "$work/example.sh" > "$work/example-d.sh"
grep -q 'morvalin -d "\$1"' "$work/example-d.sh" || fail "no place for -d in the example"
# pic.BMP is another picture: the sample with a pixel changed (the byte
# before the last row's padding byte).
cp "$sample" "$work/folder/pic.bmp"
{ head -c -2 "$sample"; printf '\001'; tail -c 1 "$sample"; } > "$work/other.bmp"
cp "$work/other.bmp" "$work/folder/pic.BMP"
"$binary" "$work/other.bmp" "$work/other.png" || true
cmp -s "$work/other.png" "$work/expected.png" && fail "the second picture is the first"
status=0
summary=$(cd "$work/folder" && PATH="$work/bin:$PATH" sh "$work/example-d.sh" 2>"$work/errors") || status=$?
[ "$summary" = "1 converted, 1 failed" ] || fail "summary for pic.bmp and pic.BMP: $summary"
[ "$status" -ne 0 ] || fail "status 0 despite a name taken twice"
left=$(cd "$work/folder" && ls | tr '\n' ' ')
if [ "$left" = "pic.BMP pic.png " ]; then
  cmp -s "$work/folder/pic.png" "$work/expected.png" && cmp -s "$work/folder/pic.BMP" "$work/other.bmp" ||
    fail "pic.bmp's PNG or pic.BMP lost"
elif [ "$left" = "pic.bmp pic.png " ]; then
  cmp -s "$work/folder/pic.png" "$work/other.png" && cmp -s "$work/folder/pic.bmp" "$sample" ||
    fail "pic.BMP's PNG or pic.bmp lost"
else
  fail "files left: $left"
fi
grep -Eq 'failed: ./pic.(bmp|BMP) \(./pic.png: File exists\)' "$work/errors" ||
  fail "the taken name is not reported: $(cat "$work/errors")"

# A name that cannot be claimed for another reason is reported with that
# reason, not as taken.
rm -rf "$work/folder"; mkdir "$work/folder"
cp "$sample" "$work/folder/pic.bmp"
mkdir "$work/folder/pic.png"
status=0; summary=$(run_example) || status=$?
[ "$summary" = "0 converted, 1 failed" ] || fail "summary with a folder in the way: $summary"
grep -q 'failed: ./pic.bmp (./pic.png: Is a directory)' "$work/errors" ||
  fail "the reason is not reported: $(cat "$work/errors")"
echo "ok"
