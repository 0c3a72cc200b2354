#!/usr/bin/env bash
# A table that cannot be written is a failure: one message on standard error and status 1.
# In option mode the message names standard output and gives the system's reason.
set -u
program=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
[ -w /dev/full ] || { echo "no /dev/full here: nothing to check"; exit 0; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
printf 'file data.txt\nformat\nage 1 2\n' > tabparm.dat
printf '12\n13\n12\n' > data.txt
"$program" age > /dev/full 2> err.txt
status=$?
failed=0
[ $status -eq 1 ] || { echo "status $status, expected 1"; failed=1; }
printf '\nCANNOT WRITE OUTPUT -- KELDO ABORTING\n' > want.txt
cmp -s want.txt err.txt || { echo "standard error:"; od -c err.txt; failed=1; }
"$program" age > ok.txt 2> err.txt || { echo "a normal run failed"; failed=1; }

# Option mode names the output and gives the reason, also where the text is written as it is
# made (a large partial, the help) rather than when it is flushed at the end.
seq 1 3000 > wide.txt
printf 'file wide.txt\nformat\nn 1 4\n' > wide.par
printf 'keldo: standard output: write error: No space left on device\n' > want.txt
for arguments in "--help" "--version" "-u age" "-u --json age" "-u --csv age" \
                 "-u -p wide.par --partial n" "-u -p wide.par --pretty n"; do
  # shellcheck disable=SC2086
  "$program" $arguments > /dev/full 2> err.txt
  status=$?
  [ $status -eq 1 ] || { echo "$arguments: status $status, expected 1"; failed=1; }
  cmp -s want.txt err.txt || { echo "$arguments: standard error: $(cat err.txt)"; failed=1; }
done
exit $failed
