#!/usr/bin/env bash
# KELDO benchmark on generated, page-cached fixed-column data.
#
#   bench/run.sh [SIZE_MIB]            time every table against wc -l, cat, mawk and the bare read
#                                      loop (default 1024)
#   bench/run.sh --check [SIZE_MIB]    only check that every scan path prints the same bytes
#   bench/run.sh --memory [SIZE_MIB]   only measure peak resident memory (default 4096)
#   bench/run.sh --progress [SIZE_MIB] show the progress line of a run on one processor under a
#                                      pseudo-terminal (default 4096)
#
# Besides the single tables: ten tables in one pass, and compressed copies of the data (made once,
# beside it, by each tool that is installed: gzip, zstd -T0, pigz --independent, bgzip, pzstd,
# xz -T0 and bzip2) against their decompressors writing to /dev/null, and against the plain
# file's two-way table with the goals of each copy. The bare read loop (bench/read_roof.cc) reads
# the file as KELDO does, in the same blocks on as many threads, and looks at nothing: the
# reading roof, on all processors and on one.
#
# The peers (bench/peers.mjs): DuckDB and polars from npm, installed once into
# build-bench/peers/ at pinned versions, count the one-way, two-way, wide two-way and .gz
# two-way tables on the same file; each one's counts are checked against KELDO's before it is
# timed. A peer that cannot be installed or loaded is skipped with a message (PEERS=0 skips
# them).
#
# Environment: RUNS (timed runs per command, default 5; the median is reported),
# SWEEP=0 to skip the thread-count sweep, DISTRIBUTED=0 to skip bench/distributed.sh (partials
# of a 4 GiB file on Dask and GNU parallel), which runs after the report.
#
# Builds Release into build-bench/, writes the data and its parameter files under
# build-bench/bench-data/SIZE/ (never into the source tree) and leaves the outputs of the last
# run and report.txt in build-bench/bench-data/SIZE/out/.
set -euo pipefail
export LC_ALL=C

usage() { sed -n '2,28p' "$0" | sed 's/^# \{0,1\}//'; exit 2; }

mode=bench
size=
while [[ $# -gt 0 ]]; do
  case "$1" in
    --check) mode=check ;;
    --memory) mode=memory ;;
    --progress) mode=progress ;;
    -h | --help) usage ;;
    *[!0-9]* | '') usage ;;
    *) size=$1 ;;
  esac
  shift
done
if [[ -z "$size" ]]; then
  if [[ $mode == memory || $mode == progress ]]; then size=4096; else size=1024; fi
fi
runs=${RUNS:-5}
sweep=${SWEEP:-1}

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$root/build-bench
data_dir=$build/bench-data/$size
data=$data_dir/cases.dat
out=$data_dir/out

say() { printf '%s\n' "$*" >&2; }
die() { say "run.sh: $*"; exit 1; }

# --- tools ------------------------------------------------------------------------------------
need_package() {  # command, Debian package
  command -v "$1" >/dev/null 2>&1 && return 0
  if [[ $(id -u) -eq 0 ]] && command -v apt-get >/dev/null 2>&1; then
    say "installing $2"
    apt-get update -qq >/dev/null && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$2" >/dev/null
  fi
  command -v "$1" >/dev/null 2>&1
}
need_package cmake cmake || die "cmake is missing"
need_package taskset util-linux || die "taskset is missing"
if [[ $mode == progress ]]; then need_package script bsdutils || die "script is missing"; fi
if [[ $mode == bench ]]; then need_package mawk mawk || die "mawk is missing"; fi
gnu_time=
memory_source=getrusage
if [[ $mode != check && $mode != progress ]] && { [[ -x /usr/bin/time ]] || need_package /usr/bin/time time; } &&
   /usr/bin/time -v true 2>/dev/null; then
  gnu_time=/usr/bin/time
  memory_source="GNU time -v"
fi

say "building Release into $build"
# The code as it stands when it is built: others may commit while the runs go on.
if code_built=$(git -C "$root" rev-parse --short HEAD 2>/dev/null); then
  git -C "$root" diff --quiet HEAD -- src || code_built="$code_built + uncommitted changes in src/"
else
  code_built="not a git checkout"
fi
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKELDO_BUILD_BENCH=ON \
  -DKELDO_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target keldo keldo_bench_generate keldo_bench_measure \
  keldo_bench_read keldo_bench_replicates >/dev/null
keldo=$build/keldo
measure=$build/bench/keldo_bench_measure
reader=$build/bench/keldo_bench_read

# --- data -------------------------------------------------------------------------------------
mkdir -p "$data_dir" "$out"
# The data is made again when the generator has changed since it was made.
generator=$(sha256sum "$root/bench/generate.cc" | cut -d' ' -f1)
if [[ ! -f $data || ! -f $data_dir/tabparm.dat || ! -f $data_dir/filter.par ||
      $(cat "$data_dir/generator" 2>/dev/null) != "$generator" ]]; then
  say "generating $size MiB of data"
  rm -f "$data".*  # its compressed copies
  "$build/bench/keldo_bench_generate" "$data" "$size" >&2
  printf '%s\n' "$generator" >"$data_dir/generator"
fi
# A file of the same size with 80 replicate weights a record, of 800 characters.
replicates=$data_dir/replicates.dat
generator=$(sha256sum "$root/bench/generate_replicates.cc" | cut -d' ' -f1)
if [[ ! -f $replicates || ! -f $data_dir/replicates.par ||
      $(cat "$data_dir/replicates-generator" 2>/dev/null) != "$generator" ]]; then
  say "generating $size MiB of data with replicate weights"
  "$build/bench/keldo_bench_replicates" "$replicates" "$size" >&2
  printf '%s\n' "$generator" >"$data_dir/replicates-generator"
fi
printf 'y\n' >"$data_dir/answer-y"
printf 'n\n' >"$data_dir/answer-n"
bytes=$(stat -c %s "$data")
lines=$(( bytes / 55 ))

