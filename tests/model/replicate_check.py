#!/usr/bin/env python3
"""Standard errors from replicate weights, worked out apart from the program.

Writes a survey file of records of 800 characters, each with a full-sample weight and 80
replicate weights (two implied decimal places), and its parameter file. With Python's decimals
it sums the weights of a one-way table (a, whose code 9 is missing) and a two-way table (a by
b), in the full sample and in each replicate, and from those sums works out, for successive
differences around the full sample (factor 4/80, 90% confidence) and for the delete-one jackknife
around the replicates' mean (factor 79/80, 95%):

  - each weighted count, row, column and table total: its standard error, margin of error,
    coefficient of variation and confidence interval;
  - each share (of the table, of the valid codes, of its row, of its column), recomputed
    within each replicate: the same;
  - the Rao-Scott tests of the two-way table, as the first-order corrected chi-square and the
    second-order corrected F: the design effects' matrix from the interaction columns' residuals
    on the main effects (the construction of the survey literature), in numpy, the p-values from
    scipy, the design's degrees of freedom the rank of the replicate weights less one.

Then:
  1. keldo --json --weight-field tabulates both tables: its weighted counts must be the decimal
     sums here, digit for digit;
  2. keldo's own errors, with --replicate-weights and each design's options, in JSON and CSV,
     must be these (1e-9 relative, the Rao-Scott tests 1e-6), on one thread and on four (the
     same bytes), through a pipe and through partials of three ranges merged in two orders;
  3. the checker (tests/replicate_estimates_check.cc) is given the sums and the expected numbers
     in one JSON file and the directory of the files: it counts the file with the replicate
     weights itself, on one thread and on four, and its sums must be these; then it compares its
     own estimates with the expected: 1e-9 relative, the Rao-Scott tests 1e-6.

    replicate_check.py --keldo PATH --checker PATH [--records N] [--seed N] [--keep DIR]
"""
import argparse
import decimal
import json
import os
import random
import statistics
import subprocess
import sys
import tempfile

try:
    import numpy
    import scipy.stats
except ImportError:
    print("skipped: numpy and scipy are missing (Debian package python3-scipy)")
    sys.exit(77)

REPLICATES = 80
PLACES = 2
RECORD = 800
decimal.getcontext().prec = 50


class Design:
    """How the replicates give a variance: the method's factor, the centre of the deviations
    and the confidence of the margins."""

    def __init__(self, method, factor, mean, confidence):
        self.method, self.factor, self.mean, self.confidence = method, factor, mean, confidence
        self.z = decimal.Decimal(repr(statistics.NormalDist().inv_cdf(0.5 + confidence / 200)))


# Successive differences around the full sample at 90%, as the agencies publish; and the
# delete-one jackknife around the replicates' mean at 95%.
DESIGNS = [Design("sdr", decimal.Decimal(4) / REPLICATES, False, 90),
           Design("jk1", decimal.Decimal(REPLICATES - 1) / REPLICATES, True, 95)]


def make_records(rng, count):
    """The lines of the data file and, per record, (a, b, weight, replicate weights)."""
    lines, cases = [], []
    for i in range(count):
        a = rng.choice([1, 1, 2, 2, 2, 3, 9]) if rng.random() < 0.1 else rng.choice([1, 2, 3])
        # b leans on a a little: the tests' p-values fall between the tails.
        b = min(4, a) if rng.random() < 0.04 else rng.randrange(1, 5)
        weight = rng.randrange(1000, 200000)  # in hundredths
        reps = []
        for _ in range(REPLICATES):
            roll = rng.random()
            reps.append(0 if roll < 0.02 else int(weight * rng.uniform(0.3, 1.8)))
        text = "%08d%d%d%09d" % (i + 1, a, b, weight) + "".join("%09d" % r for r in reps)
        text += "".join(rng.choice("abcxyz") for _ in range(RECORD - len(text)))
        lines.append(text)
        cases.append((a, b, weight, reps))
    return lines, cases


def parameter_text():
    lines = ["file survey.dat", "", "format", "id 1 8", "a 9 9", "b 10 10", "pwgtp 11 19"]
    for r in range(REPLICATES):
        first = 20 + 9 * r
        lines.append("repwtp%d %d %d" % (r + 1, first, first + 8))
    lines += ["", "missing", "a 9", ""]
    return "\n".join(lines)


