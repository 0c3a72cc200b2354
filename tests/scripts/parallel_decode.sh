#!/usr/bin/env bash
# Compressed data of several zstd frames, sized gzip members, bzip2 blocks or xz blocks, decoded
# side by side, and one gzip member decoded in stretches: the same report bytes as the plain
# file on 1, 2, 3 and 8 threads (and 4, where stretches begin), for files written by pzstd, by
# zstd and gzip outputs one after another, by gzip at levels 1, 6 and 9, by bgzip and pigz
# where they are installed, by bzip2 -1 and -9 and by xz -T0 (-1 and -6, blocks of several
# sizes); and damage in the first, a middle or the last frame, block or stretch, a cut, a wrong
# CRC or length gives on every thread count the message that one thread gives, status 1 and no
# table (status 77 without zstd and pzstd).
# Classic mode too gives the plain file's report.
set -u
program=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
examples=$(cd "$(dirname "$0")/../../examples" && pwd)
for tool in gzip zstd pzstd; do
  command -v "$tool" > /dev/null || { echo "skipped: no $tool"; exit 77; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
cp "$examples/tabparm.dat" .
failed=0
fail() { echo "$*"; failed=1; }

# About 24 MB of records in the example's columns, a Ctrl-Z near the end.
awk 'BEGIN {
  srand(5);
  for (i = 0; i < 1200000; i++)
    printf "%04d%d%d%d%d%d%d%d%02d\n", i % 10000, 1 + int(rand() * 6), 1 + int(rand() * 2),
      1 + int(rand() * 5), 1 + int(rand() * 4), 1 + int(rand() * 6), 1 + int(rand() * 5),
      1 + int(rand() * 4), 1 + int(rand() * 12);
}' > big.dat
{ head -n 1100000 big.dat; printf '\032'; tail -n +1100001 big.dat; } > ctrlz.dat

run() {  # data file, threads: the report and status
  sed "s|^file survey.dat\$|file $1|" tabparm.dat > run.par
  "$program" --output-format=classic -u -q -j "$2" -p run.par -t agegrp,sex -t region 2>&1
  echo "status $?"
}

files=()
pzstd -q -p 4 -1 -c big.dat > pzstd.zst && files+=(pzstd.zst)
split -b 300000 big.dat part.
for p in part.*; do zstd -qc "$p"; done > frames.zst && files+=(frames.zst)
# A frame that ends inside a line, and one of text larger than a piece holds.
{ head -c 5000000 big.dat | zstd -qc; tail -c +5000001 big.dat | zstd -qc --no-check; } \
  > two.zst && files+=(two.zst)
for p in part.*; do gzip -nc "$p"; done > members.gz && files+=(members.gz)
if command -v bgzip > /dev/null; then bgzip -c big.dat > big.bgz && files+=(big.bgz); fi
if command -v pigz > /dev/null; then
  pigz -c --independent big.dat > pigz.gz && files+=(pigz.gz)
  pigz -c big.dat > pigz-member.gz && files+=(pigz-member.gz)
fi
for level in 1 6 9; do gzip -nc -$level big.dat > member-$level.gz && files+=(member-$level.gz); done
pzstd -q -p 4 -1 -c ctrlz.dat > ctrlz.zst
# bzip2 and xz of a quarter of the data: blocks of 100k and 900k, and xz blocks of 256 KiB and
# of 3 MiB (its own for -1) at level 1, and of 1 MiB at level 6.
head -n 300000 big.dat > quarter.dat
block_files=()
if command -v bzip2 > /dev/null; then
  bzip2 -1 -c quarter.dat > quarter1.bz2 && block_files+=(quarter1.bz2)
  bzip2 -9 -c quarter.dat > quarter9.bz2 && block_files+=(quarter9.bz2)
fi
if command -v xz > /dev/null; then
  xz -T0 -1 --block-size=262144 -c quarter.dat > quarter-small.xz && block_files+=(quarter-small.xz)
  xz -T0 -1 -c quarter.dat > quarter.xz && block_files+=(quarter.xz)
  xz -T0 -6 --block-size=1MiB -c quarter.dat > quarter6.xz && block_files+=(quarter6.xz)
