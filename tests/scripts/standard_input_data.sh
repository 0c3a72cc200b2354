#!/usr/bin/env bash
# Data on standard input (--data=-):
# - A regular file is read from where standard input stands, as cat reads it, on one thread
#   and on several, and --range counts from there: a header line the shell has read is not
#   counted.
# - Standard input that held no records (the program writing into the pipe failed, say) gets a
#   note beside its table, unless --quiet; other data files do not.
set -u
program=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
failed=0
fail() { echo "$*"; failed=1; }

printf 'file data.dat\nformat\nc 7 7\n' > s.par
# 40 MB: four ranges on four threads. The header's code, 9, would count once more.
{ echo 'header9'; seq -w 1 5000000; } > s.dat
tail -n +2 s.dat > rest.dat
for threads in 1 4; do
  "$program" -p s.par -u --csv -j $threads -d rest.dat c > want.csv
  (read -r header; "$program" -p s.par -u --csv -j $threads -d - c) < s.dat > got.csv
  cmp -s want.csv got.csv ||
    { fail "standard input after its header, $threads threads:"; diff want.csv got.csv | head; }
  for range in 0:1000003 1000003:20000000 20000000:; do
    "$program" -p s.par -u --csv -j $threads --range=$range -d rest.dat c > want.csv
    (read -r header; "$program" -p s.par -u --csv -j $threads --range=$range -d - c) \
      < s.dat > got.csv
    cmp -s want.csv got.csv || fail "--range=$range of standard input after its header differs"
  done
done
# Compressed data after the header.
{ echo 'header9'; head -n 20000 rest.dat | gzip -c; } > header-gz.dat
head -n 20000 rest.dat > first.dat
"$program" -p s.par -u --csv -d first.dat c > want.csv
(read -r header; "$program" -p s.par -u --csv -d - c) < header-gz.dat > got.csv
cmp -s want.csv got.csv || fail "compressed standard input after its header differs"
# The partial of a range says the size of what follows the header.
(read -r header; "$program" -p s.par -u --partial --range=0:100 -d - c) < s.dat > got.partial
grep -q "\"size\": $(stat -c %s rest.dat)" got.partial ||
  fail "the partial's size: $(grep -o '"size": [0-9]*' got.partial)"

note='keldo: note: standard input holds no records'
# note_case NAME WANT_NOTE COMMAND...: the command (a table on standard input) ends with status
# 0 and a table, with the note alone on standard error or nothing there.
note_case() {
  local name=$1 want=$2
  shift 2
  "$@" > out.txt 2> err.txt
  local status=$?
  [ $status = 0 ] || fail "$name: status $status"
  [ -s out.txt ] || fail "$name: no table"
  if [ "$want" = yes ]; then printf '%s\n' "$note" > want.txt; else : > want.txt; fi
  cmp -s want.txt err.txt || fail "$name: standard error: $(cat err.txt)"
}
: > empty.dat
printf '\r\r\r' > returns.dat
printf '\r\032\n1\n' > ctrl-z.dat
printf '\r1' > one.dat
for format in --csv --json --output-format=classic --pretty; do
  note_case "an empty pipe, $format" yes sh -c "zcat missing.gz 2>/dev/null | \"$program\" \
    -p s.par -u $format -d - c"
  note_case "an empty file, $format" yes sh -c "\"$program\" -p s.par -u $format -d - c < empty.dat"
  note_case "an empty file by name, $format" no "$program" -p s.par -u $format -d empty.dat c
done
note_case "carriage returns alone" yes sh -c "\"$program\" -p s.par -u -d - c < returns.dat"
note_case "a Ctrl-Z after carriage returns" yes \
  sh -c "cat ctrl-z.dat | \"$program\" -p s.par -u -d - c"
note_case "one record without a line feed" no sh -c "\"$program\" -p s.par -u -d - c < one.dat"
note_case "one record on a pipe" no sh -c "cat one.dat | \"$program\" -p s.par -u -d - c"
note_case "--quiet" no sh -c "\"$program\" -q -p s.par -u --csv -d - c < empty.dat"
# A partial notes nothing; the merge of partials of standard input without records notes it.
note_case "a partial" no sh -c "\"$program\" -p s.par -u --partial -d - c < empty.dat"
"$program" -p s.par -u --partial -d - c < empty.dat > empty.partial
"$program" -p s.par -u --partial -d - c < empty.dat > empty2.partial
"$program" -p s.par -u --partial -d - c < one.dat > one.partial
note_case "a merge of partials of empty input" yes \
  "$program" --merge --csv empty.partial empty2.partial
note_case "a merge of partials of input with a record" no \
  "$program" --merge --csv empty.partial one.partial
note_case "a two-way table" yes sh -c "\"$program\" -p s.par -u -d - c c < /dev/null"
# gzip of nothing: compressed data whose text is empty.
gzip -c < empty.dat > empty.gz
note_case "compressed, no text" yes sh -c "\"$program\" -p s.par -u --csv -d - c < empty.gz"

[ $failed -eq 0 ] && echo "standard input is read from where it stands, and its lack of records noted"
exit $failed
