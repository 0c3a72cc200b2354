#!/usr/bin/env bash
# The tables of one option-mode run (the operand table and every -t table) are counted in one
# read of the data, and each is printed as its own run prints it:
# - From a FIFO written exactly once (named by the file line) and from a pipe on standard input
#   (-d -), the run prints what the single runs print of the same bytes in a regular file, one
#   after another. A second pass would find the FIFO empty, or wait for a writer that never
#   comes, and print empty tables.
# - Of a regular file, large enough to be scanned in ranges on several threads, the run reads
#   about one file's worth of bytes (rchar of /proc/PID/io, read while the ended process is a
#   zombie), however many tables it counts; where /proc/PID/io cannot be read, strace shows that
#   the data file is opened once.
set -u
program=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
for tool in mkfifo timeout; do
  command -v "$tool" > /dev/null || { echo "no $tool: skipped"; exit 77; }
done
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null; rm -rf "$work"' EXIT
cd "$work" || exit 1
failed=0
fail() { echo "$*"; failed=1; }

# Codes outside 0 to 19 (and -3 outside 0 to 99) give notes; a: 7 is missing; w weighs.
awk 'BEGIN {
  srand(11);
  for (i = 0; i < 900000; i++) {
    a = int(rand() * 25); if (i % 1009 == 0) a = -3;
    printf "%2d%1d%2d%1d filler-filler-filler\n", a, 1 + int(rand() * 3), int(rand() * 22),
           int(rand() * 4);
  }
}' > data.dat
size=$(stat -c %s data.dat)
write_parameters() {  # data-file name
  printf 'file %s\nformat\na 1 2\nb 3 3\nc 4 5\nw 6 6\nlabels\nb 1 one\nb 2 two\n' "$1"
  printf 'weights\nw 1 0.5\nw 2 2.5\nmissing\na 7\nif c < 15\n'
}
write_parameters data.dat > data.par
mkfifo fifo
write_parameters fifo > fifo.par

options=(--output-format=classic -w -i 'b <> 3' -j 4)
tables=("a b" c "b,c" a "c,a")
table_args=(-t c -t "b,c" -t a -t "c,a" a b)  # the operand table comes first, then the -t tables

# The reference: each table in a run of its own, of the regular file.
: > want.out; : > want.err
for table in "${tables[@]}"; do
  # shellcheck disable=SC2086
  "$program" "${options[@]}" -p data.par ${table/,/ } > one.out 2> one.err < /dev/null ||
    fail "single run of $table: status $?: $(head -c 300 one.err)"
  grep -q "TABLE" one.out || fail "single run of $table printed no table"
  cat one.out >> want.out; cat one.err >> want.err
done
grep -q "note" want.err || fail "no table had a note: the notes are not checked"

check() {  # what, status, output, error output
  [ "$2" -eq 0 ] || fail "$1: status $2: $(head -c 300 "$4")"
  if ! cmp -s want.out "$3"; then
    fail "$1: the tables differ from the single runs:"; diff want.out "$3" | head -20
  fi
  if ! cmp -s want.err "$4"; then
    fail "$1: the notes differ from the single runs:"; diff want.err "$4" | head
  fi
}

"$program" "${options[@]}" -p data.par "${table_args[@]}" > file.out 2> file.err < /dev/null
check "regular file" $? file.out file.err

# The writer gives up after a minute: a run that never opens the FIFO does not hang the test.
timeout 60 sh -c 'cat data.dat > fifo' &
writer=$!
timeout 60 "$program" "${options[@]}" -p fifo.par "${table_args[@]}" \
  > fifo.out 2> fifo.err < /dev/null
check "FIFO written once" $? fifo.out fifo.err
wait $writer || fail "the FIFO's writer did not finish"

# A pipe, not a redirection: standard input must not be the regular file.
# shellcheck disable=SC2002
cat data.dat | timeout 60 "$program" "${options[@]}" -p data.par -d - "${table_args[@]}" \
  > pipe.out 2> pipe.err
check "pipe on standard input" $? pipe.out pipe.err

# The bytes read of a regular file: rchar of the run, taken before it is reaped.
rchar() {  # arguments of the program
  python3 - "$program" "$@" <<'PY'
import os, subprocess, sys
p = subprocess.Popen(sys.argv[1:], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                     stderr=subprocess.DEVNULL)
os.waitid(os.P_PID, p.pid, os.WEXITED | os.WNOWAIT)
try:
    with open("/proc/%d/io" % p.pid) as io:
        print(next(line.split()[1] for line in io if line.startswith("rchar:")))
except OSError:
    pass
sys.exit(p.wait())
PY
}
one=""; all=""
if command -v python3 > /dev/null && [ -r /proc/self/io ]; then
  one=$(rchar "${options[@]}" -p data.par a)
  all=$(rchar "${options[@]}" -p data.par "${table_args[@]}")
fi
if [ -n "$one" ] && [ -n "$all" ]; then
  # One pass reads the data file once: its size, and the parameter file, and little more.
  if [ "$all" -lt "$size" ] || [ "$all" -gt $((size + size / 4)) ]; then
    fail "five tables read $all bytes of a $size-byte file (one table: $one)"
  fi
  [ "$all" -le $((one + size / 4)) ] ||
    fail "five tables read $all bytes, one table $one, of a $size-byte file"
elif command -v strace > /dev/null &&
     strace -f -qq -e trace=open,openat -o trace.txt \
       "$program" "${options[@]}" -p data.par "${table_args[@]}" > /dev/null 2>&1 < /dev/null; then
  opens=$(grep -c '"data.dat"' trace.txt)
  [ "$opens" -eq 1 ] || fail "the data file was opened $opens times"
else
  echo "neither /proc/PID/io nor strace: the bytes read are not checked"
fi
[ $failed -eq 0 ] && echo "five tables, one read of the data: the single runs' bytes"
exit $failed