fi

run big.dat 1 > want.out
grep -q TABLE want.out || { echo "the plain file gives no table"; head -5 want.out; exit 1; }
run ctrlz.dat 1 > want-ctrlz.out
for file in "${files[@]}" ctrlz.zst; do
  want=want.out
  [ "$file" = ctrlz.zst ] && want=want-ctrlz.out
  for threads in 1 2 3 4 8; do
    run "$file" $threads > got.out
    cmp -s "$want" got.out || { fail "$file, -j $threads:"; diff "$want" got.out | head -5; }
  done
done
run quarter.dat 1 > want-quarter.out
for file in "${block_files[@]}"; do
  for threads in 1 2 3 8; do
    run "$file" $threads > got.out
    cmp -s want-quarter.out got.out || { fail "$file, -j $threads:"; diff want-quarter.out got.out | head -5; }
  done
done
# Classic mode, on every processor.
sed "s|^file survey.dat\$|file big.dat|" tabparm.dat > plain.par
sed "s|^file survey.dat\$|file pzstd.zst|" tabparm.dat > pzstd.par
echo n | "$program" agegrp sex -plain.par > want.out 2>&1
echo n | "$program" agegrp sex -pzstd.par > got.out 2>&1
cmp -s want.out got.out || { fail "pzstd.zst, classic:"; diff want.out got.out | head -5; }

# Damage: a changed byte inside the first, a middle and the last frame (past their headers), and
# the file cut inside its last frame.
flip_byte() {  # file, offset: that byte's bits inverted, in place
  local byte
  byte=$(od -An -tu1 -j "$2" -N1 "$1" | tr -d ' ')
  printf "\\$(printf '%03o' $((255 - byte)))" |
    dd of="$1" bs=1 seek="$2" conv=notrunc status=none
}
size=$(stat -c %s frames.zst)
part=$(zstd -qc part.aa | wc -c)
damaged=()
for at in 200 $((size / 2)) $((size - 100)); do
  cp frames.zst "flip-$at.zst"
  flip_byte "flip-$at.zst" "$at"
  damaged+=("flip-$at.zst")
done
head -c $((size - part / 2)) frames.zst > cut.zst
damaged+=(cut.zst)
{ cat pzstd.zst; echo garbage; } > trailed.zst
damaged+=(trailed.zst)
for file in quarter1.bz2 quarter-small.xz; do
  [ -f "$file" ] || continue
  size=$(stat -c %s "$file")
  for at in 100 $((size / 2)) $((size - 100)); do
    cp "$file" "flip-$at-$file"
    flip_byte "flip-$at-$file" "$at"
    damaged+=("flip-$at-$file")
  done
  head -c $((size * 2 / 3)) "$file" > "cut-$file"
  { cat "$file"; echo garbage; } > "trailed-$file"
  damaged+=("cut-$file" "trailed-$file")
done
# One gzip member: damage in its first, a middle and its last stretch, a cut inside it, a wrong
# CRC and a wrong length in its trailer, and bytes after it.
size=$(stat -c %s member-6.gz)
for at in 3000 $((size / 2)) $((size - 3000)) $((size - 8)) $((size - 2)); do
  cp member-6.gz "flip-$at.gz"
  flip_byte "flip-$at.gz" "$at"
  damaged+=("flip-$at.gz")
done
head -c $((size / 2)) member-6.gz > cut.gz
{ cat member-6.gz; echo garbage; } > trailed.gz
damaged+=(cut.gz trailed.gz)
for file in "${damaged[@]}"; do
  run "$file" 1 > one.out
  grep -q "^status 1\$" one.out && [ "$(wc -l < one.out)" -eq 2 ] ||
    { fail "$file, -j 1: not one message and status 1:"; head -5 one.out; continue; }
  grep -q "^keldo: $file: \(corrupt\|truncated\|trailing garbage\)" one.out ||
    fail "$file, -j 1: $(head -1 one.out)"
  for threads in 2 3 4 8; do
    run "$file" $threads > got.out
    cmp -s one.out got.out || { fail "$file, -j $threads:"; diff one.out got.out | head -5; }
  done
done
exit $failed
