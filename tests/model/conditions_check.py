#!/usr/bin/env python3
"""Random check of the conditions of -i against the same data filtered by this script.

    conditions_check.py --keldo PATH [--cases N] [--seed S] [--keep DIR]

Each case is a random parameter file (variables of 1 to 3 columns, some of them with declared
missing values, some sharing columns), now and then --missing values given at run time, a
data file of fixed-column records (codes, negative ones, blank fields) and one to three random
conditions: comparisons (every spelling of the operators), lists of codes and ranges,
missing(VAR), not, and, or and parentheses, their words in random letter case and spacing.
This script works out which records pass every condition (a comparison or a list fails on a
blank field and on a missing code, missing() holds exactly there, not turns its operand round;
by the classic rule a blank field of three columns or more is the code 0) and writes those
records alone to a second data file. The tables of one-way and two-way
tables must then be the same, byte for byte, from

  - keldo -i COND... over the whole data, and
  - keldo without conditions over the filtered data,

in the csv report (the tables of every code, on a random -j) and in the classic layout (its
own count of 16-bit codes). The last line is "N passed, N failed"; the exit status is 0 when
none failed.
"""

import argparse
import os
import random
import shutil
import subprocess
import sys
import tempfile

OPERATORS = {
    "=": lambda a, b: a == b, "<>": lambda a, b: a != b, "<": lambda a, b: a < b,
    ">": lambda a, b: a > b, "<=": lambda a, b: a <= b, "=<": lambda a, b: a <= b,
    ">=": lambda a, b: a >= b, "=>": lambda a, b: a >= b,
}


def random_case(rng):
    """Variables [(name, first column from 0, width)], declared missing {name: set}, run-time
    missing {name: set}, records."""
    variables, column = [], 0
    for index in range(rng.randint(2, 4)):
        width = rng.randint(1, 3)
        variables.append(("v%d" % index, column, width))
        column += width
    # Now and then a second name for the columns of another variable.
    if rng.random() < 0.3:
        _, first, width = rng.choice(variables)
        variables.append(("alias", first, width))
    declared = {name: set(rng.sample(range(0, 10), rng.randint(1, 2)))
                for name, _, _ in variables if rng.random() < 0.4}
    run_time = {name: set(rng.sample(range(0, 10), 1))
                for name, _, _ in variables if rng.random() < 0.2}
    records = []
    for _ in range(rng.randint(1, 120)):
        line = [" "] * column
        for _, first, width in variables:
            if rng.random() < 0.15:
                continue  # blank
            low = -(10 ** (width - 1) - 1) if width > 1 else 0
            code = rng.randint(low, min(10 ** width - 1, 12))
            if code == -1:
                code = 1  # "-1" reads as a blank field by the classic rule
            text = str(code).rjust(width)
            line[first:first + width] = text
        records.append("".join(line))
    return variables, declared, run_time, records


def code_of(record, variable, missing, classic):
    """The variable's code in the record, or None when its field is blank or missing. By the
    classic rule (`classic`) a blank field of three columns or more reads as 0."""
    name, first, width = variable
    text = record[first:first + width].strip()
    if not text and not (classic and width >= 3):
        return None
    code = int(text or "0")
    return None if code in missing.get(name, set()) else code


def word(rng, text):
    return "".join(c.upper() if rng.random() < 0.3 else c for c in text)