# The processors this shell may run on, one number per line; the single-processor runs use the
# first of them (0 on most machines).
allowed_cpus() {
  local list part
  list=$(awk '/^Cpus_allowed_list:/ {print $2}' /proc/self/status)
  IFS=, read -ra parts <<<"$list"
  for part in "${parts[@]}"; do
    if [[ $part == *-* ]]; then seq "${part%-*}" "${part#*-}"; else echo "$part"; fi
  done
}
mapfile -t cpus < <(allowed_cpus)
cpu0=${cpus[0]}
ncpu=${#cpus[@]}

warm_cache() {
  cat "$data" >/dev/null
  cat "$data" >/dev/null
  local z
  for z in gz zst pigz.gz bgz pzstd.zst xz bz2; do [[ -f $data.$z ]] && cat "$data.$z" >/dev/null; done
  return 0
  if command -v fincore >/dev/null 2>&1; then
    fincore -b -n -o RES "$data" | awk -v b="$bytes" '{printf "page cache holds %.1f%% of the data file\n", 100*$1/b}' >&2 || true
  fi
}

# --- the commands -----------------------------------------------------------------------------
# Each case: name, what it is, the file for standard input, then the command. KELDO runs in the
# data directory, where its tabparm.dat (and filter.par) name cases.dat.
case_names=()
declare -A case_title case_stdin case_cmd case_kind case_ref
add_case() {  # name kind reference title stdin command...
  local name=$1
  case_names+=("$name")
  case_kind[$name]=$2
  case_ref[$name]=$3
  case_title[$name]=$4
  case_stdin[$name]=$5
  shift 5
  case_cmd[$name]=$(printf '%q ' "$@")
}
keldo_tables=(oneway twoway weighted filtered)
declare -A table_title=(
  [oneway]="KELDO one-way (age)" [twoway]="KELDO two-way (age sex)"
  [weighted]="KELDO weighted two-way" [filtered]="KELDO filtered two-way")
declare -A table_args=(
  [oneway]="age" [twoway]="age sex" [weighted]="age sex" [filtered]="age sex -filter.par")
declare -A table_answer=([oneway]=n [twoway]=n [weighted]=y [filtered]=n)
declare -A table_mawk=([oneway]=mawk1 [twoway]=mawk2 [weighted]=mawk2 [filtered]=mawk2)

add_keldo_cases() {  # suffix, title suffix, prefix command...
  local suffix=$1 title=$2 t
  shift 2
  for t in "${keldo_tables[@]}"; do
    # shellcheck disable=SC2086
    add_case "$t$suffix" keldo "$t" "${table_title[$t]}, $title" \
      "$data_dir/answer-${table_answer[$t]}" "$@" "$keldo" ${table_args[$t]}
  done
}

# Runs one case once under the timer; stdout and stderr go to out/NAME.RUN.{stdout,stderr}.
run_case() {  # name run
  local name=$1 run=$2
  (
    cd "$data_dir"
    exec <"${case_stdin[$name]}"
    eval "\"$measure\" \"$out/$name.times\" ${case_cmd[$name]}" \
      >"$out/$name.$run.stdout" 2>"$out/$name.$run.stderr"
  ) || die "$name failed (run $run): $(head -c 300 "$out/$name.$run.stderr")"
}

# Peak resident memory in KiB of one run of a case, from GNU time -v when present.
peak_kib() {  # name
  local name=$1
  if [[ -n $gnu_time ]]; then
    (
      cd "$data_dir"
      exec <"${case_stdin[$name]}"
      eval "\"$gnu_time\" -v -o \"$out/$name.gnutime\" ${case_cmd[$name]}" >/dev/null 2>&1
    ) || die "$name failed under $gnu_time"
    awk -F': ' '/Maximum resident set size/ {print $2}' "$out/$name.gnutime"
  else
    awk 'BEGIN {m = 0} $2 > m {m = $2} END {print m}' "$out/$name.times"
  fi
}

median() { sort -g | awk '{v[NR] = $1} END {if (NR % 2) print v[(NR + 1) / 2]; else printf "%.6f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

failures=0
same_output() {  # label file-a file-b
  if cmp -s "$2" "$3"; then return 0; fi
  say "MISMATCH: $1: $2 differs from $3"
  failures=$((failures + 1))
  return 1
}

# KELDO's one-way counts of age against mawk's count of columns 1-2: the same cases, counted
# by an independent program (blank and 99 are missing to KELDO, so they are left out).
check_against_mawk() {  # keldo-stdout mawk-stdout
  local got want
  got=$(awk -F'\t' '{
      n = 0; for (i = 1; i <= NF; i++) if ($i != "") f[++n] = $i
      if (n == 3 && f[3] ~ /^[0-9.]+$/ && f[2] ~ /^[0-9.]+$/) {
        k = split(f[1], w, " "); printf "%d %d\n", w[k], f[2] }
    }' "$1" | sort -n)
  want=$(awk '$1 ~ /^[0-9][0-9]$/ && $1 != "99" {printf "%d %d\n", $1, $2}' "$2" | sort -n)
  if [[ "$got" == "$want" && -n "$got" ]]; then
    say "one-way counts agree with mawk's count"
  else
    say "MISMATCH: KELDO's one-way counts differ from mawk's"
    failures=$((failures + 1))
  fi
}

machine_note() {
  local model compiler
  model=$(lscpu 2>/dev/null | awk -F': *' '/^Model name/ {print $2; exit}')
  printf 'machine: %s, nproc %s (%s allowed), %s, kernel %s\n' "${model:-unknown cpu}" \
    "$(nproc --all)" "$ncpu" "$(awk '/MemTotal/ {printf "%.0f GiB RAM", $2/1048576}' /proc/meminfo)" \
    "$(uname -r)"
  compiler=$(awk -F= '/^CMAKE_CXX_COMPILER:/ {print $2}' "$build/CMakeCache.txt")
  printf 'code: %s, built Release with %s\n' "$code_built" "$("$compiler" --version 2>/dev/null | head -1)"
  printf 'data: %s, %s bytes, %s lines of 55 bytes\n' "$data" "$bytes" "$lines"
}

# --- check mode: every scan path gives the same bytes ----------------------------------------
if [[ $mode == check ]]; then
  warm_cache
  fifo=$data_dir/cases.fifo
  rm -f "$fifo"
  mkfifo "$fifo"
  sed 's/^file .*/file cases.fifo/' "$data_dir/tabparm.dat" >"$data_dir/fifo.par"
  sed 's/^file .*/file cases.fifo/' "$data_dir/filter.par" >"$data_dir/fifo-filter.par"
  two=${cpus[0]}
  [[ $ncpu -gt 1 ]] && two="${cpus[0]},${cpus[1]}"
  for t in "${keldo_tables[@]}"; do
    args=${table_args[$t]}
    fifo_args="$args -fifo.par"
    [[ $t == filtered ]] && fifo_args="age sex -fifo-filter.par"
    [[ $t == oneway ]] && fifo_args="age -fifo.par"
    answer=$data_dir/answer-${table_answer[$t]}
    (
      cd "$data_dir"
      # shellcheck disable=SC2086
      "$keldo" $args <"$answer" >"$out/check.$t.all.stdout" 2>"$out/check.$t.all.stderr"
      # shellcheck disable=SC2086
      taskset -c "$cpu0" "$keldo" $args <"$answer" >"$out/check.$t.one.stdout" \
        2>"$out/check.$t.one.stderr"
      # shellcheck disable=SC2086
      taskset -c "$two" "$keldo" $args <"$answer" >"$out/check.$t.two.stdout" \
        2>"$out/check.$t.two.stderr"
      cat "$data" >"$fifo" &
      # shellcheck disable=SC2086
      "$keldo" $fifo_args <"$answer" >"$out/check.$t.fifo.stdout" 2>"$out/check.$t.fifo.stderr"
      wait
    )
    for path in one two fifo; do
      for stream in stdout stderr; do
        same_output "$t, all processors vs $path ($stream)" \
          "$out/check.$t.all.$stream" "$out/check.$t.$path.$stream" || true
      done
    done
    say "$t: all processors, taskset -c $cpu0, taskset -c $two and a FIFO compared"
  done
  rm -f "$fifo"
  mawk '{c[substr($0,1,2)]++} END{for(k in c) print k, c[k]}' "$data" >"$out/check.mawk1.stdout"
  check_against_mawk "$out/check.oneway.all.stdout" "$out/check.mawk1.stdout"
  machine_note
  if [[ $failures -gt 0 ]]; then echo "check: $failures mismatches"; exit 1; fi
  echo "check: every table printed the same bytes on every scan path"
  exit 0
fi

# --- memory mode: peak resident memory of every table -----------------------------------------
if [[ $mode == memory ]]; then
  add_keldo_cases "-all" "all processors"
  add_keldo_cases "-one" "taskset -c $cpu0" taskset -c "$cpu0"
  worst=0
  printf '%-52s %12s\n' "table ($size MiB)" "peak RSS MiB"
  for name in "${case_names[@]}"; do
    rm -f "$out/$name.times"
    run_case "$name" 1
    kib=$(peak_kib "$name")
    if (( kib > worst )); then worst=$kib; fi
    printf '%-52s %12.1f\n' "${case_title[$name]}" "$(awk -v k="$kib" 'BEGIN {print k/1024}')"
  done
  for t in "${keldo_tables[@]}"; do
    same_output "$t, all processors vs taskset" "$out/$t-all.1.stdout" "$out/$t-one.1.stdout" || true
  done
  machine_note
  printf 'peak resident memory of KELDO: %.1f MiB (%s; target under 64 MiB: %s)\n' \
    "$(awk -v k="$worst" 'BEGIN {print k/1024}')" "$memory_source" \
    "$( (( worst < 65536 )) && echo met || echo MISSED)"
  [[ $failures -eq 0 ]] || { echo "$failures output mismatches"; exit 1; }
  exit 0
fi

# --- progress mode: the progress line on a terminal ------------------------------------------
if [[ $mode == progress ]]; then
  warm_cache
  # Standard error is the pseudo-terminal of script(1); the table goes to a file.
  (cd "$data_dir" && script -q -e -c "taskset -c $cpu0 $(printf '%q' "$keldo") age sex \
      < answer-n > $(printf '%q' "$out/progress.stdout")" "$out/progress.typescript" >/dev/null) ||
    die "the run under a pseudo-terminal failed"
  (cd "$data_dir" && taskset -c "$cpu0" "$keldo" age sex <answer-n >"$out/plain.stdout" \
    2>"$out/plain.stderr") || die "the redirected run failed"
  printf 'progress lines drawn on the terminal (%s MiB, taskset -c %s):\n' "$size" "$cpu0"
  tr '\r' '\n' <"$out/progress.typescript" | grep -a '^keldo: ' | sed 's/ *$//; s/^/  /'
  drawn=$(tr '\r' '\n' <"$out/progress.typescript" | grep -a -c '^keldo: ' || true)
  same_output "table under a terminal vs redirected" "$out/progress.stdout" "$out/plain.stdout" || true
  if grep -q 'keldo: ' "$out/plain.stderr"; then
    say "MISMATCH: the redirected standard error holds a progress line"
    failures=$((failures + 1))
  fi
  [[ $drawn -gt 0 ]] || say "no progress line: the run took less than a second"
  [[ $failures -eq 0 ]] || exit 1
  echo "progress: $drawn lines drawn; the table and the redirected standard error are unchanged"
  exit 0
fi

# --- bench mode -------------------------------------------------------------------------------
add_case wc base - "wc -l" /dev/null wc -l "$data"
add_case cat base - "cat > /dev/null" /dev/null cat "$data"
add_case read-all base - "bare read loop, all processors" /dev/null "$reader" "$data"
add_case read-one base - "bare read loop, taskset -c $cpu0" /dev/null \
  taskset -c "$cpu0" "$reader" "$data"
# shellcheck disable=SC2016
add_case mawk1 mawk - "mawk one-way count (cols 1-2)" /dev/null \
  mawk '{c[substr($0,1,2)]++} END{for(k in c) print k, c[k]}' "$data"
# shellcheck disable=SC2016
add_case mawk2 mawk - "mawk two-way count (cols 1-2, 3)" /dev/null \
  mawk '{c[substr($0,1,2),substr($0,3,1)]++} END{for(k in c) print k, c[k]}' "$data"
add_keldo_cases "-all" "all processors"
add_keldo_cases "-one" "taskset -c $cpu0" taskset -c "$cpu0"

# Ten tables in one pass, against the two-way table alone.
ten_tables=(-t age,sex -t age,region -t age,educ -t sex,region -t sex,educ -t region,tenure
            -t educ,tenure -t age -t sex -t tenure,sex)
add_case ten-all keldo ten "KELDO ten tables in one pass, all processors" /dev/null \
  "$keldo" -u -q --output-format=classic "${ten_tables[@]}"
add_case ten-one keldo ten "KELDO ten tables in one pass, taskset -c $cpu0" /dev/null \
  taskset -c "$cpu0" "$keldo" -u -q --output-format=classic "${ten_tables[@]}"
# The reading roof of each KELDO case: the bare read loop on as many processors.
declare -A case_roof
for name in "${case_names[@]}"; do
  [[ ${case_kind[$name]} == keldo ]] || continue
  case $name in *-one) case_roof[$name]=read-one ;; *) case_roof[$name]=read-all ;; esac
