#!/usr/bin/env bash
# --group against the same data with each record's group written into a column of its own by a
# script: every report of every code gives the same tables (the JSON documents but for what they
# record of the run), conditions still test the codes as read, and a code in no group counts as
# missing. Partials carry the groups: merged, they give the bytes of one run, and partials
# grouped otherwise are not merged. The classic layout refuses groups.
set -u
program=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
failed=0
fail() { echo "$*"; failed=1; }

# age in columns 1-2 (blank now and then), sex in 3, income in 4-9 (a wide field).
awk 'BEGIN { srand(5); for (i = 0; i < 3000; i++) {
       a = int(rand() * 95); s = 1 + int(rand() * 2); m = int(rand() * 250000) - 1000
       if (rand() < 0.03) printf "  %1d%6d\n", s, m; else printf "%2d%1d%6d\n", a, s, m } }' \
  > data.dat
printf 'file data.dat\nformat\nage 1 2\nsex 3 3\nincome 4 9\n' > given.par
groups=(--group='age=0-17:Child,18-64:Adult,65-:65 and over'
        --group='income=-999--1:loss,0:none,1-99999:some,100000-:a lot')
# The groups worked out apart: age's in column 10, income's in column 11 (blank: in no group;
# age 95 and up is in none, and income below -999 neither).
awk '{ a = substr($0, 1, 2); m = substr($0, 4, 6) + 0; ga = " "; gm = " "
       if (a != "  ") { a += 0; ga = a <= 17 ? 1 : a <= 64 ? 2 : 3 }
       if (m >= -999 && m <= -1) gm = 1; else if (m == 0) gm = 2
       else if (m >= 1 && m <= 99999) gm = 3; else if (m >= 100000) gm = 4
       print $0 ga gm }' data.dat > grouped.dat
printf '%s\n' 'file grouped.dat' format 'rawage 1 2' 'sex 3 3' 'age 10 10' 'income 11 11' labels \
  'age 1 Child' 'age 2 Adult' 'age 3 65 and over' 'income 1 loss' 'income 2 none' \
  'income 3 some' 'income 4 a lot' > grouped.par

strip() { grep -v '"parameter_file"\|"data_file"\|"groups": \[\|"conditions": \[' "$1"; }
for format in --csv --tsv --json --pretty --html; do
  for tables in "-t age" "-t age,sex" "-t sex,income" "-t income,age"; do
    # shellcheck disable=SC2086
    "$program" -u -q $format -p given.par "${groups[@]}" $tables > with.out 2>&1 ||
      fail "$format $tables: status $?"
    # shellcheck disable=SC2086
    "$program" -u -q $format -p grouped.par $tables > apart.out 2>&1
    strip with.out > a
    strip apart.out > b
    # The html page names its files in its header.
    if [ "$format" = --html ]; then sed -i 's/given\.par\|data\.dat\|grouped\.par\|grouped\.dat/F/g' a b; fi
    cmp -s a b || fail "$format $tables: not the table of the groups worked out apart: $(diff a b | head -4)"
  done
done
# A condition tests the code as read, not its group.
"$program" -u -q --csv -p given.par "${groups[@]}" -i 'age >= 30' -t age,sex > with.out
"$program" -u -q --csv -p grouped.par -i 'rawage >= 30' -t age,sex > apart.out
cmp -s with.out apart.out || fail "a condition on a grouped variable: $(diff with.out apart.out | head -4)"
"$program" -u -q --json -p given.par "${groups[@]}" -t age |
  grep -q '^  "groups": \["age=0-17:Child,18-64:Adult,65-:65 and over", "income=' ||
  fail "the JSON document does not record the groups as given"

# The partials of two ranges, merged, give the bytes of one run over the whole, in every format
# of every code; a partial of other groups is not merged with them.
half=$(($(stat -c %s data.dat) / 2))
"$program" -u --partial -p given.par "${groups[@]}" --range=0:$half -t age -t income,age > p1
"$program" -u --partial -p given.par "${groups[@]}" --range=$half: -t age -t income,age > p2
for format in "" --csv --json --html; do
  # shellcheck disable=SC2086
  "$program" --merge $format p2 p1 > merged.out 2>&1 || fail "merge $format: status $?"
  # shellcheck disable=SC2086
  "$program" -u $format -p given.par "${groups[@]}" -t age -t income,age > one.out 2>&1
  cmp -s merged.out one.out ||
    fail "merge $format: not the bytes of one run: $(diff merged.out one.out | head -4)"
done
"$program" -u --partial -p given.par --group='age=0-9:young' --range=$half: -t age -t income,age > p3
"$program" --merge p1 p3 > /dev/null 2> merge.err
status=$?
[ "$status" -eq 1 ] && grep -q "they differ in their groups" merge.err ||
  fail "partials of other groups: status $status, $(cat merge.err)"

# Refused: the classic layout, a variable grouped twice, groups that are none.
for arguments in "--output-format=classic age" "--partial --output-format=classic age" \
                 "--csv --group=age=1 age" "--csv --group=age=5-1 age" "--csv --group=age age"; do
  # shellcheck disable=SC2086
  "$program" -u -p given.par --group=age=0-9:young $arguments > /dev/null 2>&1
  status=$?
  [ "$status" -eq 2 ] || fail "--group with $arguments: status $status, want 2"
done
exit $failed