def random_condition(rng, names, depth=0):
    """(text, function of the codes by name that says whether it holds)."""
    choice = rng.random() if depth < 3 else rng.random() * 0.6
    name = rng.choice(names)
    if choice < 0.25:
        op = rng.choice(list(OPERATORS))
        value = rng.randint(-3, 12)
        blank = rng.choice(["", " "])
        return ("%s%s%s%s%d" % (name, blank, op, blank, value),
                lambda codes: codes[name] is not None and OPERATORS[op](codes[name], value))
    if choice < 0.45:
        spans = []
        for _ in range(rng.randint(1, 3)):
            low = rng.randint(-2, 10)
            spans.append((low, low if rng.random() < 0.5 else low + rng.randint(0, 4)))
        items = ",".join(str(a) if a == b else "%d-%d" % (a, b) for a, b in spans)
        return ("%s %s %s" % (name, word(rng, "in"), items),
                lambda codes: codes[name] is not None and
                any(a <= codes[name] <= b for a, b in spans))
    if choice < 0.6:
        return ("%s(%s)" % (word(rng, "missing"), name), lambda codes: codes[name] is None)
    if choice < 0.75:
        text, holds = random_condition(rng, names, depth + 1)
        return ("%s (%s)" % (word(rng, "not"), text), lambda codes: not holds(codes))
    left_text, left = random_condition(rng, names, depth + 1)
    right_text, right = random_condition(rng, names, depth + 1)
    if rng.random() < 0.5:
        return ("(%s) %s (%s)" % (left_text, word(rng, "and"), right_text),
                lambda codes: left(codes) and right(codes))
    return ("(%s) %s (%s)" % (left_text, word(rng, "or"), right_text),
            lambda codes: left(codes) or right(codes))


def run(keldo, cwd, args):
    p = subprocess.run([keldo] + args, cwd=cwd, capture_output=True, timeout=60)
    return p.returncode, p.stdout, p.stderr


def check_case(keldo, rng, directory):
    variables, declared, run_time, records = random_case(rng)
    names = [name for name, _, _ in variables]
    missing = {name: declared.get(name, set()) | run_time.get(name, set()) for name in names}
    conditions = [random_condition(rng, names) for _ in range(rng.choice([1, 1, 2, 3]))]
    with open(os.path.join(directory, "all.dat"), "w") as out:
        out.write("".join(line + "\n" for line in records))
    parameters = "format\n" + "".join("%s %d %d\n" % (name, first + 1, first + width)
                                      for name, first, width in variables)
    if declared:
        parameters += "missing\n" + "".join("%s %d\n" % (name, code)
                                            for name, codes in declared.items()
                                            for code in sorted(codes))
    with open(os.path.join(directory, "case.par"), "w") as out:
        out.write(parameters)
    run_missing = ["--missing=%s=%s" % (name, ",".join(map(str, sorted(codes))))
                   for name, codes in run_time.items()]
    row, column = rng.sample(names, 2)
    tables = ["-t", row, "-t", "%s,%s" % (row, column)]
    given = [arg for text, _ in conditions for arg in ("-i", text)]
    failures = []
    for layout in (["--csv", "-j", str(rng.randint(1, 4))], ["--output-format=classic"]):
        classic = layout[0] != "--csv"
        kept = []
        for record in records:
            codes = {v[0]: code_of(record, v, missing, classic) for v in variables}
            if all(holds(codes) for _, holds in conditions):
                kept.append(record)
        with open(os.path.join(directory, "kept.dat"), "w") as out:
            out.write("".join(line + "\n" for line in kept))
        common = ["-u", "-p", "case.par"] + run_missing + layout
        filtered = run(keldo, directory, common + ["-d", "all.dat"] + given + tables)
        rewritten = run(keldo, directory, common + ["-d", "kept.dat"] + tables)
        if filtered != rewritten:
            failures.append("%s: -i %s over all.dat gives\n%r\nbut kept.dat gives\n%r" % (
                " ".join(layout), " -i ".join(repr(t) for t, _ in conditions), filtered,
                rewritten))
    return failures


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--keldo", required=True)
    parser.add_argument("--cases", type=int, default=200)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--keep", help="keep the failed cases' files under this directory")
    args = parser.parse_args()
    keldo = os.path.abspath(args.keldo)
    passed = failed = 0
    for number in range(args.cases):
        rng = random.Random("%d-%d" % (args.seed, number))
        with tempfile.TemporaryDirectory(prefix="keldo-conditions-") as directory:
            failures = check_case(keldo, rng, directory)
            if failures:
                failed += 1
                print("case %d:\n%s" % (number, "\n".join(failures)))
                if args.keep:
                    shutil.copytree(directory, os.path.join(args.keep, "case%d" % number))
            else:
                passed += 1
    print("%d passed, %d failed" % (passed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
