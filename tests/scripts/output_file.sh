#!/usr/bin/env bash
# -o FILE: the report lands in FILE whole, as standard output would hold it, or not at all. A
# run that fails (a fatal error, a usage error, a full disk, a signal) leaves an existing FILE
# as it was and no temporary file beside it.
set -u
program=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
failed=0
fail() { echo "$*"; failed=1; }
# Only FILE itself is left in its directory.
only_file() {
  local left
  left=$(cd "$(dirname "$1")" && ls -A | grep -v -x "$(basename "$1")")
  [ -z "$left" ] || fail "$2: left beside the output: $left"
}

printf 'file data.txt\nformat\nage 1 2\nsex 3 3\nw 4 5\nweights\nsex 1 2\nsex 2 1\n' > tabparm.dat
printf '12112\n13201\n12103\n' > data.txt
mkdir out

# Every format, a partial, a merge and --write-parameters: the file holds standard output's bytes.
"$program" -u --partial --range=0:6 age > p1
"$program" -u --partial --range=6: age > p2
printf 'data list file="data.txt" /age 1-2 sex 3.\n' > s.sps
for arguments in "-u age" "-u age sex" "-u --csv age sex" "-u --tsv age" "-u --json age" \
                 "-u --pretty age sex" "-u --partial age" "--merge --csv p1 p2" \
                 "--write-parameters -p s.sps" "--weight-field=w --json age"; do
  rm -f out/report
  # shellcheck disable=SC2086
  "$program" $arguments > want 2> /dev/null
  # shellcheck disable=SC2086
  "$program" -o out/report $arguments 2> err || fail "$arguments -o: status $?: $(cat err)"
  cmp -s want out/report || fail "$arguments: the file is not standard output's report"
  [ -s out/report ] || fail "$arguments: an empty report"
  only_file out/report "$arguments"
done
# Into the current directory, by the long name; "-" is standard output.
"$program" -u --csv --output=here.csv age && cmp -s here.csv <("$program" -u --csv age) ||
  fail "--output=here.csv"
[ "$("$program" -u --csv -o - age)" = "$("$program" -u --csv age)" ] || fail "-o - is not standard output"
[ ! -e ./- ] || fail "-o - made a file named -"

# A new file gets the umask's permissions; a replaced one keeps its own.
rm -f out/report
(umask 027; "$program" -u -o out/report age) || fail "a run into a new file failed"
[ "$(stat -c %a out/report)" = 640 ] || fail "a new file has mode $(stat -c %a out/report)"
chmod 604 out/report
"$program" -u --csv -o out/report age || fail "a run over an existing file failed"
[ "$(stat -c %a out/report)" = 604 ] || fail "a replaced file has mode $(stat -c %a out/report)"

# The weighting question's line feeds go with the question: the file holds the report alone.
rm -f out/report
echo n | "$program" -o out/report age 2> /dev/null || fail "the answered run failed"
cmp -s out/report <("$program" -u age) || fail "the answered run's file is not the report"

# Failed runs: FILE as it was, nothing beside it, the status and message of the failure.
printf 'the earlier report\n' > out/report
chmod 600 out/report
cp -p out/report before
while IFS='|' read -r status message arguments; do
  # shellcheck disable=SC2086
  "$program" -o out/report $arguments < /dev/null > /dev/null 2> err
  code=$?
  [ $code -eq "$status" ] || fail "$arguments: status $code, not $status"
  grep -q -F -- "$message" err || fail "$arguments: standard error: $(cat err)"
  cmp -s before out/report || fail "$arguments: the earlier report was changed"
  only_file out/report "$arguments"
done <<'CASES'
1|keldo: 'nosuch' is not a variable|-u nosuch
1|keldo: cannot open parameter file 'nosuch.par'|-u -p nosuch.par age
1|keldo: cannot open data file 'nosuch.dat'|-u -d nosuch.dat age
2|keldo: invalid condition: expected a comparison operator|-u -i age age
2|the weighting question cannot be answered|-d - age
2|is a parameter file already|--write-parameters -p tabparm.dat
1|keldo: cannot open partial|--merge nosuch.partial
CASES
[ "$(stat -c %a out/report)" = 600 ] || fail "a failed run changed the file's mode"

# What cannot be written to is said before anything is read.
"$program" -u -o nodir/report age 2> err
[ $? -eq 1 ] && grep -q -x "keldo: cannot open output file 'nodir/report': No such file or directory" err ||
  fail "-o nodir/report: $(cat err)"
"$program" -u -o out age 2> err
[ $? -eq 1 ] && grep -q -x "keldo: cannot open output file 'out': Is a directory" err ||
  fail "-o out: $(cat err)"
# A device is written, not replaced.
if [ -w /dev/full ]; then
  "$program" -u -o /dev/full age 2> err
  [ $? -eq 1 ] && grep -q -x "keldo: /dev/full: write error: No space left on device" err ||
    fail "-o /dev/full: $(cat err)"
fi
"$program" -u -o /dev/null age || fail "-o /dev/null failed"
[ -c /dev/null ] || fail "-o /dev/null replaced the device"

# A signal while the data is read (from a FIFO that nothing writes) removes the temporary file.
mkfifo fifo
"$program" -u -d fifo -o out/report age 2> /dev/null &
pid=$!
for _ in $(seq 100); do
  [ "$(ls -A out | wc -l)" -gt 1 ] && break
  sleep 0.05
done
[ "$(ls -A out | wc -l)" -gt 1 ] || fail "no temporary file while the run waits"
kill -TERM $pid
wait $pid
code=$?
[ $code -eq 143 ] || fail "the signalled run: status $code, not 143"
cmp -s before out/report || fail "the signalled run changed the earlier report"
only_file out/report "the signalled run"

# A full disk: a report larger than a small file system holds fails with the write error, and
# the earlier report stays whole. A tmpfs is mounted in a mount namespace of its own where one
# can be; elsewhere a file-size limit stands for the full disk.
seq 1 30000 | awk '{ printf "%05d\n", $1 }' > big.txt
printf 'file big.txt\nformat\nn 1 5\n' > big.par
full_disk_run() {  # DIR [ENOSPC|EFBIG]
  local dir=$1
  printf 'the earlier report\n' > "$dir/report"
  cp "$dir/report" "$work/before"
  "$program" -u -p "$work/big.par" --csv -o "$dir/report" n > /dev/null 2> "$work/err"
  echo "status $?" >> "$work/err"
  cmp -s "$work/before" "$dir/report" || echo "the earlier report was changed" >> "$work/err"
  ls -A "$dir" | grep -v -x report | sed 's/^/left: /' >> "$work/err"
}
export -f full_disk_run
export program work
mkdir small
if unshare -rm true 2> /dev/null; then
  unshare -rm bash -c 'mount -t tmpfs -o size=64k tmpfs "$work/small" && full_disk_run "$work/small"'
  want="keldo: $work/small/report: write error: No space left on device"
else
  echo "no mount namespace here: a file-size limit stands for the full disk"
  bash -c 'trap "" XFSZ; ulimit -f 64; full_disk_run "$work/small"'
  want="keldo: $work/small/report: write error: File too large"
fi
printf '%s\nstatus 1\n' "$want" | cmp -s - err || fail "the full disk: $(cat err)"
exit $failed
