#!/usr/bin/env bash
# examples/distributed/dask_tabulate.py on a Dask cluster of this machine: a scheduler and four
# worker processes on the loopback interface (Debian's python3-distributed; status 77 without
# it). A data file of a few MB in 16 ranges, counted on the workers and merged, gives the bytes
# of one run, in the pretty, classic, csv and json reports, weighted by the weights section and
# by a weight field, with keldo's notes on standard error; a failing run on the workers gives
# keldo's message and status.
set -u
program=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
python=
for candidate in /usr/bin/python3 python3; do
  if "$candidate" -c 'import dask.distributed' 2> /dev/null; then
    python=$candidate
    break
  fi
done
[ -n "$python" ] || { echo "skipped: no python3-distributed"; exit 77; }
work=$(mktemp -d)
pids=()
cleanup() {
  [ ${#pids[@]} -gt 0 ] && kill "${pids[@]}" 2> /dev/null
  wait 2> /dev/null
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work" || exit 1
cp "$source_dir/examples/tabparm.dat" "$source_dir/examples/persons.par" \
   "$source_dir/examples/persons.dat" .
for _ in $(seq 500); do cat "$source_dir/examples/survey.dat"; done > survey.dat
for _ in $(seq 100); do cat "$source_dir/examples/persons.dat"; done > big-persons.dat
failed=0
fail() { echo "$*"; failed=1; }

"$python" -m distributed.cli.dask_scheduler --host 127.0.0.1 --port 0 --no-dashboard \
  --scheduler-file scheduler.json > scheduler.log 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -s scheduler.json ] && break; sleep 0.2; done
"$python" -m distributed.cli.dask_worker --scheduler-file scheduler.json --nworkers 4 \
  --nthreads 1 --no-dashboard --host 127.0.0.1 > workers.log 2>&1 &
pids+=($!)
address=$("$python" -c 'import json; print(json.load(open("scheduler.json"))["address"])')
case $address in tcp://127.0.0.1:*) ;; *) echo "the scheduler is not on the loopback: $address"; exit 1 ;; esac
"$python" -c "
from dask.distributed import Client
with Client('$address', timeout=60) as client:
    client.wait_for_workers(4, timeout=60)
" || { cat scheduler.log workers.log; exit 1; }

tabulate() {  # report option (or ''), then keldo's options: the merged report
  local report=$1
  shift
  "$python" "$source_dir/examples/distributed/dask_tabulate.py" --scheduler "$address" \
    --data "$data" --ranges 16 --keldo "$program" ${report:+"--report=$report"} -- "$@"
}
check() {  # report option, keldo's options: the merge against one run
  local report=$1
  shift
  tabulate "$report" "$@" > merged.out 2> merged.err
  local status=$?
  "$program" $report -d "$data" "$@" > one.out 2> one.err
  local want=$?
  [ "$status" = "$want" ] || fail "dask $report $*: status $status, one run $want"
  cmp -s merged.out one.out || fail "dask $report $*: the report differs from one run"
  # keldo's lines only: a loaded machine can make Dask itself log a timeout it recovered from.
  grep '^keldo: ' merged.err | cmp -s - one.err ||
    fail "dask $report $*: the notes differ: $(cat merged.err)"
}
data=survey.dat
for report in "" --output-format=classic --csv --json; do
  check "$report" -u -t agegrp -t agegrp,sex -t satisf,region
  check "$report" -w -i 'agegrp >= 3' -t educ,employ -t hhsize
done
data=big-persons.dat
check --json -p persons.par --weight-field=perwt --weight-decimals=2 -t sex -t age,sex
check --output-format=classic -p persons.par --weight-field=perwt --weight-decimals=2 -t sex
data=survey.dat
check --csv -u -t nosuch
[ -s one.err ] || fail "the failing run printed no message"

# A keldo that does not run on the workers is said in one line that names --keldo, before
# anything is counted: a program that is not there, one that is only here (a path relative to
# this directory, which is not the workers'), a file that is not a program.
mkdir elsewhere
cp "$program" elsewhere/keldo
for keldo in /nonexistent/keldo ./keldo "$work/scheduler.json"; do
  (cd elsewhere && "$python" "$source_dir/examples/distributed/dask_tabulate.py" \
     --scheduler "$address" --data "$work/survey.dat" --keldo "$keldo" -- -u sex) \
    > missing.out 2> missing.err
  status=$?
  [ $status -eq 1 ] || fail "--keldo $keldo: status $status"
  [ ! -s missing.out ] || fail "--keldo $keldo: a report: $(cat missing.out)"
  grep -v "distributed\." missing.err > missing.line  # what Dask itself may log
  [ "$(wc -l < missing.line)" -eq 1 ] && grep -q "^dask_tabulate.py: keldo does not run on the worker .*--keldo PATH$" missing.line ||
    fail "--keldo $keldo: not one line naming --keldo: $(cat missing.err)"
done
exit $failed
