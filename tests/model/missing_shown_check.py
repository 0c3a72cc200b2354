#!/usr/bin/env python3
"""Random check of --include-missing and of the Percent of one-way tables.

    missing_shown_check.py --keldo PATH [--cases N] [--seed S]

Each case is a random data file of four fields (a: 2 columns, some blank, codes -9 to 99;
b: 1 column, some blank; c: 1 column; w: 1 column, a weighting code) and a parameter file that
declares missing values of a, b and c, now and then with an if line on c, run with
`-t a -t a,b -t b,a`, weighted or not, with an -i condition on c and a --missing of a now and
then, in JSON, with and without --include-missing. It checks that

  - every one-way table's codes, counts, Percent (percent_of_cases), Valid % (percent) and
    Cum. % (cumulative_percent), and its counted, missing and filtered cases, are those this
    script counts from the data itself: Percent of the cases that no condition filtered, in
    cases; Valid % and Cum. % of the counted cases, weighted; a missing value shown by
    --include-missing a code marked missing, its cases missing, its Valid % and Cum. % null;
  - the tables of --include-missing are those of the same data read through a parameter file
    rewritten without the missing values of a and b (and without --missing), in which they
    are codes like any other: the same codes, cells and counts, the two-way tables whole, the
    one-way ones with the cases of the missing values moved from counted to missing;
  - the partials of two ranges of the data, made with --include-missing and merged, give the
    tables of one run.

The last line is "N passed, N failed"; the exit status is 0 when none failed.
"""

import argparse
import json
import math
import os
import random
import subprocess
import sys
import tempfile

WEIGHTS = {1: 0.5, 2: 2.0, 3: 1.25}


def make_case(rng):
    lines = []
    for _ in range(rng.randint(0, 120)):
        a = "  " if rng.random() < 0.1 else "%2d" % rng.choice(
            [rng.randint(-9, 12), 9, 99, 7, rng.randint(0, 99)])
        b = " " if rng.random() < 0.1 else str(rng.randint(0, 4))
        c = str(rng.randint(1, 6))
        w = str(rng.randint(1, 3))
        lines.append(a + b + c + w)
    case = {"lines": lines,
            "missing_a": rng.sample([9, 99, 7, -1, 0], rng.randint(0, 2)),
            "missing_b": rng.sample([0, 4], rng.randint(0, 1)),
            "missing_c": [5] if rng.random() < 0.5 else [],
            "if_line": rng.random() < 0.3,
            "condition": rng.choice([None, None, ("c", ">=", 2), ("c", "<>", 4)]),
            "runtime_missing": rng.choice([[], [], [3], [1, 2]]),
            "weighted": rng.random() < 0.4}
    return case


def parameters(case, declare_table_missing):
    text = ["file data.dat", "format", "a 1 2", "b 3 3", "c 4 4", "w 5 5", "labels", "a 1 one",
            "b 2 two", "weights"]
    text += ["w %d %g" % (code, weight) for code, weight in WEIGHTS.items()]
    text.append("missing")
    if declare_table_missing:
        text += ["a %d" % code for code in case["missing_a"]]
        text += ["b %d" % code for code in case["missing_b"]]
    text += ["c %d" % code for code in case["missing_c"]]
    if case["if_line"]:
        text.append("if c <> 3")
    return "\n".join(text) + "\n"


def field(text):
    return None if text.strip() == "" else int(text)


def holds(code, op, value):
    return {">=": code >= value, "<>": code != value}[op]


def expected_one_way(case, variable, include_missing):
    """{code: (cases, weighted, missing)} and the counted, missing and filtered cases."""
    declared = set(case["missing_a"] + case["runtime_missing"]) if variable == "a" else \
        set(case["missing_b"])
    codes, missing, filtered = {}, 0, 0
    for line in case["lines"]:
        code = field(line[0:2] if variable == "a" else line[2])
        c, w = int(line[3]), int(line[4])
        is_missing = code is not None and code in declared
        # A blank field is missing; so is a missing value, unless it is shown.
        if code is None or (is_missing and not include_missing):
            missing += 1
            continue
        condition = case["condition"]
        fails = condition is not None and (c in case["missing_c"] or
                                           not holds(c, condition[1], condition[2]))
        if fails or (case["if_line"] and c == 3):
            filtered += 1
            continue
        cases, weighted, _ = codes.get(code, (0, 0.0, is_missing))
        codes[code] = (cases + 1, weighted + (WEIGHTS[w] if case["weighted"] else 1),
                       is_missing)
    shown_missing = sum(v[0] for v in codes.values() if v[2])
    counted = sum(v[0] for v in codes.values()) - shown_missing
    return codes, counted, missing + shown_missing, filtered


def close(a, b):
    if a is None or b is None:
        return a is None and b is None
    return math.isclose(a, b, rel_tol=1e-9, abs_tol=1e-9)


