#!/usr/bin/env bash
# KELDO benchmark of reading a large parameter file.
#
#   bench/parameters.sh [KELDO...]   time each keldo on parameter files of N format entries
#                                    followed by N labels entries, against wc -l and mawk on
#                                    the same file, and check the table it prints
#
# Each KELDO is a keldo program to measure (several: the same files for each, in one run);
# without one a Release build is made in build-bench-params/. Environment: SIZES, the values of
# N (default "100000 1000000"); RUNS, timed runs per command (default 3, the median is
# reported); TIMEOUT, seconds a run may take (default 300): a program that takes longer is
# shown as such and not run on larger N.
#
# Each KELDO run is classic mode, `keldo V<N-1>` with the parameter file as tabparm.dat in the
# current directory and standard input from /dev/null. mawk reads the same file as KELDO must:
# the format entries into a table of names, the labels entries into a table of labels of known
# names, and prints the labels of the last variable; wc -l only counts its lines. Times are wall
# clock, peak resident memory is from GNU time. The files are written into a temporary
# directory, removed at the end.
set -euo pipefail
export LC_ALL=C

say() { printf '%s\n' "$*" >&2; }
die() { say "parameters.sh: $*"; exit 1; }

case "${1:-}" in
  -h | --help) sed -n '2,19p' "$0" | sed 's/^# \{0,1\}//'; exit 2 ;;
esac
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
sizes=${SIZES:-100000 1000000}
runs=${RUNS:-3}
limit=${TIMEOUT:-300}

need_package() {  # command, Debian package
  command -v "$1" >/dev/null 2>&1 && return 0
  [[ $(id -u) -eq 0 ]] || die "$1 is missing: install the package $2"
  say "installing the package $2"
  apt-get install -y -qq "$2" >/dev/null 2>&1 ||
    { apt-get update -qq && apt-get install -y -qq "$2" >/dev/null; }
  command -v "$1" >/dev/null 2>&1 || die "$1 is missing"
}
need_package /usr/bin/time time
need_package mawk mawk
need_package timeout coreutils

