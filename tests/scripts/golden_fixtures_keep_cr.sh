#!/usr/bin/env bash
# Checks that the golden fixtures whose point is their control bytes still hold them: carriage
# returns (which a line-end conversion on checkout or commit would strip), Ctrl-Z characters,
# and a last line without a line feed. Usage: golden_fixtures_keep_cr.sh KELDO (not run here).
set -u
golden="$(cd "$(dirname "$0")/../golden" && pwd)"
failed=0

count_bytes() { tr -cd "$2" < "$golden/$1" | wc -c | tr -d ' '; }

expect_count() {  # fixture, byte (as a tr set), wanted count, what the byte is
  local got
  if [ ! -f "$golden/$1" ]; then echo "missing fixture $1"; failed=1; return; fi
  got=$(count_bytes "$1" "$2")
  if [ "$got" != "$3" ]; then echo "$1: $got $4, expected $3"; failed=1; fi
}

expect_count params-crlf-line-ends/tabparm.dat '\r' 9 "carriage returns"
expect_count params-blank-lines-ignored/tabparm.dat '\r' 1 "carriage returns"
expect_count bad-line-missing-without-code-crlf/tabparm.dat '\r' 6 "carriage returns"
expect_count oneway-data-crlf-long-line-short-records/data.dat '\r' 10 "carriage returns"
expect_count oneway-data-line-of-256-characters/data.dat '\r' 2 "carriage returns"
expect_count hierarchical-extract/runs/crlf-line-ends/crlf.dat '\r' 11 "carriage returns"
expect_count hierarchical-extract/runs/person-before-any-household/first.dat '\r' 3 \
  "carriage returns"
expect_count params-ctrl-z-ends-file/tabparm.dat '\032' 1 "Ctrl-Z characters"
expect_count oneway-data-ctrl-z-ends-data/data.dat '\032' 1 "Ctrl-Z characters"

last=oneway-data-last-line-without-line-feed/data.dat
if [ "$(tail -c 1 "$golden/$last" | od -An -c | tr -d ' ')" = '\n' ]; then
  echo "$last: ends in a line feed"; failed=1
fi
exit $failed