done
declare -A case_base=([weighted-all]=twoway-all [weighted-one]=twoway-one
  [filtered-all]=twoway-all [filtered-one]=twoway-one [ten-all]=twoway-all [ten-one]=twoway-one)

# The JSON report of every code against the classic table of the same wide field: a one-way
# table of income (five columns) and a two-way table of income by region.
add_case classic1-all keldo income1 "KELDO classic one-way (income), all processors" /dev/null \
  "$keldo" -u -q --output-format=classic income
add_case json1-all keldo income1 "KELDO JSON one-way (income), all processors" /dev/null \
  "$keldo" -u -q --json income
add_case classic2-all keldo income2 "KELDO classic two-way (income region), all processors" \
  /dev/null "$keldo" -u -q --output-format=classic income region
add_case json2-all keldo income2 "KELDO JSON two-way (income region), all processors" /dev/null \
  "$keldo" -u -q --json income region
add_case json2-one keldo income2 "KELDO JSON two-way (income region), taskset -c $cpu0" \
  /dev/null taskset -c "$cpu0" "$keldo" -u -q --json income region
case_base+=([json1-all]=classic1-all [json2-all]=classic2-all)
# The same table as CSV: every code's count, the very output the peers are checked against.
add_case csv2-all keldo income2 "KELDO CSV two-way (income region), all processors" /dev/null \
  "$keldo" -u -q --csv income region

