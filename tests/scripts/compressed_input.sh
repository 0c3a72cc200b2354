#!/usr/bin/env bash
# Compressed data files end to end, made with gzip, bzip2, xz and zstd (status 77 when one is
# missing). The example data, compressed each way (one stream, several streams one after
# another, under a name that says nothing of it), gives the same report bytes as the plain file
# in classic and option mode, named in the file line, with -d, through a pipe and through a
# FIFO; so does a generated file of several MB that takes many blocks to decode, and a file
# whose text ends at a Ctrl-Z before its data does. A damaged, cut or trailed file of each
# format ends with status 1 and its one message (option mode: one line on standard error;
# classic mode: the prompt, then the classic message), and no table on standard output.
set -u
program=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
examples=$(cd "$(dirname "$0")/../../examples" && pwd)
for tool in gzip bzip2 xz zstd; do
  command -v "$tool" > /dev/null || { echo "skipped: no $tool"; exit 77; }
done
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null; rm -rf "$work"' EXIT
cd "$work" || exit 1
cp "$examples/survey.dat" "$examples/tabparm.dat" .
failed=0
fail() { echo "$*"; failed=1; }

grep -qx 'file survey.dat' tabparm.dat || { echo "tabparm.dat names no survey.dat"; exit 1; }
parameters() {  # data-file name, parameter-file name: the example's, naming that data file
  sed "s|^file survey.dat\$|file $1|" tabparm.dat > "$2"
}
compress() {  # format, file: the file compressed to standard output
  case $1 in
    gz) gzip -nc "$2" ;;
    bz2) bzip2 -c "$2" ;;
    xz) xz -c "$2" ;;
    zst) zstd -qc "$2" ;;
  esac
}
formats="gz bz2 xz zst"
format_name() {
  case $1 in gz) echo gzip ;; bz2) echo bzip2 ;; xz) echo xz ;; zst) echo zstd ;; esac
}

# Ways to run one report on the data file $1 (plain or compressed), each printing what the
# program writes on both streams (the classic prompt goes to standard error) and its status.
run_way() {  # way, data file
  local way=$1 data=$2
  parameters "$data" run.par
  case $way in
    classic-two) echo n | "$program" agegrp sex -run.par ;;
    classic-one-weighted) echo y | "$program" satisf -run.par ;;
    unweighted) "$program" --output-format=classic -u -p run.par agegrp sex ;;
    weighted-tables) "$program" --output-format=classic -w -p run.par -t agegrp -t sex,region -t satisf,educ ;;
    condition) "$program" --output-format=classic -u -p run.par -i 'agegrp >= 3' -t employ,sex -t hhsize ;;
    data-option) "$program" --output-format=classic -u -d "$data" region ;;
    pipe) cat "$data" | "$program" --output-format=classic -w -d - -t agegrp,sex -t region ;;
    fifo)
      rm -f fifo
      mkfifo fifo
      parameters fifo fifo.par
      # A writer that gives up: a run that never opens the FIFO does not hang the test.
      timeout 60 sh -c 'cat "$1" > fifo' sh "$data" &
      "$program" --output-format=classic -u -p fifo.par educ satisf
      local status=$?
      wait
      return $status
      ;;
  esac
}
ways="classic-two classic-one-weighted unweighted weighted-tables condition data-option pipe fifo"

# Every way on `data` must give the bytes and status that it gives on `plain`.
same_reports() {  # description, compressed data file, plain data file
  local way
  for way in $ways; do
    run_way "$way" "$3" > want.out 2>&1
    local want_status=$?
    run_way "$way" "$2" > got.out 2>&1
    local got_status=$?
    if [ $want_status -ne 0 ] || ! grep -q TABLE want.out; then
      fail "$1, $way: the plain file gives no table (status $want_status)"; head -5 want.out
    elif [ $got_status -ne $want_status ] || ! cmp -s want.out got.out; then
      fail "$1, $way: status $got_status (want $want_status), or other bytes:"
      diff want.out got.out | head -10
    fi
  done
}

# The example, compressed each way.
head -n 200 survey.dat > first.dat
tail -n +201 survey.dat > rest.dat
for f in $formats; do
  compress $f survey.dat > survey.dat.$f
  same_reports "survey.dat.$f" survey.dat.$f survey.dat
  # Several streams: the two halves compressed apart, and an empty stream between them.
  : > empty.dat
  { compress $f first.dat; compress $f empty.dat; compress $f rest.dat; } > multi.$f
  same_reports "two $(format_name $f) streams and an empty one" multi.$f survey.dat
done
# Told by its first bytes, not by its name.
cp survey.dat.xz survey-copy.dat
cp survey.dat.gz survey.txt
same_reports "xz data named .dat" survey-copy.dat survey.dat
same_reports "gzip data named .txt" survey.txt survey.dat

# A text that ends at a Ctrl-Z, compressed: the same report as the plain text.
{ head -n 150 survey.dat; printf '\032'; tail -n +151 survey.dat; } > ctrlz.dat
for f in $formats; do
  compress $f ctrlz.dat > ctrlz.$f
  same_reports "a Ctrl-Z in $(format_name $f) data" ctrlz.$f ctrlz.dat
done

