#!/usr/bin/env bash
# Runs one end-to-end case: keldo PROGRAM CASE_DIR.
# The case directory holds the parameter and data files, `args` (one argument per line), and
# optionally `stdin`, `expected.stdout`, `expected.stderr` and `expected.status` (a missing
# expected file means empty output, or status 0). The case is copied into a fresh directory,
# run there, and its outputs compared byte for byte.
set -u
program=$1
case_dir=$(cd "$2" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp -a "$case_dir"/. "$work"/
cd "$work" || exit 1
rm -f expected.* actual.*

args=()
if [ -f "$case_dir/args" ]; then
  while IFS= read -r line || [ -n "$line" ]; do args+=("$line"); done < "$case_dir/args"
fi
stdin_file=/dev/null
[ -f "$case_dir/stdin" ] && stdin_file="$case_dir/stdin"

"$program" "${args[@]}" < "$stdin_file" > "$work/actual.stdout" 2> "$work/actual.stderr"
status=$?

failed=0
for stream in stdout stderr; do
  expected="$case_dir/expected.$stream"
  [ -f "$expected" ] || expected=/dev/null
  if ! cmp -s "$expected" "$work/actual.$stream"; then
    echo "--- $stream differs; expected:"; od -c "$expected" | head -40
    echo "--- actual:"; od -c "$work/actual.$stream" | head -40
    failed=1
  fi
done
want_status=0
[ -f "$case_dir/expected.status" ] && want_status=$(tr -d ' \n' < "$case_dir/expected.status")
if [ "$status" != "$want_status" ]; then
  echo "--- exit status $status, expected $want_status"
  failed=1
fi
if [ $failed -ne 0 ]; then
  keep="${TMPDIR:-/tmp}/keldo-golden-$(basename "$case_dir")"
  rm -rf "$keep"; cp -a "$work" "$keep"
  echo "--- actual outputs kept in $keep"
fi
exit $failed