def units(text):
    """A field's digits, read as a decimal with the implied places."""
    return decimal.Decimal(text).scaleb(-PLACES)


def grid_sums(cases, cells_of):
    """{cell: [full, replicate 1, ..]} of decimal sums; cells_of(a, b) is a case's cell or
    None."""
    sums = {}
    for a, b, weight, reps in cases:
        cell = cells_of(a, b)
        if cell is None:
            continue
        into = sums.setdefault(cell, [decimal.Decimal(0)] * (REPLICATES + 1))
        into[0] += units(weight)
        for r, w in enumerate(reps):
            into[r + 1] += units(w)
    return sums


def estimate(value, deviations, design):
    if design.mean:
        centre = sum(deviations) / len(deviations)
        deviations = [d - centre for d in deviations]
    se = (design.factor * sum(d * d for d in deviations)).sqrt()
    moe = design.z * se
    return {"value": float(value), "se": float(se), "moe": float(moe),
            "cv": float(se / abs(value)) if value != 0 else None,
            "low": float(value - moe), "high": float(value + moe)}


def total_estimate(sums, design):
    return estimate(sums[0], [x - sums[0] for x in sums[1:]], design)


def share_estimate(part, whole, design):
    if whole[0] == 0 or any(w == 0 for w in whole[1:]):
        return None
    share = part[0] / whole[0]
    return estimate(100 * share, [100 * (p / w - share) for p, w in zip(part[1:], whole[1:])],
                    design)


def add(sums_list):
    return [sum(column, decimal.Decimal(0)) for column in zip(*sums_list)]


def rao_scott(cells, rows, columns, records, design_df, design):
    """The tests of the grid cells[i][j] (sums lists) as the survey literature computes them."""
    nr, nc = len(rows), len(columns)
    total = add([cells[i][j] for i in range(nr) for j in range(nc)])
    # The cells in the order of the model matrices: rows vary fastest.
    order = [(i, j) for j in range(nc) for i in range(nr)]
    p = numpy.array([float(cells[i][j][0] / total[0]) for i, j in order])
    deviations = numpy.array([[float(cells[i][j][r] / total[r] - cells[i][j][0] / total[0])
                               for r in range(1, REPLICATES + 1)] for i, j in order])
    if design.mean:
        deviations = deviations - deviations.mean(axis=1, keepdims=True)
    V = float(design.factor) * deviations @ deviations.T
    row_of = numpy.array([i for i, _ in order])
    col_of = numpy.array([j for _, j in order])
    main = [numpy.ones(len(order))]
    main += [(row_of == k).astype(float) for k in range(1, nr)]
    main += [(col_of == k).astype(float) for k in range(1, nc)]
    X1 = numpy.column_stack(main)
    interactions = numpy.column_stack([((row_of == k) & (col_of == m)).astype(float)
                                       for m in range(1, nc) for k in range(1, nr)])
    fitted = X1 @ numpy.linalg.lstsq(X1, interactions, rcond=None)[0]
    C = interactions - fitted
    N = float(records)
    iD = numpy.diag(numpy.where(p == 0, 0, 1 / p))
    denominator = C.T @ (iD / N) @ C
    numerator = C.T @ iD @ V @ iD @ C
    delta = numpy.linalg.solve(denominator, numerator)
    trace = numpy.trace(delta)
    d0 = trace ** 2 / numpy.trace(delta @ delta)
    table = (p * N).reshape(nc, nr).T  # back to rows by columns
    expected = numpy.outer(table.sum(axis=1), table.sum(axis=0)) / N
    pearson = float(((table - expected) ** 2 / expected).sum())
    df = (nr - 1) * (nc - 1)
    chi_square = pearson * df / trace
    f = pearson / trace
    return {"pearson": pearson, "delta_trace": trace, "chi_square": chi_square,
            "chi_square_df": df, "chi_square_p": scipy.stats.chi2.sf(chi_square, df),
            "f": f, "f_numerator_df": d0, "f_denominator_df": d0 * design_df,
            "f_p": scipy.stats.f.sf(f, d0, d0 * design_df)}


def as_units(sums):
    return [str(int(x.scaleb(PLACES))) for x in sums]