def check_one_way(case, variable, table, include_missing, problems):
    codes, counted, missing, filtered = expected_one_way(case, variable, include_missing)
    where = "%s%s" % (variable, " (--include-missing)" if include_missing else "")
    got = (table["counted"], table["missing"], table["filtered"])
    if got != (counted, missing, filtered):
        problems.append("%s: counted, missing, filtered %r, want %r" %
                        (where, got, (counted, missing, filtered)))
        return
    whole = counted + missing  # not filtered (no weight field: no invalid weight)
    valid = sum(v[1] for v in codes.values() if not v[2])
    if [c["code"] for c in table["codes"]] != sorted(codes):
        problems.append("%s: codes %r, want %r" % (where, [c["code"] for c in table["codes"]],
                                                   sorted(codes)))
        return
    cumulative = 0.0
    for c in table["codes"]:
        cases, weighted, is_missing = codes[c["code"]]
        want_percent = 100.0 * cases / whole
        if is_missing:
            want_valid = want_cumulative = None
        else:
            cumulative += weighted
            want_valid = 100.0 * weighted / valid if valid else None
            want_cumulative = 100.0 * cumulative / valid if valid else None
        weighted_got = c.get("weighted", c["count"])
        if (c["count"] != cases or not close(float(weighted_got), weighted) or
                c.get("missing", False) != is_missing or
                not close(c["percent_of_cases"], want_percent) or
                not close(c["percent"], want_valid) or
                not close(c["cumulative_percent"], want_cumulative)):
            problems.append("%s: code %r is %r, want count %d, weighted %r, missing %r, "
                            "percent_of_cases %r, percent %r, cumulative %r" %
                            (where, c["code"], c, cases, weighted, is_missing, want_percent,
                             want_valid, want_cumulative))


def run(keldo, workdir, args):
    p = subprocess.run([keldo] + args, cwd=workdir, capture_output=True, timeout=30)
    return p.returncode, p.stdout.decode("latin-1"), p.stderr.decode("latin-1")


def without_marks(value):
    """The document's tables without the marks of the missing values shown."""
    if isinstance(value, dict):
        return {k: without_marks(v) for k, v in value.items() if k != "missing" or
                not isinstance(v, bool)}
    if isinstance(value, list):
        return [without_marks(v) for v in value]
    return value


def check_case(keldo, case, workdir):
    problems = []
    with open(os.path.join(workdir, "data.dat"), "w") as f:
        f.write("".join(line + "\n" for line in case["lines"]))
    with open(os.path.join(workdir, "given.par"), "w") as f:
        f.write(parameters(case, True))
    with open(os.path.join(workdir, "rewritten.par"), "w") as f:
        f.write(parameters(case, False))
    options = ["-w" if case["weighted"] else "-u", "-q", "--json"]
    if case["condition"]:
        options += ["-i", "%s %s %d" % case["condition"]]
    tables = ["-t", "a", "-t", "a,b", "-t", "b,a", "-t", "b"]
    runtime = ["--missing=a=" + ",".join(map(str, case["runtime_missing"]))] \
        if case["runtime_missing"] else []
    documents = {}
    for name, args in (("plain", ["-p", "given.par"] + runtime),
                       ("shown", ["-p", "given.par", "--include-missing"] + runtime),
                       ("rewritten", ["-p", "rewritten.par"])):
        status, out, err = run(keldo, workdir, options + args + tables)
        if status != 0:
            return ["%s: status %d: %s" % (name, status, err.strip())]
        documents[name] = json.loads(out)
    # Partials of two ranges of the data carry --include-missing: merged, the same document.
    size = len("".join(line + "\n" for line in case["lines"]))
    parts = []
    for name, piece in (("p1", "0:%d" % (size // 2)), ("p2", "%d:" % (size // 2))):
        status, out, err = run(keldo, workdir, [o for o in options if o != "--json"] +
                               ["-p", "given.par", "--include-missing", "--partial",
                                "--range=" + piece] + runtime + tables)
        if status != 0:
            return ["partial %s: status %d: %s" % (name, status, err.strip())]
        with open(os.path.join(workdir, name), "w", encoding="latin-1") as f:
            f.write(out)
        parts.append(name)
    status, out, err = run(keldo, workdir, ["--merge", "--json"] + parts[::-1])
    merged = json.loads(out) if status == 0 else None
    if merged is None or merged["tables"] != documents["shown"]["tables"]:
        problems.append("the merged partials: status %d, %s, not the tables of one run" %
                        (status, err.strip()))
    for name, include in (("plain", False), ("shown", True)):
        for index, variable in ((0, "a"), (3, "b")):
            check_one_way(case, variable, documents[name]["tables"][index], include, problems)
    shown, rewritten = documents["shown"]["tables"], documents["rewritten"]["tables"]
    # The two-way tables are those of the data without missing values of a and b.
    for index in (1, 2):
        if without_marks(shown[index]) != rewritten[index]:
            problems.append("table %d: not the table without the missing values: %r, want %r" %
                            (index + 1, shown[index], rewritten[index]))
    # The one-way ones have the same codes and counts, the missing values' cases moved.
    for index in (0, 3):
        got = [(c["code"], c["count"], c.get("weighted")) for c in shown[index]["codes"]]
        want = [(c["code"], c["count"], c.get("weighted")) for c in rewritten[index]["codes"]]
        moved = sum(c["count"] for c in shown[index]["codes"] if c.get("missing"))
        if got != want or shown[index]["counted"] + moved != rewritten[index]["counted"] or \
                shown[index]["missing"] - moved != rewritten[index]["missing"]:
            problems.append("table %d: codes %r, want %r" % (index + 1, got, want))
    return problems


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--keldo", required=True)
    parser.add_argument("--cases", type=int, default=200)
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    keldo = os.path.abspath(args.keldo)
    passed = failed = 0
    for k in range(args.cases):
        rng = random.Random("%d-%d" % (args.seed, k))
        case = make_case(rng)
        with tempfile.TemporaryDirectory() as workdir:
            problems = check_case(keldo, case, workdir)
        if problems:
            failed += 1
            print("case %d of seed %d:" % (k, args.seed))
            for problem in problems[:5]:
                print("  " + problem)
        else:
            passed += 1
    print("%d passed, %d failed" % (passed, failed))
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
