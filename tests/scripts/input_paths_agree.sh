#!/usr/bin/env bash
# The same parameter and data files give the same bytes on every way the data can be read: a
# regular file scanned on all processors and on one, a FIFO, and a pipe on standard input. The
# data is large enough to be split among threads and holds carriage returns, lines over 256
# characters, a last line without a line feed and, in a second run, a Ctrl-Z two thirds in.
set -u
program=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null; rm -rf "$work"' EXIT
cd "$work" || exit 1

awk 'BEGIN {
  srand(7);
  for (i = 0; i < 400000; i++) {
    line = sprintf("%2d%1d%2d%s", int(rand() * 25), 1 + int(rand() * 3), int(rand() * 22),
                   "filler-filler-filler-filler-filler-filler");
    if (i % 997 == 0) line = line "\r";
    if (i % 4999 == 0) { long = line; while (length(long) < 600) long = long "x9"; line = long }
    if (i % 7919 == 0) line = "  " substr(line, 3);
    printf "%s\n", line;
  }
  printf "1213";
}' > plain.dat
size=$(stat -c %s plain.dat)
head -c $((size * 2 / 3)) plain.dat > ctrlz.dat
printf '\032' >> ctrlz.dat
tail -c +$((size * 2 / 3 + 1)) plain.dat >> ctrlz.dat

write_parameters() {  # data-file name, parameter-file name
  cat > "$2" <<PARAMS
file $1
format
a 1 2
b 3 3
c 4 5
labels
b 1 one
b 2 two
weights
b 1 0.3
b 2 2.6
missing
a 7
if c < 15
PARAMS
}

failed=0
check() {  # description, file with the output to compare, reference file
  if ! cmp -s "$2" "$3"; then
    echo "differs: $1"; diff "$3" "$2" | head -20; failed=1
  fi
}

for data in plain.dat ctrlz.dat; do
  write_parameters "$data" file.par
  mkfifo fifo
  write_parameters fifo fifo.par
  write_parameters /dev/stdin stdin.par
  for args in "a" "a b" "c a" "b b"; do
    for answer in n y; do
      # shellcheck disable=SC2086
      echo $answer | "$program" $args -file.par > ref.out 2>&1 || true
      grep -q "TABLE" ref.out || { echo "no table: $data $args $answer"; cat ref.out; failed=1; }
      set -- $args
      if [ $# -eq 2 ]; then param=(xfile.par); fifo_param=(xfifo.par); stdin_param=(xstdin.par)
      else param=(-file.par); fifo_param=(-fifo.par); stdin_param=(-stdin.par); fi
      echo $answer | "$program" "$@" "${param[@]}" > all.out 2>&1
      check "$data $args $answer: all processors" all.out ref.out
      if command -v taskset > /dev/null; then
        echo $answer | taskset -c 0 "$program" "$@" "${param[@]}" > one.out 2>&1
        check "$data $args $answer: one processor" one.out ref.out
      fi
      # A writer that gives up: a run that never opens the FIFO does not hang the test.
      timeout 60 sh -c 'cat "$1" > fifo' sh "$data" &
      echo $answer | "$program" "$@" "${fifo_param[@]}" > fifo.out 2>&1
      wait
      check "$data $args $answer: FIFO" fifo.out ref.out
      if [ $answer = n ]; then
        # The weighting question would read the answer from the data: answer it first.
        { printf 'n'; cat "$data"; } | "$program" "$@" "${stdin_param[@]}" > pipe.out 2>&1
        check "$data $args $answer: pipe" pipe.out ref.out
      fi
    done
  done
  rm -f fifo
done
[ $failed -eq 0 ] && echo "every input path gave the same bytes"
exit $failed