# A weight field of 8 digits with 2 implied decimal places (the household numbers of columns
# 12-19 stand for it), against the same two-way table unweighted, in the classic report and in
# JSON: what reading and adding the weights exactly costs.
{ cat "$data_dir/tabparm.dat"; printf 'format\nperwt 12 19\n'; } >"$data_dir/perwt.par"
perwt=(-p perwt.par --weight-field=perwt --weight-decimals=2)
add_case field-all keldo field "KELDO two-way weighted by a field, all processors" /dev/null \
  "$keldo" -q --output-format=classic "${perwt[@]}" age sex
add_case field-one keldo field "KELDO two-way weighted by a field, taskset -c $cpu0" /dev/null \
  taskset -c "$cpu0" "$keldo" -q --output-format=classic "${perwt[@]}" age sex
add_case jsonfield-all keldo field "KELDO JSON two-way weighted by a field, all processors" \
  /dev/null "$keldo" -q "${perwt[@]}" --json age sex
add_case jsonplain-all keldo field "KELDO JSON two-way (age sex), all processors" /dev/null \
  "$keldo" -u -q --json age sex
case_base+=([field-all]=twoway-all [field-one]=twoway-one [jsonfield-all]=jsonplain-all)
# The file of 80 replicate weights: a two-way table weighted by the full-sample weight, and the
# same with the standard errors of the replicates.
repwt=(-p replicates.par --weight-field=pwgtp --weight-decimals=2)
add_case repfield-all keldo replicates "KELDO JSON two-way weighted, 800-character records" \
  /dev/null "$keldo" -q "${repwt[@]}" --json age sex
add_case repse-all keldo replicates "KELDO JSON two-way with 80 replicates' errors" /dev/null \
  "$keldo" -q "${repwt[@]}" --replicate-weights='repwtp*' --json age sex
case_base+=([repse-all]=repfield-all)

# Compressed copies of the data, against their formats' own decompressors writing to /dev/null.
# The copy's suffix, the tool that writes it, how, and what reads it back.
compressed=()
need_package zstd zstd || true
declare -A compress_tool=([gz]=gzip [zst]=zstd [pigz.gz]=pigz [bgz]=bgzip [pzstd.zst]=pzstd
  [xz]=xz [bz2]=bzip2)
declare -A compress_cmd=([gz]="gzip -c" [zst]="zstd -q -c -T0" [pigz.gz]="pigz -c --independent"
  [bgz]="bgzip -c -@ $ncpu" [pzstd.zst]="pzstd -q -c" [xz]="xz -T0 -c" [bz2]="bzip2 -c")
declare -A decompress_cmd=([gz]="gzip -dc" [zst]="zstd -q -dc" [pigz.gz]="pigz -dc"
  [bgz]="pigz -dc" [pzstd.zst]="zstd -q -dc" [xz]="xz -dc" [bz2]="bzip2 -dc")
# The most a copy's two-way table may take, as a ratio to the plain file's on all processors.
declare -A copy_goal=([gz]=4 [pigz.gz]=3 [bgz]=3 [pzstd.zst]=3 [xz]=6 [bz2]=8)
for z in gz zst pigz.gz bgz pzstd.zst xz bz2; do
  if command -v "${compress_tool[$z]}" >/dev/null 2>&1 &&
     command -v "${decompress_cmd[$z]%% *}" >/dev/null 2>&1; then
    compressed+=("$z")
  fi
