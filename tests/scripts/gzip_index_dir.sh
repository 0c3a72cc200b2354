#!/usr/bin/env bash
# --index-dir: a first run on a gzip file of one member writes its index, later runs (of the
# file, a copy of it under another name, on other thread counts) read it; every run prints the
# report of one thread with status 0. An index that is damaged or another file's gives the
# same report and is written anew; a damaged data file gives the message and status of a run
# without the option; a Ctrl-Z, the report of one thread; --strict writes an index and reads
# it. A directory that cannot be written: one warning, the same report, status 0. Files
# the index is not for get none.
set -u
program=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
examples=$(cd "$(dirname "$0")/../../examples" && pwd)
command -v gzip > /dev/null || { echo "skipped: no gzip"; exit 77; }
work=$(mktemp -d)
trap 'chmod -R u+w "$work"; rm -rf "$work"' EXIT
cd "$work" || exit 1
cp "$examples/tabparm.dat" .
failed=0
fail() { echo "$*"; failed=1; }

# About 24 MB of records in the example's columns: six points of the index.
awk 'BEGIN {
  srand(7);
  for (i = 0; i < 1200000; i++)
    printf "%04d%d%d%d%d%d%d%d%02d\n", i % 10000, 1 + int(rand() * 6), 1 + int(rand() * 2),
      1 + int(rand() * 5), 1 + int(rand() * 4), 1 + int(rand() * 6), 1 + int(rand() * 5),
      1 + int(rand() * 4), 1 + int(rand() * 12);
}' > big.dat
gzip -nc -6 big.dat > big.gz
gzip -nc -1 big.dat > other.gz

run() {  # data file, then options: the report, the messages and the status
  local data=$1
  shift
  "$program" --output-format=classic -u -q -d "$data" "$@" -t agegrp,sex -t region 2>&1
  echo "status $?"
}
want=$(run big.dat -j 1)
[[ $want == *"status 0" ]] || fail "the plain file: $want"
indexes() { find "$1" -name '*.gzindex' 2> /dev/null | wc -l; }

for threads in 4 8; do
  rm -rf idx
  got=$(run big.gz -j "$threads" --index-dir=idx)
  [ "$got" = "$want" ] || fail "first run on $threads threads: $got"
  [ "$(indexes idx)" = 1 ] || fail "first run on $threads threads wrote $(indexes idx) indexes"
  index=$(find idx -name '*.gzindex')
  before=$(cksum < "$index")
  for later in 2 3 4 8 15; do
    got=$(run big.gz -j "$later" --index-dir=idx)
    [ "$got" = "$want" ] || fail "run on $later threads from the index: $got"
  done
  cp big.gz copy.gz
  got=$(run copy.gz -j "$threads" --index-dir=idx)
  [ "$got" = "$want" ] || fail "a copy from the index: $got"
  [ "$(cksum < "$index")" = "$before" ] || fail "reading the index changed it"
  [ "$(indexes idx)" = 1 ] || fail "later runs wrote more indexes"
done

# Damaged, cut, empty, another file's: the same report, and an index again.
run other.gz -j 4 --index-dir=other-idx > /dev/null
other=$(find other-idx -name '*.gzindex')
good=$(cat "$index" | base64 -w 0)
for damage in flip cut empty other; do
  base64 -d <<< "$good" > "$index"
  case $damage in
    flip) printf '\377\377\377\377' | dd of="$index" bs=1 seek=5000 conv=notrunc 2> /dev/null ;;
    cut) truncate -s 3000 "$index" ;;
    empty) : > "$index" ;;
    other) cp "$other" "$index" ;;
  esac
  damaged=$(cksum < "$index")
  got=$(run big.gz -j 4 --index-dir=idx)
  [ "$got" = "$want" ] || fail "with an index $damage: $got"
  # Written anew (its points may fall elsewhere: where stretches begin depends on timing).
  [ -f "$index" ] && [ "$(cksum < "$index")" != "$damaged" ] &&
    [ "$(stat -c %s "$index")" -gt 10000 ] || fail "an index $damage was not written anew"
done