keldos=()
if [[ $# -ge 1 ]]; then
  for program in "$@"; do
    [[ -x $program && -f $program ]] || die "$program is not a program"
    keldos+=("$(realpath "$program")")
  done
else
  build=$root/build-bench-params
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKELDO_BUILD_TESTS=OFF >/dev/null
  cmake --build "$build" --target keldo -j "$(nproc)" >/dev/null
  keldos+=("$build/keldo")
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

# Four cases, column 1: one of code 1, three of code 9.
printf '1\n9\n9\n9\n' >cases.dat

# Variable i is v<i>, column 1; its labels entry gives code i mod 10 the label l<i>. The table
# is asked for the last variable, whose labels entry comes last too: a search from the start
# goes through every variable for it.
write_parameters() {  # N
  mawk -v n="$1" 'BEGIN {
    print "file cases.dat"
    print "format"
    for (i = 0; i < n; i++) printf "v%d 1 1\n", i
    print "labels"
    for (i = 0; i < n; i++) printf "v%d %d l%d\n", i, i % 10, i
  }' >tabparm.dat
}

# The table of v<N-1>: code 1 unlabelled, code 9 with its label.
expected_table() {  # N
  local last=$(($1 - 1))
  [[ $((last % 10)) -eq 9 ]] || die "N must end in 0 so that the last variable labels code 9"
  printf '\n\tTABLE FOR V%d\n\nLabel\tValue\t\tCount\t\tPercentage\n' "$last"
  printf -- '-%.0s' {1..51}
  printf '\n\t   1\t\t1  \t\t25.000\n'
  printf '%-10s 9\t\t3  \t\t75.000\n' "L$last"
  printf '\t\t-----------------\n\t\t\t4       \n'
}

# The reference reading of the parameter file: the first format entry of a name defines it, a
# labels entry of a defined name and a code 0..9 gives a label, a later one replacing it.
# shellcheck disable=SC2016
mawk_program='
  /^format/ { section = "f"; next }
  /^labels/ { section = "l"; next }
  section == "f" { if (!($1 in first)) first[$1] = $2; next }
  section == "l" && ($1 in first) && $2 ~ /^[0-9]$/ { label[$1, $2] = $3 }
  END { for (c = 0; c <= 9; c++) if ((want, c) in label) print c, label[want, c] }'

median() { sort -g | mawk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ratio() { mawk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

# Runs a command RUNS times under GNU time, its standard output to out.txt; sets `seconds` (the
# median wall clock) and `rss_mib` (the largest peak resident memory), or returns 1 when a run
# took longer than TIMEOUT.
measure() {  # command...
  local start status times=() kib=0 k
  for _ in $(seq 1 "$runs"); do
    start=$EPOCHREALTIME
    status=0
    timeout "$limit" /usr/bin/time -f %M -o time.txt "$@" </dev/null >out.txt 2>err.txt ||
      status=$?
    [[ $status -ne 124 ]] || return 1
    [[ $status -eq 0 ]] || die "$* exited with $status: $(head -c 300 err.txt)"
    times+=("$(mawk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.4f", b - a }')")
    k=$(tail -1 time.txt)
    if ((k > kib)); then kib=$k; fi
  done
  seconds=$(printf '%s\n' "${times[@]}" | median)
  rss_mib=$(mawk -v k="$kib" 'BEGIN { printf "%.1f", k / 1024 }')
}

model=$(lscpu 2>/dev/null | mawk -F': *' '/^Model name/ { print $2; exit }')
say "machine: ${model:-unknown cpu}, nproc $(nproc), $(uname -r)"
for i in "${!keldos[@]}"; do say "keldo $((i + 1)): ${keldos[$i]}"; done
printf 'median of %s runs; ratios are time / time\n' "$runs"
printf '%9s %9s  %-14s %10s %9s %9s %13s\n' N 'file MiB' command seconds '/ wc -l' '/ mawk' \
  'peak RSS MiB'
declare -A timed_out
for n in $sizes; do
  write_parameters "$n"
  expected_table "$n" >expected.txt
  file=$(stat -c %s tabparm.dat | mawk '{ printf "%.1f", $1 / 1048576 }')
  row() { printf '%9d %9s  %-14s %10s %9s %9s %13s\n' "$n" "$file" "$@"; }

  measure wc -l tabparm.dat || die "wc -l took longer than $limit s"
  wc_seconds=$seconds
  row "wc -l" "$seconds" 1.00 - "$rss_mib"

  measure mawk -v want="v$((n - 1))" "$mawk_program" tabparm.dat || die "mawk took longer than $limit s"
  [[ $(cat out.txt) == "9 l$((n - 1))" ]] || die "N=$n: mawk read the labels as: $(head -c 200 out.txt)"
  mawk_seconds=$seconds
  row mawk "$seconds" "$(ratio "$seconds" "$wc_seconds")" 1.00 "$rss_mib"

  for i in "${!keldos[@]}"; do
    name="keldo $((i + 1))"
    if [[ -n ${timed_out[$i]:-} ]] || ! measure "${keldos[$i]}" "v$((n - 1))"; then
      timed_out[$i]=1
      row "$name" "> $limit" - - -
      continue
    fi
    [[ ! -s err.txt ]] || die "N=$n: ${keldos[$i]} wrote to standard error: $(cat err.txt)"
    cmp -s out.txt expected.txt || {
      diff <(cat -A expected.txt) <(cat -A out.txt) >&2 || true
      die "N=$n: ${keldos[$i]}: not the expected table"
    }
    row "$name" "$seconds" "$(ratio "$seconds" "$wc_seconds")" \
      "$(ratio "$seconds" "$mawk_seconds")" "$rss_mib"
  done
done