done
for z in "${compressed[@]}"; do
  if [[ ! -f $data.$z || $data.$z -ot $data ]]; then
    say "compressing the data with ${compress_cmd[$z]}"
    ${compress_cmd[$z]} "$data" >"$data.$z.part" && mv "$data.$z.part" "$data.$z"
  fi
  # shellcheck disable=SC2016
  add_case "un$z" base - "${decompress_cmd[$z]} > /dev/null" /dev/null \
    sh -c "${decompress_cmd[$z]}"' "$1" >/dev/null' sh "$data.$z"
  add_case "$z-all" keldo twoway "KELDO two-way of the .$z file" /dev/null \
    "$keldo" -u -q --output-format=classic -d "$data.$z" age sex
  case_base[$z-all]=un$z
done
# A later table of the gzip copy, decoded from the restart points a first run kept with
# --index-dir (in a directory of the benchmark's own, made afresh here by that first run).
if [[ " ${compressed[*]} " == *" gz "* ]]; then
  gz_index=$build/gz-index
  rm -rf "$gz_index"
  (cd "$data_dir" && "$keldo" -u -q --output-format=classic -d "$data.gz" \
     --index-dir="$gz_index" age sex >/dev/null) || die "the first run with --index-dir failed"
  add_case gz-index keldo twoway "KELDO two-way of the .gz file, --index-dir" /dev/null \
    "$keldo" -u -q --output-format=classic -d "$data.gz" --index-dir="$gz_index" age sex
  case_base[gz-index]=ungz
fi

# --- the peers: DuckDB and polars, from npm ------------------------------------------------
# Installed once, at pinned versions, into a directory of the benchmark's own; a peer that
# cannot be installed or does not load is left out with a message.
peer_dir=$build/peers
peer_script=$root/bench/peers.mjs
peer_tools=(duckdb polars)
declare -A peer_package=([duckdb]=@duckdb/node-api [polars]=nodejs-polars)
declare -A peer_version=([duckdb]=2.0.0-r.1 [polars]=0.24.1)
declare -A peer_name=([duckdb]=DuckDB [polars]=polars)
declare -A peer_start=([duckdb]="node, load, connect" [polars]="node, load")
# The tables of the peers and the KELDO case each is set against.
peer_tables=(oneway twoway wide gz)
declare -A peer_keldo=([oneway]=oneway-all [twoway]=twoway-all [wide]=json2-all [gz]=gz-all)
declare -A peer_title=([oneway]="one-way (cols 1-2)" [twoway]="two-way (cols 1-2, 3)"
  [wide]="two-way (cols 6-10, 4-5)" [gz]="two-way (cols 1-2, 3) of the .gz file")
peers=()

installed_version() {  # package: the version installed in peer_dir, or nothing
  local manifest=$peer_dir/node_modules/$1/package.json
  [[ -f $manifest ]] || return 0
  node -e 'process.stdout.write(String(require(process.argv[1]).version))' "$manifest" 2>/dev/null ||
    true
}

