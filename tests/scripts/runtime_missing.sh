#!/usr/bin/env bash
# --missing against the same data with those codes blanked out by a script: every format gives
# the same tables (the JSON documents but for the "missing" member they record), so do partials
# merged, and the declared missing values of the parameter file still count as missing.
set -u
program=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
failed=0
fail() { echo "$*"; failed=1; }

# age in columns 1-2, sex in 3, region in 4-6 (a three-digit code, negative ones too); the
# parameter file declares region 999 missing.
printf 'file data.dat\nformat\nage 1 2\nsex 3 3\nregion 4 6\nmissing\nregion 999\n' > given.par
printf 'file blanked.dat\nformat\nage 1 2\nsex 3 3\nregion 4 6\nmissing\nregion 999\n' > blanked.par
awk 'BEGIN { srand(11); for (i = 0; i < 3000; i++) {
       r = int(rand() * 14) - 3; if (r == 10) r = 999; if (r == 11) r = -12
       printf "%2d%1d%3d\n", int(rand() * 30), 1 + int(rand() * 2), r } }' > data.dat
# The codes that --missing names, blanked: age 0, 7 and 20 to 25; region -12 and 5 to 6.
awk '{ age = substr($0, 1, 2) + 0; region = substr($0, 4, 3) + 0
       a = substr($0, 1, 2); g = substr($0, 4, 3)
       if (age == 0 || age == 7 || (age >= 20 && age <= 25)) a = "  "
       if (region == -12 || region == 5 || region == 6) g = "   "
       print a substr($0, 3, 1) g }' data.dat > blanked.dat
missing=(--missing=age=0,7,20-25 --missing=region=-12,5-6)

for format in --csv --tsv --json --pretty --output-format=classic; do
  for tables in "-t age" "-t age,sex" "-t age,region" "-t region,sex"; do
    # The classic reports read a blank field of more than two columns as 0, not as missing:
    # only the two-column age is blanked alike there.
    [[ $format == --output-format=classic && $tables == *region* ]] && continue
    # shellcheck disable=SC2086
    "$program" -u -q $format -p given.par "${missing[@]}" $tables > with.out 2>&1 ||
      fail "$format $tables: status $?"
    # shellcheck disable=SC2086
    "$program" -u -q $format -p blanked.par $tables > blanked.out 2>&1
    # The documents name their data files and record what was asked: those lines differ.
    grep -v '"parameter_file"\|"data_file"\|"missing": \[' with.out > a
    grep -v '"parameter_file"\|"data_file"\|"missing": \[' blanked.out > b
    cmp -s a b || fail "$format $tables: not the table of the blanked data: $(diff a b | head -5)"
  done
done
"$program" -u -q --json -p given.par "${missing[@]}" age |
  grep -qx '  "missing": \["age=0,7,20-25", "region=-12,5-6"\],' ||
  fail "the JSON document does not record the missing values as given"

# Partials made with --missing and merged: the report of one run with them.
size=$(wc -c < data.dat)
half=$((size / 2))
"$program" -u -q --partial -p given.par "${missing[@]}" --range=0:$half -t age,region > p1
"$program" -u -q --partial -p given.par "${missing[@]}" --range=$half: -t age,region > p2
"$program" --merge --csv p1 p2 > merged.csv || fail "merge: status $?"
"$program" -u -q --csv -p given.par "${missing[@]}" -t age,region > one.csv
cmp -s merged.csv one.csv || fail "the merge of partials with --missing is not the one run's report"
# A partial without them cannot be merged with those: their settings differ.
"$program" -u -q --partial -p given.par --range=$half: -t age,region > p3
"$program" --merge --csv p1 p3 > /dev/null 2>&1 && fail "partials of other missing values merged"

# Usage errors: a list that is none, a range reversed or too long.
for list in "age" "age=" "age=x" "age=1,,2" "age=9-1" "age=1-501" "=1"; do
  "$program" -u -p given.par --missing="$list" age > /dev/null 2>&1
  status=$?
  [ "$status" -eq 2 ] || fail "--missing=$list: status $status, want 2"
done
exit $failed