# Several MB of generated records: many blocks of compressed data and of text decoded ahead.
awk 'BEGIN {
  srand(11);
  for (i = 0; i < 300000; i++)
    printf "%04d%d%d%d%d%d%d%d%02d\n", i % 10000, 1 + int(rand() * 6), 1 + int(rand() * 2),
      1 + int(rand() * 5), 1 + int(rand() * 4), 1 + int(rand() * 6), 1 + int(rand() * 5),
      1 + int(rand() * 4), 1 + int(rand() * 12);
}' > big.dat
for f in $formats; do
  compress $f big.dat > big.$f
  for way in unweighted weighted-tables pipe; do
    run_way $way big.dat > want.out 2>&1
    run_way $way big.$f > got.out 2>&1
    cmp -s want.out got.out || { fail "big.$f, $way differs:"; diff want.out got.out | head -10; }
  done
done
# Every case of it counted (the example's condition leaves out region 5).
cases=$(awk 'substr($0, 7, 1) != "5"' big.dat | wc -l)
run_way unweighted big.zst > got.out 2>&1
grep -q "| $cases CASES\$" got.out || fail "big.zst: not $cases cases: $(tail -3 got.out)"

# Damaged data: each a file of its own, with the message that option mode gives for it.
flip_byte() {  # file, offset: that byte's bits inverted, in place
  local byte
  byte=$(od -An -tu1 -j "$2" -N1 "$1" | tr -d ' ')
  printf "\\$(printf '%03o' $((255 - byte)))" |
    dd of="$1" bs=1 seek="$2" conv=notrunc status=none
}
faults=()
for f in $formats; do
  name=$(format_name $f)
  size=$(stat -c %s survey.dat.$f)
  # A check that fails: gzip's CRC-32, bzip2's block CRC, xz's stream footer, zstd's checksum.
  cp survey.dat.$f corrupt.$f
  case $f in
    gz) flip_byte corrupt.$f $((size - 8)) ;;
    bz2) flip_byte corrupt.$f 11 ;;
    xz) flip_byte corrupt.$f $((size - 5)) ;;
    zst) flip_byte corrupt.$f $((size - 1)) ;;
  esac
  faults+=("corrupt.$f|corrupt $name data")
  head -c $((size / 2)) survey.dat.$f > half.$f
  faults+=("half.$f|truncated $name data")
  head -c $((size - 1)) survey.dat.$f > short.$f
  faults+=("short.$f|truncated $name data")
  { cat survey.dat.$f; echo 'garbage'; } > trailed.$f
  faults+=("trailed.$f|trailing garbage after $name data")
  # The damage after the Ctrl-Z, in data the scan itself never needs.
  head -c $(($(stat -c %s ctrlz.$f) - 1)) ctrlz.$f > ctrlz-short.$f
  faults+=("ctrlz-short.$f|truncated $name data")
done
gzip -nc first.dat > two.gz
head -c 40 survey.dat.gz >> two.gz
faults+=("two.gz|truncated gzip data")
cp corrupt.xz plain-named.dat
faults+=("plain-named.dat|corrupt xz data")

partial_tables=""
for fault in "${faults[@]}"; do
  file=${fault%%|*}
  want=${fault#*|}
  parameters "$file" fault.par
  # Option mode: one line, "keldo: NAME: WHAT[: REASON]".
  "$program" -u -p fault.par agegrp sex > out 2> err
  status=$?
  line=$(cat err)
  [ $status -eq 1 ] || fail "$file: status $status, not 1"
  [ "$(wc -l < err)" -eq 1 ] || fail "$file: not one line on standard error: $(cat err)"
  case $line in
    "keldo: $file: $want" | "keldo: $file: $want: "*) ;;
    *) fail "$file: message '$line', want 'keldo: $file: $want...'" ;;
  esac
  [ -s out ] && { fail "$file: option mode printed on standard output:"; head -5 out; }
  # The same data from a pipe names standard input.
  cat "$file" | "$program" -u -d - agegrp sex > out 2> err
  status=$?
  case $(cat err) in
    "keldo: standard input: $want" | "keldo: standard input: $want: "*) ;;
    *) fail "$file through a pipe: message '$(cat err)'" ;;
  esac
  [ $status -eq 1 ] && [ ! -s out ] || fail "$file through a pipe: status $status, or a table"
  # Classic mode: the prompt, then the classic message.
  echo n | "$program" agegrp sex -fault.par > out 2> err
  status=$?
  upper=$(printf '%s' "$file" | tr '[:lower:]' '[:upper:]')
  want_err="Weights have been detected. Do you want weighted output (y or n) 
CORRUPT COMPRESSED DATA IN $upper -- KELDO ABORTING"
  [ $status -eq 1 ] || fail "$file, classic: status $status, not 1"
  [ "$(cat err)" = "$want_err" ] || fail "$file, classic: standard error $(od -c err | head -5)"
  if grep -q . out; then
    fail "$file, classic: printed a table: $(head -5 out)"
  elif [ -s out ]; then
    partial_tables="$(od -An -c out | tr -s ' ')"
  fi
done
# What classic mode prints before the data is read: blank lines, never a table's heading.
[ -n "$partial_tables" ] &&
  echo "classic mode printed only line feeds before the message:$partial_tables"

[ $failed -eq 0 ] &&
  echo "every compressed file gave the plain file's report, every damaged one its message"
exit $failed
