#!/usr/bin/env bash
# The example dictionaries (examples/survey.sps, survey.dct, survey.xml) against the example's
# parameter file without its weights section and its if line, which no dictionary holds: every
# table in every format is the same bytes but for the name of the file read; so is every table
# of the parameter file that --write-parameters writes from each, fed back. The codebook of
# the bundled extract (persons.xml) weights by its field with the field's implied decimals,
# as persons.par does with --weight-decimals=2. The data file is
# taken from the dictionary's directory, and when it is missing its compressed sibling
# (survey.dat.gz, .bz2, .xz, .zst) is read instead. A codebook in UTF-16 is read; one in
# UTF-32, or SPSS syntax in UTF-16, is refused naming the encoding. Classic mode reads no
# dictionary. A codebook with an external entity naming a local file, or a billion-laughs
# expansion, is refused at once, under a small memory limit, and the file's text is never shown.
set -u
program=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
examples=$(cd "$(dirname "$0")/../../examples" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
mkdir ex
for f in survey.dat tabparm.dat survey.sps survey.dct survey.xml persons.dat persons.par \
         persons.xml; do
  cp "$examples/$f" ex/
done
failed=0
fail() { echo "$*"; failed=1; }
differ() {  # what, wanted file, got file
  cmp -s "$2" "$3" && return
  fail "$1:"
  diff "$2" "$3" | head -10
}

# The example's parameter file as the dictionaries describe it.
grep -v '^if \|^weights$\|^wtcode [0-9] [0-9.]*$' ex/tabparm.dat > ex/plain.par
grep -q '^if \|^weights' ex/plain.par && fail "plain.par keeps the if line or weights"

tables=(-t agegrp -t sex,region -t satisf,educ -t employ -t hhsize,agegrp -t id)
# The report of parameter or dictionary file $1 in format $2, its name replaced by FILE.
report() {
  local file=$1 format=$2
  shift 2
  "$program" -u -p "$file" --output-format="$format" "${tables[@]}" "$@" 2>&1 |
    sed "s|$file|FILE|g"
  echo "status ${PIPESTATUS[0]}"
}

for format in classic pretty csv tsv json; do
  report ex/plain.par "$format" > "want.$format"
  grep -q '^status 0$' "want.$format" || fail "plain.par $format: $(tail -3 "want.$format")"
done
for dictionary in survey.sps survey.dct survey.xml; do
  "$program" -p "ex/$dictionary" --write-parameters > "ex/$dictionary.par" ||
    fail "$dictionary: --write-parameters failed"
  grep -qx 'file survey.dat' "ex/$dictionary.par" || fail "$dictionary: no file line written"
  for format in classic pretty csv tsv json; do
    report "ex/$dictionary" "$format" > got
    differ "$dictionary $format" "want.$format" got
    report "ex/$dictionary.par" "$format" > got
    differ "$dictionary written parameters, $format" "want.$format" got
  done
  # From another directory, as -p names it: the data is found beside the dictionary.
  (cd / && report "$work/ex/$dictionary" json) > got
  sed -i "s|$work/ex/survey.dat|ex/survey.dat|" got
  differ "$dictionary from /" want.json got
done

# The codebook of the bundled extract gives its weight field's implied decimals: weighted by
# perwt it gives the tables of persons.par with --weight-decimals=2, and an explicit
# --weight-decimals still wins.
for format in classic pretty csv json; do
  for decimals in 2 0; do
    explicit=(--weight-decimals=$decimals)
    [ $decimals = 2 ] && explicit=()
    "$program" -p ex/persons.par --weight-field=perwt --weight-decimals=$decimals \
      --output-format=$format -t sex -t statefip,sex 2>&1 | sed 's|ex/persons.par|FILE|g' > want
    "$program" -p ex/persons.xml --weight-field=perwt "${explicit[@]}" \
      --output-format=$format -t sex -t statefip,sex 2>&1 | sed 's|ex/persons.xml|FILE|g' > got
    differ "persons.xml, $format, ${explicit[*]:-implied decimals}" want got
  done
done
grep -q '6010681.94' want && fail "--weight-decimals=0 did not win over the implied decimals"

# The compressed sibling, when survey.dat itself is missing.
for tool in "gzip gz" "bzip2 bz2" "xz xz" "zstd zst"; do
  set -- $tool
  command -v "$1" > /dev/null || { echo "not tried: no $1"; continue; }
  rm -rf z && mkdir z && cp ex/survey.xml ex/survey.sps z/
  "$1" -c ex/survey.dat > "z/survey.dat.$2"
  for dictionary in survey.xml survey.sps; do
    report "z/$dictionary" json > got
    sed -i "s|z/survey.dat.$2|ex/survey.dat|" got
    differ "$dictionary with survey.dat.$2" want.json got
    "$program" -p "z/$dictionary" --write-parameters | grep -qx "file survey.dat.$2" ||
      fail "$dictionary: the written file line does not name survey.dat.$2"
  done
done
rm -f z/survey.dat.*
"$program" -u -p z/survey.xml sex > /dev/null 2> err
grep -qx "keldo: cannot open data file 'z/survey.dat' (z/survey.xml line 8): No such file or \
directory" err ||
  fail "no data file: $(cat err)"

# A codebook in UTF-16, with a byte-order mark in either byte order, gives the tables of its
# UTF-8 original; in UTF-32 it is refused, naming the encoding, and so is SPSS syntax in UTF-16.
if command -v iconv > /dev/null; then
  { printf '\357\273\277'; sed 's/encoding="UTF-8"/encoding="UTF-16"/' ex/survey.xml; } > marked
  for encoding in UTF-16LE UTF-16BE; do
    iconv -f UTF-8 -t $encoding marked > ex/wide.xml
    report ex/wide.xml json > got
    differ "survey.xml in $encoding" want.json got
  done
  iconv -f UTF-8 -t UTF-32LE marked > ex/wide.xml
  { printf '\357\273\277'; cat ex/survey.sps; } | iconv -f UTF-8 -t UTF-16BE > ex/wide.sps
  for wide in "wide.xml: DDI codebook: UTF-32LE text is not read: convert it to UTF-8 or UTF-16" \
              "wide.sps: SPSS syntax: UTF-16BE text is not read: convert it to UTF-8"; do
    file=${wide%%:*}
    "$program" -u -p "ex/$file" sex > out 2> err
    status=$?
    grep -qx "keldo: ex/$file line 1:${wide#*:}" err && [ $status = 1 ] && [ ! -s out ] ||
      fail "$file: status $status, $(cat err)"
  done
  rm -f ex/wide.xml ex/wide.sps
else
  echo "not tried: no iconv"
fi

# Classic mode reads parameter files only: the SPSS syntax is read as one, and its MISSING
# VALUES line begins a missing section.
(cd ex && "$program" sex -survey.sps < /dev/null > ../out 2> ../err)
status=$?
[ $status = 1 ] && grep -qx 'BAD PARAMETER LINE 61: execute. -- KELDO ABORTING' err ||
  fail "classic mode with a dictionary: status $status, $(cat out err)"

# Hostile codebooks: an external entity naming a local file, and a billion laughs.
echo "the secret text of a local file" > secret.txt
cat > xxe.xml <<EOF
<?xml version="1.0"?>
<!DOCTYPE codeBook [ <!ENTITY xxe SYSTEM "file://$work/secret.txt"> ]>
<codeBook><fileDscr><fileTxt><fileName>&xxe;</fileName></fileTxt></fileDscr></codeBook>
EOF
{
  echo '<?xml version="1.0"?>'
  echo '<!DOCTYPE codeBook ['
  echo '<!ENTITY l0 "ha">'
  for i in 1 2 3 4 5 6 7 8 9 10 11 12; do
    printf '<!ENTITY l%d "' "$i"
    for k in 1 2 3 4 5 6 7 8 9 10; do printf '&l%d;' $((i - 1)); done
    echo '">'
  done
  echo ']>'
  echo '<codeBook><dataDscr><var name="a"><labl>&l12;</labl></var></dataDscr></codeBook>'
} > laughs.xml
# 200 MB of address space is far more than the program needs, and far less than an expansion;
# a sanitizer build, which reserves more at its start, runs under the time limit alone.
limit=200000
(ulimit -v $limit; "$program" --version) > /dev/null 2>&1 || limit=unlimited
for hostile in xxe.xml laughs.xml; do
  (ulimit -v $limit; timeout 20 "$program" -u -p "$hostile" -d ex/survey.dat sex \
    --write-parameters) > out 2> err
  status=$?
  [ $status = 1 ] || fail "$hostile: status $status"
  refused="a document type declaration (DOCTYPE) is not read"
  grep -qx "keldo: $hostile line 2: DDI codebook: $refused" err ||
    fail "$hostile: status $status, $(head -c 300 err)"
  grep -q secret out err && fail "$hostile: the local file's text was shown"
  [ -s out ] && fail "$hostile: output on standard output"
done

exit $failed
