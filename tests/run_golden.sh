#!/usr/bin/env bash
# Runs one end-to-end case: run_golden.sh PROGRAM CASE_DIR [RUN].
# The case directory holds the parameter and data files and either the run itself or, under
# runs/RUN/, one of several runs over the same files. A run is `args` (one argument per line)
# and optionally `stdin`, `expected.stdout`, `expected.stderr` and `expected.status` (a missing
# expected file means empty output, or status 0). The case's files, and then the run's, are
# copied into a fresh directory, the program is run there, and its outputs are compared byte for
# byte; a difference is shown from the first line that differs.
set -u
program=$1
case_dir=$(cd "$2" && pwd)
run_dir=$case_dir
[ $# -ge 3 ] && run_dir=$case_dir/runs/$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp -a "$case_dir"/. "$work"/
rm -rf "$work/runs" "$work/note"
[ "$run_dir" != "$case_dir" ] && cp -a "$run_dir"/. "$work"/
cd "$work" || exit 1
rm -f args stdin expected.* actual.*

args=()
if [ -f "$run_dir/args" ]; then
  while IFS= read -r line || [ -n "$line" ]; do args+=("$line"); done < "$run_dir/args"
fi
stdin_file=/dev/null
[ -f "$run_dir/stdin" ] && stdin_file="$run_dir/stdin"

"$program" "${args[@]}" < "$stdin_file" > "$work/actual.stdout" 2> "$work/actual.stderr"
status=$?

# Where two files first differ: the byte offset and line, and both sides from that line on,
# with tabs, carriage returns and line ends made visible.
show_difference() {  # stream, expected, actual
  local at line
  at=$(cmp "$2" "$3" 2>/dev/null | sed -n 's/.* byte \([0-9]*\), line \([0-9]*\).*/\1 \2/p')
  if [ -z "$at" ]; then
    line=$(($(wc -l < "$2") + 1))
    [ "$(wc -c < "$2")" -lt "$(wc -c < "$3")" ] || line=$(($(wc -l < "$3") + 1))
    echo "--- $1: one is a prefix of the other (expected $(wc -c < "$2") bytes, actual $(wc -c < "$3"))"
  else
    line=${at#* }
    echo "--- $1 differs first at byte ${at% *}, line $line"
  fi
  echo "--- expected, from line $line:"; tail -n +"$line" "$2" | head -n 12 | cat -A
  echo "--- actual, from line $line:"; tail -n +"$line" "$3" | head -n 12 | cat -A
}

failed=0
for stream in stdout stderr; do
  expected="$run_dir/expected.$stream"
  [ -f "$expected" ] || expected=/dev/null
  if ! cmp -s "$expected" "$work/actual.$stream"; then
    show_difference "$stream" "$expected" "$work/actual.$stream"
    failed=1
  fi
done
want_status=0
[ -f "$run_dir/expected.status" ] && want_status=$(tr -d ' \n' < "$run_dir/expected.status")
if [ "$status" != "$want_status" ]; then
  echo "--- exit status $status, expected $want_status"
  failed=1
fi
if [ $failed -ne 0 ]; then
  keep="${TMPDIR:-/tmp}/keldo-golden-$(basename "$case_dir")${3:+-$3}"
  rm -rf "$keep"; cp -a "$work" "$keep"
  echo "--- actual outputs kept in $keep"
fi
exit $failed
