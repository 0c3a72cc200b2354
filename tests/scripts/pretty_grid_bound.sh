#!/usr/bin/env bash
# A pretty two-way table is a grid of every row and every column with cases, however few of its
# cells hold any: one whose grid would pass 1,000,000 cells is refused, under a 1 GB limit of
# address space, before anything of it is made, and the same wide tables go through --csv and
# --json within that limit, in memory of the order of the cells that hold cases.
# - 1001 rows by 1000 columns (1001 cases, on a diagonal that wraps round) is refused with
#   status 1, the message naming the table and nothing on standard output; so is it in a run of
#   several tables, and from a merge of its partial.
# - 1000 by 1000, the most there may be, is printed.
# - 20000 by 20000 (400,000,000 cells, of which 20000 hold a case) is refused as quickly; as
#   csv and json each of its cells is written once.
# A sanitizer build reserves more address space than the limit at its start: it runs under the
# time limit alone.
set -u
program=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
command -v timeout > /dev/null || { echo "skipped: no timeout"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
failed=0
fail() { echo "$*"; failed=1; }

limit=1048576  # KiB
{ (ulimit -v $limit; "$program" --version) > /dev/null 2>&1; } 2> /dev/null || limit=unlimited
# The address space holds every thread's stack too: the runs take 4 threads on any machine.
run() {  # arguments of keldo; standard output to out, standard error to err
  (ulimit -v $limit; timeout 60 "$program" -j 4 "$@") > out 2> err
}

printf 'format\nincome 1 5\nregion 6 10\n' > wide.par
diagonal() {  # cases, columns, step: case i in row i + 1, column (i * step mod columns) + 1
  awk -v n="$1" -v columns="$2" -v step="$3" \
    'BEGIN { for (i = 0; i < n; i++) printf "%5d%5d\n", i + 1, (i * step) % columns + 1 }'
}
diagonal 1001 1000 1 > over.dat
diagonal 1000 1000 1 > most.dat
diagonal 20000 20000 7919 > huge.dat

refused() {  # what, rows, columns
  local want="keldo: table income by region is too large for --pretty: its $2 rows and $3"
  want+=" columns with cases make more than 1000000 cells; give --csv or --json"
  [ "$status" = 1 ] || fail "$1: status $status, not 1"
  [ "$(cat err)" = "$want" ] || fail "$1: the message is $(head -c 300 err)"
  [ -s out ] && fail "$1: something on standard output: $(head -c 200 out)"
}

run -u -p wide.par -d over.dat --pretty income region; status=$?
refused "1001 by 1000" 1001 1000
run -u -p wide.par -d over.dat --pretty -t income -t income,region; status=$?
refused "1001 by 1000 after a one-way table" 1001 1000
run -u -p wide.par -d huge.dat --pretty income region; status=$?
refused "20000 by 20000" 20000 20000
"$program" -u -p wide.par -d over.dat --partial income region > over.partial ||
  fail "the partial of 1001 by 1000: status $?"
run --merge --pretty over.partial; status=$?
refused "the merge of 1001 by 1000" 1001 1000

run -u -p wide.par -d most.dat --pretty income region; status=$?
[ "$status" = 0 ] || fail "1000 by 1000: status $status: $(head -c 300 err)"
[ -s err ] && fail "1000 by 1000: standard error holds $(head -c 300 err)"
[ "$(head -n 1 out)" = "income by region" ] || fail "1000 by 1000: the title is $(head -n 1 out)"
# A count line a row, and one for the Total row, each with 1000 cells and the row's total.
lines=$(awk '$0 ~ / count / && NF >= 1002' out | wc -l)
[ "$lines" = 1001 ] || fail "1000 by 1000: $lines count lines of every column, not 1001"
grep -qx "Records 1,000: counted 1,000, missing 0, filtered 0" out ||
  fail "1000 by 1000: no line of its records"

for data in over huge; do
  cases=$(wc -l < $data.dat)
  run -u -p wide.par -d $data.dat --csv income region; status=$?
  [ "$status" = 0 ] || fail "$data --csv: status $status: $(head -c 300 err)"
  lines=$(grep -c '^1,income,' out)
  [ "$lines" = "$cases" ] || fail "$data --csv: $lines lines of cells, not $cases"
  run -u -p wide.par -d $data.dat --json income region; status=$?
  [ "$status" = 0 ] || fail "$data --json: status $status: $(head -c 300 err)"
  cells=$(grep -c '{"row": ' out)
  [ "$cells" = "$cases" ] || fail "$data --json: $cells cells, not $cases"
  [ "$(tail -n 1 out)" = "}" ] || fail "$data --json: the document does not end"
done

[ "$limit" = unlimited ] && echo "run without the limit of address space: $program cannot start under it"
exit $failed
