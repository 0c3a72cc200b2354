#!/usr/bin/env bash
# Two ways a run could lose or mistake its data, each checked end to end:
# - Data handed out in short reads (a FIFO fed in small writes, a file of /proc, which reports a
#   size of 0 and hands out its lines a page or so at a time) gives the same table as the same
#   bytes in a regular file.
# - With standard input, output or error closed, no file of the run takes the descriptor's
#   place: /dev/fd/N then names /dev/null, not the parameter file, and the table is empty.
set -u
program=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null; rm -rf "$work"' EXIT
cd "$work" || exit 1
failed=0
fail() { echo "$*"; failed=1; }

parameters() {  # data-file name
  printf 'file %s\nformat\nc 1 1\nd 2 3\n' "$1"
}

# A FIFO fed a few bytes at a time, with pauses, so that reads come back short.
awk 'BEGIN { srand(3); for (i = 0; i < 3000; i++) printf "%d%2d filler\r\n", i % 10, i % 19 }' \
  > plain.dat
parameters plain.dat > plain.par
"$program" c d -plain.par < /dev/null > want.out 2>&1
grep -q '3000 CASES' want.out || fail "the regular file gives no full table: $(head -c 300 want.out)"
mkfifo fifo
parameters fifo > fifo.par
timeout 60 python3 - <<'PY' &
import os, time
data = open("plain.dat", "rb").read()
with open("fifo", "wb", buffering=0) as fifo:
    for i in range(0, len(data), 7):
        fifo.write(data[i:i + 7])
        if i % 7000 == 0:
            time.sleep(0.001)
PY
"$program" c d -fifo.par < /dev/null > fifo.out 2>&1
wait
cmp -s want.out fifo.out || { fail "a FIFO fed in small writes differs:"; diff want.out fifo.out | head; }

# A file of /proc, where one is readable: its copy in a regular file is the reference.
for proc in /proc/kallsyms /proc/self/mountinfo /proc/cpuinfo; do
  [ -r "$proc" ] || continue
  cat "$proc" > copy.dat 2>/dev/null && cat "$proc" > copy2.dat 2>/dev/null || continue
  # Only a file that reads the same twice can be compared with its copy.
  cmp -s copy.dat copy2.dat || continue
  [ "$(wc -l < copy.dat)" -gt 200 ] || continue
  parameters copy.dat > copy.par
  parameters "$proc" > proc.par
  "$program" c -copy.par < /dev/null > copy.out 2>&1
  "$program" c -proc.par < /dev/null > proc.out 2>&1
  cmp -s copy.out proc.out || { fail "$proc differs from its copy:"; diff copy.out proc.out | head; }
  checked_proc=$proc
  break
done
[ -n "${checked_proc:-}" ] || echo "no stable file of /proc to read here; that check was skipped"

# Closed standard descriptors: the data file is /dev/fd/N for the closed N.
empty_table=$(printf '\n\tTABLE FOR C\n\nValue\t\tCount\t\tPercentage\n%s\n\t%s\n\t\t0       \n' \
  "-----------------------------------------" "-----------------")
parameters /dev/fd/0 > fd0.par
out=$("$program" c -fd0.par <&- 2>&1); status=$?
[ "$status" = 0 ] && [ "$out" = "$empty_table" ] ||
  fail "standard input closed: status $status, output: $(printf '%s' "$out" | head -c 300)"
parameters /dev/fd/2 > fd2.par
out=$("$program" c -fd2.par < /dev/null 2>&-); status=$?
[ "$status" = 0 ] && [ "$out" = "$empty_table" ] ||
  fail "standard error closed: status $status, output: $(printf '%s' "$out" | head -c 300)"
parameters /dev/fd/1 > fd1.par
err=$("$program" c -fd1.par < /dev/null 2>&1 >&-); status=$?
[ "$status" = 0 ] && [ -z "$err" ] || fail "standard output closed: status $status, error: $err"

[ $failed -eq 0 ] && echo "short reads and closed standard streams lose nothing"
exit $failed