def one_way(cases, design):
    sums = grid_sums(cases, lambda a, b: a)
    codes = sorted(sums)
    valid = [c for c in codes if c != 9]
    total = add([sums[c] for c in codes])
    valid_total = add([sums[c] for c in valid])
    return {
        "two_way": False, "row_codes": codes, "column_codes": [None],
        "valid_rows": [c != 9 for c in codes],
        "full": [as_units(sums[c])[0] for c in codes],
        "replicate": [as_units(sums[c])[1:] for c in codes],
        "expected": {
            "total": total_estimate(total, design),
            "count": [total_estimate(sums[c], design) for c in codes],
            "percent": [share_estimate(sums[c], total, design) for c in codes],
            "valid_percent": [share_estimate(sums[c], valid_total, design) if c != 9 else None
                              for c in codes],
        },
    }, sums


def two_way(cases, design_df, design):
    sums = grid_sums(cases, lambda a, b: None if a == 9 else (a, b))
    rows = sorted({a for a, _ in sums})
    columns = sorted({b for _, b in sums})
    zero = [decimal.Decimal(0)] * (REPLICATES + 1)
    cells = [[sums.get((a, b), zero) for b in columns] for a in rows]
    flat = [cells[i][j] for i in range(len(rows)) for j in range(len(columns))]
    row_totals = [add(cells[i]) for i in range(len(rows))]
    column_totals = [add([cells[i][j] for i in range(len(rows))]) for j in range(len(columns))]
    total = add(flat)
    expected = {
        "total": total_estimate(total, design),
        "count": [total_estimate(c, design) for c in flat],
        "percent": [share_estimate(c, total, design) for c in flat],
        "row_percent": [share_estimate(cells[i][j], row_totals[i], design)
                        for i in range(len(rows)) for j in range(len(columns))],
        "column_percent": [share_estimate(cells[i][j], column_totals[j], design)
                           for i in range(len(rows)) for j in range(len(columns))],
        "row_total": [total_estimate(t, design) for t in row_totals],
        "row_total_percent": [share_estimate(t, total, design) for t in row_totals],
        "column_total": [total_estimate(t, design) for t in column_totals],
        "column_total_percent": [share_estimate(t, total, design) for t in column_totals],
    }
    counted = sum(1 for a, _, _, _ in cases if a != 9)
    return {
        "two_way": True, "row_codes": rows, "column_codes": columns, "valid_rows": [],
        "cases": counted,
        "full": [as_units(c)[0] for c in flat],
        "replicate": [as_units(c)[1:] for c in flat],
        "expected": expected,
        "rao_scott": rao_scott(cells, rows, columns, counted, design_df, design),
    }, sums


def check_keldo_sums(keldo, directory, one, two, failures):
    """keldo's weighted counts of both tables are the decimal sums, digit for digit."""
    run = subprocess.run([keldo, "-q", "-p", "survey.par", "--weight-field=pwgtp",
                          "--weight-decimals=2", "--json", "-t", "a", "-t", "a,b"],
                         cwd=directory, capture_output=True)
    if run.returncode != 0:
        failures.append("keldo --json: status %d: %s" % (run.returncode, run.stderr.decode()))
        return
    document = json.loads(run.stdout, parse_float=decimal.Decimal)
    # A missing code is counted apart, not among the codes.
    codes = document["tables"][0]["codes"]
    if sorted(row["code"] for row in codes) != sorted(c for c in one if c != 9):
        failures.append("keldo's codes of a: %r" % [row["code"] for row in codes])
    for row in codes:
        if decimal.Decimal(row["weighted"]) != one[row["code"]][0]:
            failures.append("a=%s: keldo weighs %s, the decimals %s" % (
                row["code"], row["weighted"], one[row["code"]][0]))
    for cell in document["tables"][1]["cells"]:
        want = two[(cell["row"], cell["column"])][0]
        if decimal.Decimal(cell["weighted"]) != want:
            failures.append("a=%s b=%s: keldo weighs %s, the decimals %s" % (
                cell["row"], cell["column"], cell["weighted"], want))


def close(got, want, rel):
    if want is None:
        return got is None
    if got is None:
        return False
    return abs(got - want) <= rel * max(abs(want), 1e-300)


def design_options(design):
    out = ["--replicate-method=" + design.method, "--confidence=%g" % design.confidence]
    if design.mean:
        out.append("--replicate-centre=mean")
    return out


