#!/usr/bin/env bash
# Installs a build into a staging prefix and packages it as a Debian package, then runs what
# each holds: the program, its manual page and the bundled example.
# Usage: install_check.sh BUILD_DIR VERSION
set -u
build=$(cd "$1" && pwd)
version=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
fail() { echo "$*"; failed=1; }

# Checks an installed tree under $1 (bin/, share/...).
check_tree() {
  local root=$1 what=$2
  for f in bin/keldo share/man/man1/keldo.1.gz share/bash-completion/completions/keldo share/doc/keldo/examples/tabparm.dat \
           share/doc/keldo/examples/survey.dat share/doc/keldo/examples/survey.xml \
           share/doc/keldo/examples/survey.sps share/doc/keldo/examples/survey.dct \
           share/doc/keldo/examples/persons.par share/doc/keldo/examples/persons.xml \
           share/doc/keldo/examples/distributed/dask_tabulate.py \
           share/doc/keldo/examples/distributed/parallel_tabulate.sh \
           share/doc/keldo/copyright \
           share/doc/keldo/changelog.gz; do
    [ -e "$root/$f" ] || fail "$what lacks $f"
  done
  [ "$("$root/bin/keldo" --version)" = "keldo $version" ] || fail "$what: wrong version"
  [ -x "$root/share/doc/keldo/examples/distributed/parallel_tabulate.sh" ] ||
    fail "$what: the recipes cannot be run"
  local table
  table=$(cd "$root/share/doc/keldo/examples" && "$root/bin/keldo" agegrp sex < /dev/null 2>/dev/null)
  [[ $table == *"322 CASES"* ]] || fail "$what: the example gives no table"
  table=$(cd "$root/share/doc/keldo/examples" && "$root/bin/keldo" -p survey.xml --csv sex 2>&1)
  [[ $table == *"1,sex,2,female,"* ]] || fail "$what: the example codebook gives no table: $table"
  # The completion, loaded as bash-completion loads it (where that package is installed).
  local loader=/usr/share/bash-completion/bash_completion
  if [ -r "$loader" ]; then
    local loaded
    loaded=$(XDG_DATA_DIRS=$root/share bash --norc --noprofile -c \
               'source "$1"; __load_completion keldo && complete -p keldo' check "$loader" 2>&1)
    [ "$loaded" = "complete -F _keldo keldo" ] ||
      fail "$what: bash-completion does not load the completion: $loaded"
  fi
  if command -v groff >/dev/null; then
    local warnings
    warnings=$(zcat "$root/share/man/man1/keldo.1.gz" | groff -man -Tutf8 -ww -z 2>&1)
    [ -z "$warnings" ] || fail "$what: the manual page warns: $warnings"
  fi
}

cmake --install "$build" --prefix "$work/stage" > "$work/install.log" 2>&1 ||
  { cat "$work/install.log"; fail "cmake --install failed"; }
check_tree "$work/stage" "the staged install"

# Without dpkg-deb the package cannot be looked into: the staged install alone is checked.
if ! command -v dpkg-deb >/dev/null; then
  echo "skipped the package: dpkg-deb is missing (Debian package dpkg)"
  [ $failed -eq 0 ] && exit 77
  exit $failed
fi

if cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/package" > "$work/cpack.log" 2>&1; then
  deb=$(ls "$work"/package/keldo_"$version"_*.deb 2>/dev/null | head -n 1)
  if [ -z "$deb" ]; then
    fail "cpack made no keldo_${version}_*.deb"
  else
    [ "$(dpkg-deb -f "$deb" Package Version | tr '\n' ' ')" = "Package: keldo Version: $version " ] ||
      fail "the package's control fields are wrong: $(dpkg-deb -f "$deb" Package Version)"
    dpkg-deb -x "$deb" "$work/unpacked"
    check_tree "$work/unpacked/usr" "the Debian package"
  fi
else
  cat "$work/cpack.log"
  fail "cpack -G DEB failed"
fi
exit $failed
