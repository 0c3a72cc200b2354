# bash completion of keldo command lines: the options, the output formats and percentages,
# file names, and the variable names of the parameter file or dictionary that the line's last
# -p names (tabparm.dat without one), which `keldo --list-variables` prints.

# The long options, those that take a value with "=" after them; the short ones.
_keldo_long_options="--parameters= --data= --table= --if= --weighted --unweighted --threads=
--quiet --output= --output-format= --pretty --csv --tsv --json --html --percent= --zeros --sort=
--width= --missing= --group= --include-missing --strict --weight-field= --weight-decimals=
--replicate-weights= --replicate-method= --replicate-scale= --replicate-centre= --confidence=
--unit=
--write-parameters --list-variables --partial --range= --merge --index-dir= --help --version"
_keldo_short_options="-p -d -t -i -w -u -j -q -o"

# The variable names of the parameter file of the words before the cursor, one a line.
_keldo_variables() {
  local program=$1 file=tabparm.dat i word
  shift
  # In classic mode a table's names come before any parameter file.
  [[ ${1-} == -* ]] || set --
  for ((i = 1; i <= $#; i++)); do
    word=${!i}
    case $word in
      --) break ;;
      --para*=*) file=${word#*=} ;;
      -p | --para*)
        i=$((i + 1))
        # "--parameters=FILE" may come as three words where "=" breaks words.
        [ "${!i-}" = "=" ] && i=$((i + 1))
        file=${!i-} ;;
      -p?*) file=${word#-p} ;;
    esac
  done
  # The word as the shell would read it: quotes taken off, a leading ~ expanded.
  file=${file#[\"\']}
  file=${file%[\"\']}
  [[ $file == "~/"* ]] && file=$HOME/${file#"~/"}
  [ -r "$file" ] || return 0
  "$program" --list-variables --tsv -p "$file" 2> /dev/null | tail -n +2 | cut -f 1
}

# COMPREPLY: the words of the list $2 that begin with $1, each after the prefix $3.
_keldo_choose() {
  local word words
  read -r -d '' -a words <<< "$2"
  COMPREPLY=()
  for word in "${words[@]}"; do
    [[ $word == "$1"* ]] && COMPREPLY+=("$3$word")
  done
}

_keldo() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev= option= value= prefix= i
  local words=("${COMP_WORDS[@]:0:COMP_CWORD}")
  ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
  # "--table=ag" comes as the words "--table", "=" and "ag" where "=" breaks words.
  if [ "$cur" = "=" ] && [[ $prev == --* ]]; then
    option=$prev value=
  elif [ "$prev" = "=" ] && ((COMP_CWORD > 1)) && [[ ${COMP_WORDS[COMP_CWORD - 2]} == --* ]]; then
    option=${COMP_WORDS[COMP_CWORD - 2]} value=$cur
  elif [[ $cur == --*=* ]]; then
    # "=" does not break words here: the option is part of the word completed.
    option=${cur%%=*} value=${cur#*=} prefix=${cur%%=*}=
  else
    case $prev in
      -[pdtijo] | --parameters | --data | --table | --if | --threads | --output | \
      --output-format | --percent | --sort | --weight-field | --weight-decimals | --unit | --range | \
      --index-dir)
        option=$prev value=$cur ;;
    esac
  fi
  # The value of an option, after a comma too (ROW,COL, a list of percentages).
  local head=$prefix
  [[ $value == *,* ]] && head=$prefix${value%,*}, && value=${value##*,}
  case $option in
    -p | --parameters | -d | --data | -o | --output)
      compopt -o filenames 2> /dev/null
      mapfile -t COMPREPLY < <(compgen -f -- "$value")
      COMPREPLY=("${COMPREPLY[@]/#/$prefix}")
      return ;;
    --index-dir)
      compopt -o filenames 2> /dev/null
      mapfile -t COMPREPLY < <(compgen -d -- "$value")
      COMPREPLY=("${COMPREPLY[@]/#/$prefix}")
      return ;;
    --output-format) _keldo_choose "$value" "classic pretty csv tsv json html xlsx" "$head"; return ;;
    --percent) _keldo_choose "$value" "row column total" "$head"; return ;;
    --sort) _keldo_choose "$value" "code count" "$head"; return ;;
    -t | --table | -i | --if | --weight-field)
      _keldo_choose "$value" "$(_keldo_variables "${COMP_WORDS[0]}" "${words[@]:1}")" "$head"
      return ;;
    -j | --threads | --weight-decimals | --unit | --range) COMPREPLY=(); return ;;
  esac
  # Options come in option mode, where the first argument begins with "-", and end at the
  # first operand or at "--".
  local operands= word
  for ((i = 1; i < COMP_CWORD; i++)); do
    word=${COMP_WORDS[i]}
    case $word in
      --) operands=1 ;;
      =) i=$((i + 1)) ;;  # "--table" "=" "VALUE": the value
      -[pdtijo]) i=$((i + 1)) ;;
      --*=*) ;;
      --*)
        [[ " ${_keldo_long_options//$'\n'/ } " == *" $word= "* ]] &&
          [ "${COMP_WORDS[i + 1]-}" != "=" ] && i=$((i + 1)) ;;
      -*) ;;
      *) operands=1 ;;
    esac
    [ -n "$operands" ] && break
  done
  if [[ $cur == -* ]] && [ -z "$operands" ]; then
    _keldo_choose "$cur" "$_keldo_long_options $_keldo_short_options" ""
    # An option that takes a value is completed up to its "=".
    [[ ${COMPREPLY[0]-} == *= ]] && compopt -o nospace 2> /dev/null
    return
  fi
  # Operands: the partials of --merge are files; tables are variables.
  for ((i = 1; i < COMP_CWORD; i++)); do
    if [ "${COMP_WORDS[i]}" = "--merge" ]; then
      compopt -o filenames 2> /dev/null
      mapfile -t COMPREPLY < <(compgen -f -- "$cur")
      return
    fi
  done
  _keldo_choose "$cur" "$(_keldo_variables "${COMP_WORDS[0]}" "${words[@]:1}")" ""
}

complete -F _keldo keldo