def check_error(failures, what, got, want, rel=1e-9):
    """keldo's NAME_error object against an expected estimate."""
    if want is None:
        if got is not None and got["se"] is not None:
            failures.append("%s: keldo gives an error where there is none" % what)
        return
    if got is None:
        failures.append("%s: keldo gives no error" % what)
        return
    for key, want_key in (("se", "se"), ("moe", "moe"), ("cv", "cv")):
        if not close(got[key], want[want_key], rel):
            failures.append("%s: %s %r, expected %r" % (what, key, got[key], want[want_key]))
    if not (close(got["ci"][0], want["low"], rel) and close(got["ci"][1], want["high"], rel)):
        failures.append("%s: ci %r, expected %r" % (what, got["ci"], [want["low"], want["high"]]))


def check_keldo_errors(keldo, directory, design, one, two, data, failures):
    """keldo's own errors, in JSON and CSV, against the decimals' on one thread, on four,
    through a pipe and through partials merged in any order."""
    base = ["-q", "-p", "survey.par", "--weight-field=pwgtp", "--weight-decimals=2",
            "--replicate-weights=repwtp1-repwtp80"]
    tables = ["-t", "a", "-t", "a,b"]
    runs = {}
    for name, extra, stdin in (("one thread", ["-j", "1"], None), ("four", ["-j", "4"], None),
                               ("pipe", ["-d", "-"], data)):
        run = subprocess.run([keldo] + base + design_options(design) + extra + ["--json"] +
                             tables, cwd=directory, capture_output=True, input=stdin)
        if run.returncode != 0:
            failures.append("keldo %s: status %d: %s" % (name, run.returncode, run.stderr))
            return
        runs[name] = run.stdout
    if runs["four"] != runs["one thread"]:
        failures.append("%s: four threads print other JSON than one" % design.method)
    document = json.loads(runs["one thread"])
    if json.loads(runs["pipe"])["tables"] != document["tables"]:
        failures.append("%s: the pipe gives other tables" % design.method)
    # Partials of three ranges, merged in two orders.
    size = os.path.getsize(os.path.join(directory, "survey.dat"))
    with open(os.path.join(directory, "survey.dat"), "rb") as f:
        content = f.read()
    cuts = [0]
    for fraction in (0.3, 0.7):
        cuts.append(content.index(b"\n", int(size * fraction)) + 1)
    cuts.append(size)
    names = []
    for k in range(3):
        name = os.path.join(directory, "part%d.json" % k)
        run = subprocess.run([keldo] + base + ["--partial", "--range=%d:%d" % (cuts[k], cuts[k + 1])]
                             + tables, cwd=directory, capture_output=True)
        if run.returncode != 0:
            failures.append("partial: status %d: %s" % (run.returncode, run.stderr))
            return
        with open(name, "wb") as f:
            f.write(run.stdout)
        names.append(name)
    for order in (names, names[::-1]):
        run = subprocess.run([keldo, "--merge", "--json", "-q"] + design_options(design) + order,
                             cwd=directory, capture_output=True)
        if run.returncode != 0 or json.loads(run.stdout)["tables"] != document["tables"]:
            failures.append("%s: merged partials differ from one run: %s" % (
                design.method, run.stderr))
    expected_one = one["expected"]
    for row in document["tables"][0]["codes"]:
        k = one["row_codes"].index(row["code"])
        check_error(failures, "%s a=%d weighted" % (design.method, row["code"]),
                    row.get("weighted_error"), expected_one["count"][k])
        check_error(failures, "%s a=%d percent" % (design.method, row["code"]),
                    row.get("percent_error"), expected_one["valid_percent"][k])
    table = document["tables"][1]
    expected = two["expected"]
    rows, columns = two["row_codes"], two["column_codes"]
    check_error(failures, "%s total" % design.method, table.get("weighted_total_error"),
                expected["total"])
    for cell in table["cells"]:
        k = rows.index(cell["row"]) * len(columns) + columns.index(cell["column"])
        what = "%s cell %d,%d" % (design.method, cell["row"], cell["column"])
        check_error(failures, what + " weighted", cell.get("weighted_error"), expected["count"][k])
        check_error(failures, what + " percent", cell.get("percent_error"), expected["percent"][k])
        check_error(failures, what + " row %", cell.get("row_percent_error"),
                    expected["row_percent"][k])
        check_error(failures, what + " column %", cell.get("column_percent_error"),
                    expected["column_percent"][k])
    for row in table["rows"]:
        k = rows.index(row["code"])
        check_error(failures, "%s row %d" % (design.method, row["code"]),
                    row.get("weighted_error"), expected["row_total"][k])
        check_error(failures, "%s row %d %%" % (design.method, row["code"]),
                    row.get("percent_error"), expected["row_total_percent"][k])
    for column in table["columns"]:
        k = columns.index(column["code"])
        check_error(failures, "%s column %d" % (design.method, column["code"]),
                    column.get("weighted_error"), expected["column_total"][k])
        check_error(failures, "%s column %d %%" % (design.method, column["code"]),
                    column.get("percent_error"), expected["column_total_percent"][k])
    tests = table["statistics"]["design_based"]
    want = two["rao_scott"]
    for got, key in ((tests["chi_square"]["value"], "chi_square"),
                     (tests["chi_square"]["p"], "chi_square_p"), (tests["f"]["value"], "f"),
                     (tests["f"]["df"][0], "f_numerator_df"),
                     (tests["f"]["df"][1], "f_denominator_df"), (tests["f"]["p"], "f_p")):
        if not close(got, float(want[key]), 1e-6):
            failures.append("%s Rao-Scott %s: %r, expected %r" % (design.method, key, got,
                                                                  want[key]))
    # CSV: the same errors in their columns.
    run = subprocess.run([keldo] + base + design_options(design) + ["--csv", "-t", "a,b"],
                         cwd=directory, capture_output=True, text=True)
    lines = run.stdout.split("\n")
    header = lines[0].split(",")
    if header[-5:] != ["weighted_se", "weighted_moe", "percent_se", "row_percent_se",
                       "column_percent_se"]:
        failures.append("CSV header %r" % header[-5:])
    for line, cell in zip(lines[1:], table["cells"]):
        fields = line.split(",")
        got = [float(x) for x in fields[-5:]]
        want = [cell["weighted_error"]["se"], cell["weighted_error"]["moe"],
                cell["percent_error"]["se"], cell["row_percent_error"]["se"],
                cell["column_percent_error"]["se"]]
        if any(not close(g, w, 1e-15) for g, w in zip(got, want)):
            failures.append("CSV errors %r, JSON %r" % (got, want))
            break


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--keldo", required=True)
    parser.add_argument("--checker", required=True)
    parser.add_argument("--records", type=int, default=3000)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--keep", help="write the files to this directory and keep them")
    args = parser.parse_args()
    rng = random.Random(args.seed)
    lines, cases = make_records(rng, args.records)
    with tempfile.TemporaryDirectory(prefix="keldo-replicates-") as scratch:
        directory = args.keep or scratch
        os.makedirs(directory, exist_ok=True)
        with open(os.path.join(directory, "survey.dat"), "w") as out:
            out.write("\n".join(lines) + "\n")
        with open(os.path.join(directory, "survey.par"), "w") as out:
            out.write(parameter_text())
        weights = numpy.array([reps for _, _, _, reps in cases], dtype=float)
        design_df = int(numpy.linalg.matrix_rank(weights)) - 1
        failures = []
        one_sums = grid_sums(cases, lambda a, b: a)
        two_sums = grid_sums(cases, lambda a, b: None if a == 9 else (a, b))
        check_keldo_sums(args.keldo, directory, one_sums, two_sums, failures)
        data = "\n".join(lines).encode() + b"\n"
        for design in DESIGNS:
            check_keldo_errors(args.keldo, directory, design, one_way(cases, design)[0],
                               two_way(cases, design_df, design)[0], data, failures)
            document = {"replicates": REPLICATES, "places": PLACES, "method": design.method,
                        "centre": "mean" if design.mean else "full",
                        "confidence": design.confidence, "design_df": design_df,
                        "tables": [one_way(cases, design)[0],
                                   two_way(cases, design_df, design)[0]]}
            path = os.path.join(directory, "expected-%s.json" % design.method)
            with open(path, "w") as out:
                json.dump(document, out, indent=1, default=float)
            checked = subprocess.run([args.checker, path, directory], capture_output=True,
                                     text=True)
            sys.stdout.write(design.method + ": " + checked.stdout)
            if checked.returncode != 0:
                failures.append("the checker, %s: status %d: %s" % (
                    design.method, checked.returncode, checked.stderr.strip()))
    for failure in failures:
        print(failure)
    print("replicate_check: %s" % ("FAILED" if failures else "all agree"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