install_peers() {
  local tool wanted=() deps=
  if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
    say "peers skipped: node and npm are not installed"
    return 0
  fi
  for tool in "${peer_tools[@]}"; do
    [[ $(installed_version "${peer_package[$tool]}") == "${peer_version[$tool]}" ]] ||
      wanted+=("$tool")
    deps="$deps${deps:+,}\"${peer_package[$tool]}\": \"${peer_version[$tool]}\""
  done
  mkdir -p "$peer_dir"
  printf '{"name": "keldo-bench-peers", "private": true, "dependencies": {%s}}\n' "$deps" \
    >"$peer_dir/package.json"
  if [[ ${#wanted[@]} -gt 0 ]]; then
    say "installing the peers with npm into $peer_dir"
    (cd "$peer_dir" && npm install --no-audit --no-fund --ignore-scripts --loglevel=error) \
      >"$peer_dir/npm-install.log" 2>&1 ||
      say "npm install failed (see $peer_dir/npm-install.log)"
  fi
  for tool in "${peer_tools[@]}"; do
    if [[ $(installed_version "${peer_package[$tool]}") != "${peer_version[$tool]}" ]]; then
      say "${peer_name[$tool]} skipped: ${peer_package[$tool]}@${peer_version[$tool]} is not installed"
    elif ! node "$peer_script" "$peer_dir" "$tool" start >/dev/null 2>"$out/peer-$tool.load"; then
      say "${peer_name[$tool]} skipped: it does not load (remove $peer_dir to install it again):" \
        "$(head -n 1 "$out/peer-$tool.load" | head -c 300)"
    else
      peers+=("$tool")
    fi
  done
}

# A peer's counts (the text of its columns, then the count, tab-separated) against table NUMBER
# of KELDO's CSV of the same file. The peer counts every line in groups of the columns as they
# stand; KELDO reads a code as the number its digits spell and leaves out a case whose field is
# blank, is not a number or holds a missing value of the parameter file. So the peer's groups
# are read as KELDO's codes (spaces trimmed, " 7" and "07" both 7), those of cases KELDO leaves
# out are set aside, and the rest must be KELDO's codes with KELDO's counts, every one of them.
# The peer's counts must also add up to the lines of the file.
check_peer_counts() {  # label keldo-csv table-number peer-output variables...
  local label=$1 csv=$2 number=$3 peer=$4
  shift 4
  awk -F'\t' -v label="$label" -v number="$number" -v vars="$*" -v lines="$lines" '
    function csv_split(s, a,    n, i, c, quoted, f) {
      n = 0; f = ""; quoted = 0
      for (i = 1; i <= length(s); i++) {
        c = substr(s, i, 1)
        if (quoted) {
          if (c != "\"") f = f c
          else if (substr(s, i + 1, 1) == "\"") { f = f c; i++ }
          else quoted = 0
        } else if (c == "\"") quoted = 1
        else if (c == ",") { a[++n] = f; f = "" }
        else f = f c
      }
      a[++n] = f
      return n
    }
    BEGIN { d = split(vars, var, " ") }
    FILENAME == ARGV[1] {  # the parameter file: its missing values
      if ($0 ~ /^[a-z]+$/) { section = $0; next }
      if (section == "missing") { split($0, w, " "); missing[w[1], w[2] + 0] = 1 }
      next
    }
    FILENAME == ARGV[2] {  # KELDO CSV
      csv_split($0, a)
      if (a[1] != number) next
      key = a[3]
      if (d == 2) key = key SUBSEP a[6]
      keldo[key] = a[8]
      next
    }
    {  # the peer
      total += $(d + 1)
      key = ""; out = ""
      for (i = 1; i <= d; i++) {
        v = $i
        gsub(/^ +| +$/, "", v)
        if (v == "") { out = "blank"; break }
        if (v !~ /^-?[0-9]+$/) { out = "not a number"; break }
        if ((var[i], v + 0) in missing) { out = "missing value"; break }
        key = key (i > 1 ? SUBSEP : "") (v + 0)
      }
      if (out != "") { left[out] += $(d + 1); next }
      peer[key] += $(d + 1)
    }
    END {
      bad = 0
      for (key in peer) {
        if (!(key in keldo)) { if (bad++ < 5) printf "  %s: only the peer counts %s (%s)\n", label, key, peer[key]; continue }
        if (keldo[key] != peer[key]) { if (bad++ < 5) printf "  %s: %s counted %s by KELDO, %s by the peer\n", label, key, keldo[key], peer[key] }
        codes++
      }
      for (key in keldo) if (!(key in peer) && bad++ < 5) printf "  %s: only KELDO counts %s (%s)\n", label, key, keldo[key]
      if (total != lines) { bad++; printf "  %s: the peer counted %s lines of %s\n", label, total, lines }
      if (codes == 0) bad++
      notes = ""
      for (r in left) notes = notes sprintf(", %s %d", r, left[r])
      if (bad) { printf "MISMATCH: %s: %d differences from KELDO\x27s counts\n", label, bad; exit 1 }
      printf "%s: %d codes or cells agree with KELDO\x27s; left out as KELDO does%s\n", label, codes, notes
    }' "$data_dir/tabparm.dat" "$csv" "$peer" >&2
}

if [[ ${PEERS:-1} == 1 ]]; then install_peers; fi
if [[ ${#peers[@]} -gt 0 ]]; then
  say "checking the peers' counts against KELDO's"
  (cd "$data_dir" && "$keldo" -u -q --csv -t age -t age,sex -t income,region) \
    >"$out/peers.keldo.csv" || die "KELDO's CSV for the peers' check failed"
  declare -A peer_number=([oneway]=1 [twoway]=2 [wide]=3 [gz]=2)
  declare -A peer_vars=([oneway]="age" [twoway]="age sex" [wide]="income region" [gz]="age sex")
  checked=()
  for tool in "${peers[@]}"; do
    ok=1
    for t in "${peer_tables[@]}"; do
      [[ $t != gz || -f $data.gz ]] || continue
      file=$data
      [[ $t == gz ]] && file=$data.gz
      pt=$t
      [[ $t == gz ]] && pt=twoway
      if ! node "$peer_script" "$peer_dir" "$tool" "$pt" "$file" >"$out/peer-$tool-$t.check" \
          2>"$out/peer-$tool-$t.check.stderr"; then
        say "MISMATCH: ${peer_name[$tool]} ${peer_title[$t]} failed: $(head -c 300 "$out/peer-$tool-$t.check.stderr")"
        failures=$((failures + 1))
        ok=0
        continue
      fi
      # shellcheck disable=SC2086
      check_peer_counts "${peer_name[$tool]} ${peer_title[$t]}" "$out/peers.keldo.csv" \
        "${peer_number[$t]}" "$out/peer-$tool-$t.check" ${peer_vars[$t]} ||
        { failures=$((failures + 1)); ok=0; }
    done
    # A peer whose counts are not KELDO's is not timed.
    if [[ $ok == 1 ]]; then checked+=("$tool"); else say "${peer_name[$tool]} not timed"; fi
  done
  peers=("${checked[@]}")
fi
for tool in "${peers[@]}"; do
  add_case "$tool-start" peer start "${peer_name[$tool]} start-up (${peer_start[$tool]})" \
    /dev/null node "$peer_script" "$peer_dir" "$tool" start
  for t in "${peer_tables[@]}"; do
    [[ $t != gz || -f $data.gz ]] || continue
    if [[ $t == gz ]]; then
      add_case "$tool-$t" peer "$t" "${peer_name[$tool]} ${peer_title[$t]}" /dev/null \
        node "$peer_script" "$peer_dir" "$tool" twoway "$data.gz"
    else
      add_case "$tool-$t" peer "$t" "${peer_name[$tool]} ${peer_title[$t]}" /dev/null \
        node "$peer_script" "$peer_dir" "$tool" "$t" "$data"
    fi
  done
done

say "warming the page cache"
warm_cache
for name in "${case_names[@]}"; do rm -f "$out/$name.times"; done
# Round robin, so that a slow moment of the machine falls on every command alike.
for run in $(seq 1 "$runs"); do
  say "timed round $run of $runs"
  for name in "${case_names[@]}"; do
    if [[ $name == read-* ]]; then
      # Their output is only a check of the bytes read.
      (cd "$data_dir" && eval "\"$measure\" \"$out/$name.times\" ${case_cmd[$name]}" \
        >"$out/$name.$run.stdout" </dev/null) || die "$name failed"
    elif [[ $name == cat ]]; then
      (cd "$data_dir" && "$measure" "$out/cat.times" cat "$data" >/dev/null </dev/null) ||
        die "cat failed"
      : >"$out/cat.$run.stdout"
    else
      run_case "$name" "$run"
    fi
  done
done

# The same bytes from every run of a table, on all processors and on one.
for t in "${keldo_tables[@]}"; do
  for suffix in -all -one; do
    for run in $(seq 1 "$runs"); do
      for stream in stdout stderr; do
        same_output "$t$suffix run $run ($stream)" "$out/$t-all.1.$stream" \
          "$out/$t$suffix.$run.$stream" || true
      done
    done
  done
done
check_against_mawk "$out/oneway-all.1.stdout" "$out/mawk1.1.stdout"
# The compressed files' tables against the plain file's (whose report begins after the two line
# feeds that follow the question), and ten tables on all processors against one.
for z in "${compressed[@]}"; do
  same_output "two-way of the .$z file" <(tail -n +3 "$out/twoway-all.1.stdout") \
    "$out/$z-all.1.stdout" || true
done
[[ -n ${case_cmd[gz-index]:-} ]] &&
  { same_output "two-way of the .gz file from its index" <(tail -n +3 "$out/twoway-all.1.stdout") \
      "$out/gz-index.1.stdout" || true; }
same_output "ten tables, all processors vs one" "$out/ten-all.1.stdout" "$out/ten-one.1.stdout" ||
  true
same_output "JSON two-way, all processors vs one" "$out/json2-all.1.stdout" \
  "$out/json2-one.1.stdout" || true
same_output "two-way weighted by a field, all processors vs one" "$out/field-all.1.stdout" \
  "$out/field-one.1.stdout" || true
# Every timed run of a peer printed the counts that were checked.
for tool in "${peers[@]}"; do
  for t in "${peer_tables[@]}"; do
    [[ -n ${case_kind[$tool-$t]:-} ]] || continue
    for run in $(seq 1 "$runs"); do
      same_output "${peer_name[$tool]} ${peer_title[$t]} run $run" "$out/peer-$tool-$t.check" \
        "$out/$tool-$t.$run.stdout" || true
    done
  done
done

declare -A med best rss
for name in "${case_names[@]}"; do
  med[$name]=$(awk '{print $1}' "$out/$name.times" | median)
  best[$name]=$(awk '{print $1}' "$out/$name.times" | sort -g | head -1)
  rss[$name]=$(awk 'BEGIN {m = 0} $2 > m {m = $2} END {print m}' "$out/$name.times")
done

say "peak memory runs"
worst=0
for name in "${case_names[@]}"; do
  [[ ${case_kind[$name]} == keldo ]] || continue
  kib=$(peak_kib "$name")
  if (( kib > worst )); then worst=$kib; fi
done

ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.3f", a / b}'; }

report() {
  machine_note
  printf 'median of %s runs on a page-cached file; MB = 10^6 bytes; ratios are time / time\n\n' "$runs"
  printf '%-48s %9s %9s %9s %8s %8s %8s %8s %8s %8s\n' command "median s" "min s" "MB/s" \
    "/ wc -l" "/ cat" "/ read" "/ mawk" "/ plain" "RSS MiB"
  local name plain vs_mawk vs_plain vs_read
  for name in "${case_names[@]}"; do
    vs_mawk=-
    vs_plain=-
    vs_read=-
    if [[ -n ${case_roof[$name]:-} ]]; then
      vs_read=$(ratio "${med[$name]}" "${med[${case_roof[$name]}]}")
    fi
    if [[ ${case_kind[$name]} == keldo ]]; then
      local t=${case_ref[$name]}
      [[ -n ${table_mawk[$t]:-} ]] && vs_mawk=$(ratio "${med[$name]}" "${med[${table_mawk[$t]}]}")
      if [[ -n ${case_base[$name]:-} ]]; then
        plain=${case_base[$name]}
        vs_plain=$(ratio "${med[$name]}" "${med[$plain]}")
      fi
    fi
    printf '%-48s %9.4f %9.4f %9.0f %8s %8s %8s %8s %8s %8.1f\n' "${case_title[$name]}" \
      "${med[$name]}" "${best[$name]}" \
      "$(awk -v b="$bytes" -v s="${med[$name]}" 'BEGIN {print b / 1e6 / s}')" \
      "$(ratio "${med[$name]}" "${med[wc]}")" "$(ratio "${med[$name]}" "${med[cat]}")" \
      "$vs_read" "$vs_mawk" "$vs_plain" \
      "$(awk -v k="${rss[$name]}" 'BEGIN {print k / 1024}')"
  done

  if [[ ${#peers[@]} -gt 0 ]]; then
    printf "\nKELDO against the peers on all processors: median seconds, KELDO's time / the peer's,\n"
    printf "peak RSS MiB (each peer's counts were checked against KELDO's before the runs)\n"
    printf '%-40s %9s' table "KELDO s"
    local tool t k
    for tool in "${peers[@]}"; do
      printf ' %9s %9s %9s' "${peer_name[$tool]} s" "/ ${peer_name[$tool]}" "MiB"
    done
    printf '\n'
    for t in start "${peer_tables[@]}"; do
      [[ -n ${case_kind[${peers[0]}-$t]:-} ]] || continue
      if [[ $t == start ]]; then
        printf '%-40s %9s' "start-up (node and the package loaded)" -
      else
        k=${peer_keldo[$t]}
        printf '%-40s %9.4f' "${peer_title[$t]}" "${med[$k]}"
      fi
      for tool in "${peers[@]}"; do
        if [[ $t == start ]]; then
          printf ' %9.4f %9s' "${med[$tool-$t]}" -
        else
          printf ' %9.4f %9s' "${med[$tool-$t]}" "$(ratio "${med[$k]}" "${med[$tool-$t]}")"
        fi
        printf ' %9.1f' "$(awk -v k="${rss[$tool-$t]}" 'BEGIN {print k / 1024}')"
      done
      printf '\n'
    done
    for tool in "${peers[@]}"; do
      printf '%s: %s@%s (npm, in %s), %s\n' "${peer_name[$tool]}" "${peer_package[$tool]}" \
        "${peer_version[$tool]}" "$peer_dir" "$(node --version)"
    done
  fi

  if [[ $sweep == 1 && $ncpu -gt 1 ]]; then
    printf '\nKELDO two-way (age sex) by number of processors (taskset -c), median of %s runs\n' "$runs"
    printf '%10s %9s %9s %8s %9s\n' processors "median s" "MB/s" "/ wc -l" "speed-up"
    local k one=
    for k in $sweep_counts; do
      printf '%10s %9.4f %9.0f %8s %9s\n' "$k" "${sweep_med[$k]}" \
        "$(awk -v b="$bytes" -v s="${sweep_med[$k]}" 'BEGIN {print b / 1e6 / s}')" \
        "$(ratio "${sweep_med[$k]}" "${med[wc]}")" "$(ratio "${sweep_med[1]}" "${sweep_med[$k]}")"
    done
  fi

  printf '\ntargets\n'
  target() {  # text value limit (value <= limit is met)
    local verdict
    verdict=$(awk -v v="$2" -v l="$3" 'BEGIN {print (v <= l) ? "met" : "MISSED"}')
    printf '  %-60s %8s  (limit %s)  %s\n' "$1" "$2" "$3" "$verdict"
  }
  local t
  local -A roof_one_goal=([oneway]=1.6 [twoway]=1.8)
  for t in oneway twoway; do
    target "${table_title[$t]}, one processor / wc -l" "$(ratio "${med[$t-one]}" "${med[wc]}")" 1.0
    target "${table_title[$t]}, one processor / bare read loop on one" \
      "$(ratio "${med[$t-one]}" "${med[read-one]}")" "${roof_one_goal[$t]}"
    target "${table_title[$t]}, all processors / wc -l" "$(ratio "${med[$t-all]}" "${med[wc]}")" 0.5
    target "${table_title[$t]}, all processors / bare read loop on all" \
      "$(ratio "${med[$t-all]}" "${med[read-all]}")" 1.2
  done
  for name in "${case_names[@]}"; do
    [[ ${case_kind[$name]} == keldo ]] || continue
    t=${case_ref[$name]}
    [[ -n ${table_mawk[$t]:-} && -z ${case_base[$name]:-} || $t == weighted || $t == filtered ]] ||
      continue
    target "${case_title[$name]} / mawk" "$(ratio "${med[$name]}" "${med[${table_mawk[$t]}]}")" 0.05
  done
  for name in ten-all ten-one; do
    target "${case_title[$name]} / two-way" "$(ratio "${med[$name]}" "${med[${case_base[$name]}]}")" 2.0
  done
  for name in json1-all json2-all; do
    target "${case_title[$name]} / classic" "$(ratio "${med[$name]}" "${med[${case_base[$name]}]}")" 1.2
  done
  target "${case_title[repse-all]} / weighted alone" \
    "$(ratio "${med[repse-all]}" "${med[repfield-all]}")" 3.0
  for name in field-all field-one jsonfield-all; do
    target "${case_title[$name]} / unweighted" \
      "$(ratio "${med[$name]}" "${med[${case_base[$name]}]}")" 1.3
  done
  for z in "${compressed[@]}"; do
    target "${case_title[$z-all]} / ${decompress_cmd[$z]}" \
      "$(ratio "${med[$z-all]}" "${med[un$z]}")" 1.1
  done
  for z in "${compressed[@]}"; do
    [[ -n ${copy_goal[$z]:-} ]] || continue
    target "${case_title[$z-all]} / plain two-way" \
      "$(ratio "${med[$z-all]}" "${med[twoway-all]}")" "${copy_goal[$z]}"
  done
  [[ -n ${case_cmd[gz-index]:-} ]] &&
    target "${case_title[gz-index]} / plain two-way" \
      "$(ratio "${med[gz-index]}" "${med[twoway-all]}")" "${copy_goal[gz]}"
  for t in weighted filtered; do
    target "${table_title[$t]} / plain two-way, all processors" \
      "$(ratio "${med[$t-all]}" "${med[twoway-all]}")" 1.3
    target "${table_title[$t]} / plain two-way, one processor" \
      "$(ratio "${med[$t-one]}" "${med[twoway-one]}")" 1.3
  done
  target "${case_title[json2-all]}, peak MiB" \
    "$(awk -v k="${rss[json2-all]}" 'BEGIN {printf "%.1f", k / 1024}')" 64
  for tool in "${peers[@]}"; do
    target "${case_title[json2-all]} / ${peer_name[$tool]}" \
      "$(ratio "${med[json2-all]}" "${med[$tool-wide]}")" 0.12
    target "${case_title[twoway-all]} / ${peer_name[$tool]}" \
      "$(ratio "${med[twoway-all]}" "${med[$tool-twoway]}")" 0.05
  done
  target "peak resident memory of KELDO, MiB ($memory_source)" \
    "$(awk -v k="$worst" 'BEGIN {printf "%.1f", k / 1024}')" 64
  if [[ $failures -eq 0 ]]; then
    printf '\noutput: every KELDO table printed the same bytes in every run, on all processors and on one\n'
  else
    printf '\noutput: %s MISMATCHES (see above)\n' "$failures"
  fi
}

sweep_counts=
declare -A sweep_med
main_cases=("${case_names[@]}")
if [[ $sweep == 1 && $ncpu -gt 1 ]]; then
  say "thread-count sweep"
  k=1
  while :; do
    sweep_counts="$sweep_counts $k"
    (( k >= ncpu )) && break
    k=$(( k * 2 > ncpu ? ncpu : k * 2 ))
  done
  for k in $sweep_counts; do
    list=$(printf '%s,' "${cpus[@]:0:k}")
    add_case "sweep$k" sweep twoway "two-way on $k" "$data_dir/answer-n" \
      taskset -c "${list%,}" "$keldo" age sex
    rm -f "$out/sweep$k.times"
    for run in $(seq 1 "$runs"); do run_case "sweep$k" "$run"; done
    sweep_med[$k]=$(awk '{print $1}' "$out/sweep$k.times" | median)
    same_output "two-way on $k processors" "$out/twoway-all.1.stdout" "$out/sweep$k.1.stdout" || true
  done
  # The sweep has a table of its own.
  case_names=("${main_cases[@]}")
fi

report | tee "$out/report.txt"
# A 4 GiB file in 16 ranges on Dask and GNU parallel against one run (skipped, with a message,
# where neither is installed).
if [[ $mode == bench && ${DISTRIBUTED:-1} == 1 ]]; then
  bash "$root/bench/distributed.sh" 4096 || failures=$((failures + 1))
fi
[[ $failures -eq 0 ]] || exit 1