# A damaged data file: the message and status without the option, from the index or not.
size=$(stat -c %s big.gz)
for at in 3000 $((size / 2)) $((size - 4)); do
  cp big.gz bad.gz
  printf '\125' | dd of=bad.gz bs=1 seek="$at" conv=notrunc 2> /dev/null
  plain=$(run bad.gz -j 4)
  [[ $plain == *"status 1" ]] || fail "damage at $at: $plain"
  got=$(run bad.gz -j 4 --index-dir=idx)
  [ "$got" = "$plain" ] || fail "damage at $at with the option: $got"
done
# The damage after the index was made: the index of the good file is found by the key (the
# trailer and the ends are unchanged), decoding from it fails, and the message is the same.
cp big.gz bad.gz
run bad.gz -j 4 --index-dir=bad-idx > /dev/null
printf '\125' | dd of=bad.gz bs=1 seek=$((size / 2)) conv=notrunc 2> /dev/null
plain=$(run bad.gz -j 4)
got=$(run bad.gz -j 4 --index-dir=bad-idx)
[ "$got" = "$plain" ] || fail "damage after the index was made: $got"

# A directory that cannot be written: a warning, the report, status 0.
mkdir locked && chmod a-w locked
if [ ! -w locked ]; then
  got=$("$program" --output-format=classic -u -d big.gz -j 4 --index-dir=locked/sub \
          -t agegrp,sex -t region 2> err; echo "status $?")
  [ "$got" = "$want" ] || fail "an unwritable directory: $got"
  warning="^keldo: cannot make a directory for the index in 'locked/sub': "
  [ "$(wc -l < err)" = 1 ] && grep -q "$warning" err ||
    fail "an unwritable directory's warning: $(cat err)"
  chmod u+w locked
fi
touch plain-file
got=$(run big.gz -j 4 --index-dir=plain-file)
[[ $got == "$want" ]] && fail "a file as the directory gave no warning"
[[ $got == *"keldo: cannot write the index in 'plain-file': "* ]] ||
  fail "a file as the directory: $got"

# A Ctrl-Z in the text stops the count on the threads, from the index too: the report of the
# text before it. --strict writes an index, and reads it as the text of a stream.
{ head -n 1100000 big.dat; printf '\032'; tail -n +1100001 big.dat; } > ctrlz.dat
gzip -nc ctrlz.dat > ctrlz.gz
want_ctrlz=$(run ctrlz.dat -j 1)
for i in 1 2; do
  got=$(run ctrlz.gz -j 4 --index-dir=ctrlz)
  [ "$got" = "$want_ctrlz" ] || fail "a Ctrl-Z, run $i: $got"
done
[ "$(indexes ctrlz)" = 1 ] || fail "a Ctrl-Z: $(indexes ctrlz) indexes"
got=$(run big.gz -j 4 --strict --index-dir=strict)
[ "$got" = "$want" ] || fail "--strict: $got"
[ "$(indexes strict)" = 1 ] || fail "--strict wrote $(indexes strict) indexes"
for threads in 2 4 8; do
  got=$(run big.gz -j "$threads" --strict --index-dir=strict)
  [ "$got" = "$want" ] || fail "--strict from the index on $threads threads: $got"
  # The good file's index, which the damaged one shares its key with.
  run big.gz -j 4 --index-dir=bad-idx > /dev/null
  [ "$(indexes bad-idx)" = 1 ] || fail "no index of the good file"
  got=$(run bad.gz -j "$threads" --strict)
  [ "$(run bad.gz -j "$threads" --strict --index-dir=bad-idx)" = "$got" ] ||
    fail "--strict, damage after the index was made, $threads threads"
  [ "$(indexes bad-idx)" = 0 ] || fail "--strict kept an index that does not decode the file"
done

# Nothing written for one thread, a file of several members, or an empty argument.
run big.gz -j 1 --index-dir=one > /dev/null
[ "$(indexes one)" = 0 ] || fail "-j 1 wrote an index"
{ head -c 12000000 big.dat | gzip -nc; tail -c +12000001 big.dat | gzip -nc; } > two.gz
got=$(run two.gz -j 4 --index-dir=two)
[ "$got" = "$want" ] || fail "two members: $got"
[ "$(indexes two)" = 0 ] || fail "two members wrote an index"
got=$("$program" -u -d big.gz --index-dir= agegrp 2>&1; echo "status $?")
[[ $got == *"an empty index directory"*"status 2" ]] || fail "an empty directory name: $got"

exit $failed
