#!/bin/sh
# Runs the README's examples as printed there: the first lines, the test of
# the exit status (plain and under set -e), and the everyday commands.
#   readme_examples_test.sh README MORVALIN_BINARY SAMPLE_BMP
set -eu
readme=$1 binary=$2 sample=$3
binary=$(cd "$(dirname "$binary")" && pwd)/$(basename "$binary")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# The Nth sh block after the line that begins with HEADING.
block() {
  awk -v heading="$1" -v wanted="$2" '
    index($0, heading) == 1 { section = 1; next }
    section && /^```sh$/ { count++; inside = (count == wanted); next }
    inside && /^```$/ { exit }
    inside { print }' "$readme"
}
block '# morvalin' 1 > "$work/first.sh"
block '# morvalin' 2 > "$work/status.sh"
block '## Everyday use' 1 > "$work/everyday.sh"
for example in first status everyday; do
  [ -s "$work/$example.sh" ] || fail "no $example example in $readme"
done

mkdir "$work/bin"
ln -s "$binary" "$work/bin/morvalin"
"$binary" "$sample" "$work/expected.png" || true
fresh() {
  rm -rf "$work/folder"; mkdir "$work/folder"
  cp "$sample" "$work/folder/pic.bmp"
}
run() {  # OPTIONS SCRIPT: runs it in the folder, standard error kept
  (cd "$work/folder" && PATH="$work/bin:$PATH" sh $1 "$2" 2>"$work/errors")
}
same() { cmp -s "$work/folder/$1" "$work/expected.png" || fail "$2: $1 missing or wrong"; }

fresh
run "" "$work/first.sh" || true
same pic.png "the first example"

# The test of the status: true only for a conversion, plain and under set -e.
fresh
out=$(run -e "$work/status.sh") || fail "status example failed: $(cat "$work/errors")"
[ "$out" = "pic.png is ready" ] || fail "status example printed: $out"
same pic.png "the status example"
fresh
printf 'not a bitmap' > "$work/folder/pic.bmp"
out=$(run -e "$work/status.sh") || fail "status example stopped on a failure it handles"
# The program's own message goes to standard output, the example's to standard error.
case $out in *"pic.png is ready"*) fail "a failure taken for a conversion" ;; esac
grep -q '^pic.bmp failed$' "$work/errors" || fail "failure not reported: $(cat "$work/errors")"
# `converted` alone under set -e: a failure stops the script, a conversion does not.
head -n 1 "$work/status.sh" > "$work/function.sh"
{ cat "$work/function.sh"; echo 'converted pic.bmp; echo reached'; } > "$work/alone.sh"
status=0; out=$(run -e "$work/alone.sh") || status=$?
[ "$status" -ne 0 ] && [ "$out" = "${out%reached}" ] || fail "set -e went on after a failure: $status $out"
fresh
out=$(run -e "$work/alone.sh") || fail "set -e stopped after a conversion"
[ "$out" = reached ] || fail "set -e after a conversion printed: $out"

# The everyday commands, with the files they name.
fresh
cp "$sample" "$work/folder/scan.bmp"
gzip -c "$sample" > "$work/folder/photo.bmp.gz"
run "" "$work/everyday.sh" || true
same pic.png "morvalin pic.bmp"
same thumbnail.png "a name of your own"
same scan.png "/d"
[ ! -e "$work/folder/scan.bmp" ] || fail "/d left scan.bmp"
same photo.png "a pipe"
[ -f "$work/folder/pic.bmp" ] || fail "pic.bmp was deleted"
[ ! -s "$work/errors" ] || fail "the everyday commands complained: $(cat "$work/errors")"
echo "ok"
