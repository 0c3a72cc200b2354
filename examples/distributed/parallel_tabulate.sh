#!/usr/bin/env bash
# Tabulates a large data file with GNU parallel: --pipepart hands each job a part of the file,
# cut at line ends, on its standard input; each job writes the partial document of its part;
# the partials are then merged, in the order of the parts, into the report of one run.
#
#   parallel_tabulate.sh DATA_FILE JOBS 'REPORT_OPTIONS' KELDO_OPTION... [ROW [COL]]
#
# REPORT_OPTIONS go to keldo --merge (for instance '--csv', '--output-format=classic', or '' for
# the pretty report). The
# data arrives on standard input, so a parameter file with weights needs -w or -u among the
# KELDO_OPTIONs. KELDO names the program (default keldo); PARTS, the number of parts (default
# JOBS). Add --sshlogin to parallel's options below to run the jobs on other machines: each must
# see DATA_FILE and the parameter file.
#
# Example: parallel_tabulate.sh census.dat 16 --csv -p census.par -u -t agegrp -t agegrp,sex
set -euo pipefail
data=$1 jobs=$2 report=$3
shift 3
keldo=${KELDO:-keldo}
parts=$(mktemp -d "${TMPDIR:-/tmp}/keldo-parallel.XXXXXX")
trap 'rm -rf "$parts"' EXIT
# --block -N: N parts in all over the job slots; {#}: the part's number, in file order.
parts_per_slot=$(( (${PARTS:-$jobs} + jobs - 1) / jobs ))
# The partials count the records of the report they are merged into: whole lines for the
# formats of every code, the classic records for the classic layout.
layout=()
for option in $report; do
  [ "$option" = --output-format=classic ] && layout=(--output-format=classic)
done
parallel --pipepart -a "$data" --block "-$parts_per_slot" -j "$jobs" --halt now,fail=1 \
  "$(printf '%q ' "$keldo" --partial "${layout[@]}" -d - "$@") > $parts/{#}.partial"
mapfile -t partials < <(ls "$parts" | sort -n | sed "s|^|$parts/|")
# shellcheck disable=SC2086  # the report options are words
"$keldo" --merge $report "${partials[@]}"
