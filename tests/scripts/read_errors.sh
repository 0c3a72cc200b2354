#!/usr/bin/env bash
# A read of the data that fails, or a file cut short while it is read, is fatal on every path
# that reads data: a regular file on one thread and on several (with the sample of its codes),
# a range of it, a pipe, a FIFO, compressed data, in classic and in option mode. The reads are
# made to fail by a preloaded library (tests/read_fault.cc, named by KELDO_READ_FAULT); standard
# input that is a directory or open for writing only fails without it.
set -u
program=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
shim=${KELDO_READ_FAULT:-}
[ -n "$shim" ] && [ -f "$shim" ] || { echo "no read-fault library (KELDO_READ_FAULT)"; exit 77; }
# The library comes before a sanitizer's runtime in the list of libraries loaded.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0"
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null; rm -rf "$work"' EXIT
cd "$work" || exit 1
failed=0
fail() { echo "$*"; failed=1; }

# 40 MB of 8-byte lines: four ranges of at least 8 MiB on four threads. The faults come at
# 15 MB, in the second range.
seq -w 1 5000000 > big.dat
head -c 4000000 big.dat | gzip -1 > big.dat.gz
printf 'file big.dat\nformat\nc 7 7\nhigh 1 4\nlow 4 7\n' > s.par
printf 'file big.dat.gz\nformat\nc 7 7\n' > gz.par
mkfifo fifo
printf 'file fifo\nformat\nc 7 7\n' > fifo.par
at=15000000
gz_at=$(($(stat -c %s big.dat.gz) / 2))

# expect NAME STATUS WANT_STDERR COMMAND...: the run ends with STATUS and prints WANT_STDERR
# (a printf format) on standard error; a failed run prints nothing on standard output.
expect() {
  local name=$1 status=$2 want=$3
  shift 3
  "$@" > out.txt 2> err.txt < "${stdin:-/dev/null}"
  local got=$?
  printf "$want" > want.txt
  [ "$got" = "$status" ] || fail "$name: status $got, not $status"
  cmp -s want.txt err.txt || fail "$name: standard error $(od -c err.txt | head -5)"
  [ "$status" = 0 ] || [ ! -s out.txt ] || fail "$name: a table was printed: $(head -c 200 out.txt)"
}
# faulty FILE AT [END] COMMAND...: COMMAND with the reads of FILE failing (or, with END, the
# file ending) from byte AT on.
faulty() {
  local file=$1 at=$2 end=
  shift 2
  [ "$1" = END ] && { end=1; shift; }
  env LD_PRELOAD="$shim" KELDO_FAULT_FILE="$file" KELDO_FAULT_AT="$at" \
    ${end:+KELDO_FAULT_END=1} "$@"
}

# The library alone changes nothing: a fault past the end of the file is never met.
"$program" -p s.par -u --csv c > want.csv 2>&1 || fail "the plain run failed"
for threads in 1 4; do
  faulty big.dat 99999999999 "$program" -p s.par -u --csv -j $threads c > got.csv 2>&1
  cmp -s want.csv got.csv || fail "the library changes a run on $threads threads"
done

eio='read error: Input/output error'
for threads in 1 4; do
  expect "a file on $threads threads" 1 "keldo: big.dat: $eio\n" \
    faulty big.dat $at "$program" -p s.par -u --csv -j $threads c
  expect "a file on $threads threads, its codes sampled" 1 "keldo: big.dat: $eio\n" \
    faulty big.dat $at "$program" -p s.par -u --json -j $threads high low
  expect "a range on $threads threads" 1 "keldo: big.dat: $eio\n" \
    faulty big.dat $at "$program" -p s.par -u --csv -j $threads --range=10000000: c
  expect "a file cut short, $threads threads" 1 'keldo: big.dat: file changed while it was read\n' \
    faulty big.dat $at END "$program" -p s.par -u --csv -j $threads c
done
expect "a file in classic mode" 1 '\nCANNOT READ BIG.DAT -- KELDO ABORTING\n' \
  faulty big.dat $at "$program" c -s.par
expect "a two-way table in classic mode" 1 '\nCANNOT READ BIG.DAT -- KELDO ABORTING\n' \
  faulty big.dat $at "$program" c c -s.par
expect "a file cut short in classic mode" 1 '\nBIG.DAT CHANGED WHILE IT WAS READ -- KELDO ABORTING\n' \
  faulty big.dat $at END "$program" c -s.par
# A range that ends before the fault does not meet it.
faulty big.dat $at "$program" -p s.par -u --csv --range=0:1000000 c > /dev/null 2> err.txt ||
  fail "a range before the fault: $(cat err.txt)"

stdin=big.dat expect "standard input, a file" 1 "keldo: standard input: $eio\n" \
  faulty big.dat $at "$program" -p s.par -u --csv -j 4 -d - c
cat big.dat | faulty pipe $at "$program" -p s.par -u --csv -d - c > out.txt 2> err.txt
status=$?
printf 'keldo: standard input: %s\n' "$eio" > want.txt
[ $status = 1 ] && cmp -s want.txt err.txt && [ ! -s out.txt ] ||
  fail "a pipe: status $status, standard error: $(cat err.txt)"

cat big.dat > fifo &
expect "a FIFO" 1 "keldo: fifo: $eio\n" faulty fifo $at "$program" -p fifo.par -u --csv c
wait
cat big.dat > fifo &
expect "a FIFO in classic mode" 1 '\nCANNOT READ FIFO -- KELDO ABORTING\n' \
  faulty fifo $at "$program" c -fifo.par
wait

expect "compressed data" 1 "keldo: big.dat.gz: $eio\n" \
  faulty big.dat.gz $gz_at "$program" -p gz.par -u --csv c
expect "compressed data in classic mode" 1 '\nCANNOT READ BIG.DAT.GZ -- KELDO ABORTING\n' \
  faulty big.dat.gz $gz_at "$program" c -gz.par
expect "compressed data cut short" 1 'keldo: big.dat.gz: file changed while it was read\n' \
  faulty big.dat.gz $gz_at END "$program" -p gz.par -u --csv c
stdin=big.dat.gz expect "compressed standard input" 1 \
  "keldo: standard input: $eio\n" \
  faulty big.dat.gz $gz_at "$program" -p s.par -u --csv -d - c

# Standard input that cannot be read at all: a directory, a descriptor open for writing only.
stdin=/tmp expect "standard input a directory" 1 \
  'keldo: standard input: read error: Is a directory\n' "$program" -p s.par -d - -u --csv c
"$program" -p s.par -d - -u --csv c 0> write-only.txt > out.txt 2> err.txt
status=$?
printf 'keldo: standard input: read error: Bad file descriptor\n' > want.txt
[ $status = 1 ] && cmp -s want.txt err.txt && [ ! -s out.txt ] ||
  fail "standard input open for writing only: status $status, standard error: $(cat err.txt)"

# A parameter file that cannot be read.
faulty s.par 10 "$program" -p s.par -u --csv c > out.txt 2> err.txt
printf 'keldo: s.par: read error: Input/output error\n' > want.txt
cmp -s want.txt err.txt || fail "a parameter file: $(cat err.txt)"

[ $failed -eq 0 ] && echo "every read error and every file cut short is fatal"
exit $failed
