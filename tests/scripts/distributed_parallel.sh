#!/usr/bin/env bash
# examples/distributed/parallel_tabulate.sh: GNU parallel --pipepart feeds each job a part of
# a data file of a few MB on its standard input, and the partials merged give the bytes of one
# run over the whole file on standard input, in the pretty, classic, csv and json reports
# (status 77 without GNU parallel).
set -u
program=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
command -v parallel > /dev/null || { echo "skipped: no GNU parallel"; exit 77; }
parallel --version 2> /dev/null | grep -q "GNU parallel" || { echo "skipped: not GNU parallel"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
cp "$source_dir/examples/tabparm.dat" "$source_dir/examples/persons.par" .
for _ in $(seq 500); do cat "$source_dir/examples/survey.dat"; done > survey.dat
for _ in $(seq 100); do cat "$source_dir/examples/persons.dat"; done > persons.dat
failed=0
fail() { echo "$*"; failed=1; }
check() {  # data file, report option (or ''), keldo's options
  local data=$1 report=$2
  shift 2
  KELDO=$program bash "$source_dir/examples/distributed/parallel_tabulate.sh" "$data" 8 \
    "$report" "$@" > merged.out 2> merged.err
  local status=$?
  # shellcheck disable=SC2086
  "$program" $report -d - "$@" < "$data" > one.out 2> one.err
  local want=$?
  [ "$status" = "$want" ] || fail "parallel $report $*: status $status, one run $want"
  cmp -s merged.out one.out || fail "parallel $report $*: the report differs from one run"
  grep '^keldo: ' merged.err | cmp -s - one.err ||
    fail "parallel $report $*: the notes differ: $(cat merged.err)"
}
for report in "" --output-format=classic --csv --json; do
  check survey.dat "$report" -u -t agegrp -t agegrp,sex -t satisf,region
  check survey.dat "$report" -w -i 'agegrp >= 3' -t educ,employ
done
check persons.dat --json -p persons.par --weight-field=perwt --weight-decimals=2 -t sex -t age,sex
exit $failed
