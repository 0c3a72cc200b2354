#!/usr/bin/env bash
# The bash completion of packaging/keldo.bash: the options, the formats, file names and the
# variable names of the line's -p file (a parameter file or a dictionary, asked of keldo
# --list-variables), called as bash calls it; then once through readline in an interactive
# bash on a pseudo-terminal, where a TAB completes a variable name on the line.
set -u
program=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
completion=$source_dir/packaging/keldo.bash
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
failed=0
fail() { echo "$*"; failed=1; }

printf 'file d.txt\nformat\nagegrp 1 1\nsex 2 2\nregion 3 3\nwtcode 4 4\nsex 5 5\n' > study.par
printf 'file d.txt\nformat\nrooms 1 1\nrent 2 3\n' > tabparm.dat
printf 'data list file="d.txt" /income 1-5 inhabit 6.\n' > house.sps
mkdir parts && touch parts/p1 parts/p2
[ "$("$program" --list-variables --tsv -p study.par | tail -n +2 | cut -f 1 | tr '\n' ' ')" = \
  "agegrp sex region wtcode " ] ||
  fail "--list-variables: $("$program" --list-variables --tsv -p study.par)"

# Each case: the words up to the cursor (the last one is completed, "=" a word of its own as
# bash splits it), then "|" and the completions bash is handed, in order.
cases=$(cat <<'CASES'
--ta|--table=
--output-f|--output-format=
-|--parameters= --data= --table= --if= --weighted --unweighted --threads= --quiet --output= --output-format= --pretty --csv --tsv --json --html --percent= --zeros --sort= --width= --missing= --group= --include-missing --strict --weight-field= --weight-decimals= --replicate-weights= --replicate-method= --replicate-scale= --replicate-centre= --confidence= --unit= --write-parameters --list-variables --partial --range= --merge --index-dir= --help --version -p -d -t -i -w -u -j -q -o
-u --output-format = j|json
-u --output-format =|classic pretty csv tsv json html xlsx
-u --output-format = h|html
-u --output-format=c|--output-format=classic --output-format=csv
--percent = row,c|row,column
--percent=t|--percent=total
-p study.par -t ag|agegrp
-p study.par -t agegrp,s|agegrp,sex
-p study.par --table = r|region
-p study.par --weight-field = w|wtcode
-p study.par --weight-field=w|--weight-field=wtcode
--parameters = study.par -i s|sex
--parameters=study.par -u a|agegrp
--para study.par -u agegrp |agegrp sex region wtcode
-pstudy.par -u r|region
-p study.par -p house.sps -t in|income inhabit
-p house.sps --weight-field=r|
-u r|rooms rent
ro|rooms
r -pstudy.par r|rooms rent
-p nosuch.par -t a|
-p st|study.par
--data = ho|house.sps
-o parts/p|parts/p1 parts/p2
--merge --csv parts/|parts/p1 parts/p2
--index-dir = pa|parts
--index-dir=p|--index-dir=parts
-j |
--range=|
-u -- -|
-u -p study.par sex -|
-u --table agegrp --js|--json
-u --table = agegrp --js|--json
-u -t agegrp -q|-q
CASES
)
while IFS='|' read -r line want; do
  got=$(bash --norc --noprofile -c '
    source "$1" || exit 1
    read -r -a COMP_WORDS <<< "$2"
    COMP_WORDS=("$3" "${COMP_WORDS[@]}")
    [[ $2 == *" " ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMP_LINE="keldo $2" COMP_POINT=${#COMP_LINE}
    _keldo keldo "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    echo "${COMPREPLY[*]}"' completion "$completion" "$line" "$program" 2>&1)
  [ "$got" = "$want" ] || fail "keldo $line<TAB>: '$got', not '$want'"
done <<< "$cases"

# The options offered are those of --help: long ones with "=" where they take a value.
offered=$(bash --norc --noprofile -c 'source "$1"; echo $_keldo_long_options $_keldo_short_options' \
            completion "$completion" | tr ' ' '\n' | sort)
shown=$("$program" --help | sed -n -E 's/^  (-[a-z]), (--[a-z-]+)(=?).*/\1\n\2\3/p; s/^      (--[a-z-]+)(=?).*/\1\2/p' |
        sort)
[ "$offered" = "$shown" ] || fail "the options offered are not those of --help: $(diff <(echo "$offered") <(echo "$shown"))"

# The formats offered are those the program names when it is given another.
formats=$("$program" --output-format=nosuch sex 2>&1 | sed -n -E "s/.*: write (.*)/\1/p" |
          sed -E 's/,? or /, /; s/, / /g')
offered=$(bash --norc --noprofile -c 'source "$1"; COMP_WORDS=(keldo --output-format =)
            COMP_CWORD=2; _keldo; echo "${COMPREPLY[*]}"' completion "$completion")
[ -n "$formats" ] && [ "$offered" = "$formats" ] ||
  fail "the formats offered, '$offered', are not the program's, '$formats'"

[ "$(bash --norc --noprofile -c 'source "$1"; complete -p keldo' completion "$completion")" = \
  "complete -F _keldo keldo" ] || fail "complete -p keldo does not name _keldo"

# Through readline: an interactive bash on a pseudo-terminal, keldo on its PATH.
mkdir bin
ln -s "$program" bin/keldo
command -v python3 > /dev/null || { echo "no python3: readline not tried"; exit $failed; }
PATH=$work/bin:$PATH python3 - "$completion" <<'PY' || failed=1
import os, pty, select, sys, time

pid, fd = pty.fork()
if pid == 0:
    os.environ.update(PS1="$ ", INPUTRC="/dev/null", HISTFILE="/dev/null", TERM="dumb")
    os.execvp("bash", ["bash", "--norc", "--noprofile", "-i"])


def read_until(text, seconds=20):
    seen, end = b"", time.time() + seconds
    while text not in seen and time.time() < end:
        if select.select([fd], [], [], 0.2)[0]:
            try:
                seen += os.read(fd, 4096)
            except OSError:
                break
    return seen


os.write(fd, b"source '%s'; echo sourced\n" % sys.argv[1].encode())
read_until(b"sourced\r\n$ ")
os.write(fd, b"keldo -p study.par --weight-field=wt\t")
seen = read_until(b"wtcode")
os.write(fd, b"\x15exit\n")
read_until(b"exit")
os.waitpid(pid, 0)
if b"--weight-field=wtcode" not in seen:
    print("readline: TAB after --weight-field=wt gave %r" % seen.decode("utf-8", "replace"))
    sys.exit(1)
PY
exit $failed
