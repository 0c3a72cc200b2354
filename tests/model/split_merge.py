#!/usr/bin/env python3
"""Random check that partials merge into the very report of one run.

    split_merge.py --keldo PATH [--cases N] [--seed S] [--jobs J] [--keep DIR]

Each case is a random parameter file, data file and set of tables, as formats_check.py makes
them (weighted or not, an if line and -i conditions now and then, declared missing values,
blank and unreadable fields), now and then weighted by a weight field instead (of 1 to 12
columns, with implied and written decimals, signs, blank and unreadable weights), now and then
with settings that a merge checks each cell against (a second name for a variable's columns,
used in tables, conditions and missing values; the weighting variable tabulated; an if line
that only a blank field passes; a condition that no code passes), its data now and then with
carriage returns, a last line without a line feed or a Ctrl-Z anywhere, lines longer than 256
characters, and codes beyond 16 bits. The data is cut at random line ends into 1 to 16 pieces,
and the tables of the whole are printed by one run in every format: classic, pretty
(with a random --percent), csv, tsv, json and html (with a random --percent too). Then, for
each of

  - ranges: keldo --partial --range=START:END of the whole file, one per piece (the last
    range's END now and then left out), merged in a random order;
  - files: each piece a data file of its own, in a directory of its own with a copy of the
    parameter file, merged in the order of the pieces;
  - streams (every fourth case): each piece on standard input (-d -), merged in order, against
    one run over the whole data on standard input;

the merge (keldo --merge) must print the same standard output and standard error, with the
same exit status, as the one run, in every format. The partials are made twice, once in the
classic layout (--output-format=classic) for the classic merge, once in a random
format of the tables of every code (--pretty, --csv, --tsv, --json, --html, or their
--output-format spellings) for the merges in those formats, since each family counts by its
own rules; a merge in a format of the other family must refuse them (status 1, one line on
standard error). Each partial run is made with a random -j. A run that fails (an undefined
name, a field too wide for the tables of every code) must fail the same way when it makes a
partial of its family.

The last line is "N passed, N failed"; the exit status is 0 when none failed.
"""

import argparse
import concurrent.futures
import os
import random
import shutil
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import formats_check  # noqa: E402

FORMATS = ["classic", "pretty", "csv", "tsv", "json", "html"]
# A merge takes the partials of its own family of formats: the classic layout counts by the
# classic rules, the tables of every code by theirs.
FAMILIES = {"classic": ["classic"], "every code": ["pretty", "csv", "tsv", "json", "html"]}


def run(keldo, cwd, args, stdin=b""):
    p = subprocess.run([keldo] + args, cwd=cwd, input=stdin, capture_output=True, timeout=60)
    return p.returncode, p.stdout, p.stderr


def cut(rng, text):
    """1 to 16 pieces, cut just after line feeds."""
    ends = [i + 1 for i, c in enumerate(text) if c == 0x0A and i + 1 < len(text)]
    count = rng.randint(1, 16)
    cuts = sorted(rng.sample(ends, min(count - 1, len(ends))))
    bounds = [0] + cuts + [len(text)]
    return [(bounds[i], bounds[i + 1]) for i in range(len(bounds) - 1)]


def add_weight_field(rng, case):
    """Gives each record a weight field (after its last column) and the format section its
    variable pw; the decimals of --weight-decimals."""
    reclen = max(last for _, _, last in case["variables"]) + 1
    width = rng.randint(1, 12)
    lines = []
    for line in case["lines"]:
        r = rng.random()
        if r < 0.05:
            text = ""
        elif r < 0.1:
            text = rng.choice(["x", "-", ".", "1.2.3", "--1"])
        else:
            digits = "".join(rng.choice("0123456789") for _ in range(rng.randint(1, width)))
            if rng.random() < 0.3 and len(digits) < width:
                at = rng.randint(0, len(digits))
                digits = digits[:at] + "." + digits[at:]
            if rng.random() < 0.2 and len(digits) < width:
                digits = "-" + digits
            text = digits
        lines.append(line.ljust(reclen) + text.rjust(width)[:width])
    case["lines"] = lines
    at = case["parm"].index("format") + 1
    case["parm"].insert(at, "pw %d %d" % (reclen + 1, reclen + width))
    return rng.randint(0, 4)


def add_checked_settings(rng, case):
    """Settings that a merge checks the cells of a partial against, which every honest partial
    passes: "zz", a second name for the columns of a variable, in a table, a condition or a
    missing value; the weighting variable in a table; an if line that only a blank field
    passes, which a one-way table counts and a two-way table does not; a condition that no
    code of its field passes."""
    names = [name for name, _, _ in case["variables"] if name != "wt"]
    twin, first, last = rng.choice([v for v in case["variables"] if v[0] != "wt"])
    at = case["parm"].index("format") + 1
    case["parm"].insert(at, "zz %d %d" % (first + 1, last + 1))
    if rng.random() < 0.5:
        case["tables"].append(rng.choice([("zz",), ("zz", twin), (twin, "zz")]))
    if rng.random() < 0.3:
        case["conditions"].append(("zz", rng.choice(formats_check.OPS), rng.randint(-2, 12)))
    if rng.random() < 0.3:
        at = case["parm"].index("missing") + 1
        case["parm"].insert(at, "zz %d" % rng.randint(-1, 9))
    if case["wvar"] is not None and rng.random() < 0.5:
        case["tables"].append(rng.choice([("wt",), ("wt", rng.choice(names))]))
    if rng.random() < 0.3:
        case["parm"] = [line for line in case["parm"] if not line.startswith("if ")]
        case["parm"].append("if %s = -1" % rng.choice(names + ["zz"]))
    if rng.random() < 0.15:
        case["conditions"].append((rng.choice(names), ">", 32767))


def format_args(rng, fmt):
    if fmt == "classic":
        return ["--output-format=classic"]
    extra = []
    if fmt in ("pretty", "html") and rng.random() < 0.5:
        extra = ["--percent=" + ",".join(rng.sample(["row", "column", "total"],
                                                     rng.randint(1, 3)))]
    # Pretty is option mode's default: now and then it is not named.
    if fmt == "pretty" and rng.random() < 0.3:
        return extra
    return ["--" + fmt] + extra


def check_case(keldo, rng, case, workdir):
    problems = []
    if rng.random() < 0.3:
        add_checked_settings(rng, case)
    if rng.random() < 0.3:
        decimals = add_weight_field(rng, case)
        base = ["--weight-field=pw"] + (["--weight-decimals=%d" % decimals] if decimals else [])
    else:
        base = ["-w" if case["weighted"] else "-u"]
    parm = ("\n".join(case["parm"]) + "\n").encode("latin-1")
    text = formats_check.data_bytes(rng, case["lines"])
    with open(os.path.join(workdir, "tabparm.dat"), "wb") as f:
        f.write(parm)
    with open(os.path.join(workdir, "data.dat"), "wb") as f:
        f.write(text)
    if rng.random() < 0.2:
        base.append("-q")
    for name, op, value in case["conditions"]:
        base += ["-i", "%s %s %d" % (name, op, value)]
    tables = []
    for t in case["tables"]:
        tables += ["-t", ",".join(t)]
    if rng.random() < 0.1:
        tables += ["-t", "nosuch"]  # an error, in the one run and in each partial
    pieces = cut(rng, text)
    reports = {fmt: format_args(rng, fmt) for fmt in FORMATS}

    def threads():
        return ["-j", str(rng.choice([1, 2, 3, 8]))]

    def partial_format(family):
        """The option a partial for the merges of the family is made with."""
        if family == "classic":
            return ["--output-format=classic"]
        return []

    def compare(kind, family, runs, made_with, one_run_stdin=None):
        """`runs`: the partial runs' results and names, in merge order, made with the format
        arguments `made_with`."""
        names = []
        data = ["-d", "data.dat"] if one_run_stdin is None else ["-d", "-"]
        for k, (status, out, err, name) in enumerate(runs):
            if status != 0:
                # The one run in a format of the family: the partial counts for its reports.
                one_run_format = made_with if family == "classic" else reports[FAMILIES[family][0]]
                single = run(keldo, workdir, base + one_run_format + data + tables,
                             one_run_stdin or b"")
                if (status, err) != (single[0], single[2]):
                    problems.append("%s, %s: partial %d fails (%d, %r), the one run gives "
                                    "(%d, %r)" % (kind, family, k, status, err, single[0],
                                                  single[2]))
                return
            if err:
                problems.append("%s: partial %d writes %r on standard error" % (kind, k, err))
            names.append(name)
        if kind == "ranges":
            order = names[:]
            rng.shuffle(order)
        else:
            order = names
        quiet = ["-q"] if "-q" in base else []
        for fmt in FAMILIES[family]:
            want = run(keldo, workdir, base + reports[fmt] + data + tables, one_run_stdin or b"")
            got = run(keldo, workdir, ["--merge"] + reports[fmt] + quiet + order)
            if got != want:
                problems.append("%s, %s: the merge gives (%d, %r, %r), the one run (%d, %r, %r)"
                                % (kind, fmt, got[0], got[1][:300], got[2], want[0],
                                   want[1][:300], want[2]))
        # The partials of one family are refused by a merge in the other.
        other = rng.choice([f for f in FORMATS if f not in FAMILIES[family]])
        status, out, err = run(keldo, workdir, ["--merge"] + reports[other] + quiet + order)
        if status != 1 or out or not err.startswith(b"keldo: ") or err.count(b"\n") != 1:
            problems.append("%s: a merge in %s of the %s partials gives (%d, %r, %r), want an "
                            "error" % (kind, other, family, status, out[:300], err))

    for family in FAMILIES:
        tag = family[0]
        # Ranges of the whole file.
        made_with = partial_format(family)
        runs = []
        for k, (begin, end) in enumerate(pieces):
            last = k + 1 == len(pieces)
            end_text = "" if last and rng.random() < 0.5 else str(end)
            name = "range-%s%02d.partial" % (tag, k)
            status, out, err = run(keldo, workdir, base + made_with + threads() + [
                "--partial", "--range=%d:%s" % (begin, end_text), "-d", "data.dat"] + tables)
            with open(os.path.join(workdir, name), "wb") as f:
                f.write(out)
            runs.append((status, out, err, name))
        compare("ranges", family, runs, made_with)

        # Each piece a file of its own.
        made_with = partial_format(family)
        runs = []
        for k, (begin, end) in enumerate(pieces):
            piece_dir = os.path.join(workdir, "piece-%s%02d" % (tag, k))
            os.mkdir(piece_dir)
            with open(os.path.join(piece_dir, "tabparm.dat"), "wb") as f:
                f.write(parm)
            with open(os.path.join(piece_dir, "data.dat"), "wb") as f:
                f.write(text[begin:end])
            name = "file-%s%02d.partial" % (tag, k)
            status, out, err = run(keldo, piece_dir, base + made_with + threads() + [
                "--partial", "-d", "data.dat"] + tables)
            with open(os.path.join(workdir, name), "wb") as f:
                f.write(out)
            runs.append((status, out, err, name))
        compare("files", family, runs, made_with)

        if rng.random() < 0.25:
            made_with = partial_format(family)
            runs = []
            for k, (begin, end) in enumerate(pieces):
                name = "stream-%s%02d.partial" % (tag, k)
                status, out, err = run(keldo, workdir, base + made_with + [
                    "--partial", "-d", "-"] + tables, text[begin:end])
                with open(os.path.join(workdir, name), "wb") as f:
                    f.write(out)
                runs.append((status, out, err, name))
            compare("streams", family, runs, made_with, one_run_stdin=text)
    return problems


def one_case(keldo, seed, k, keep):
    rng = random.Random("split-merge-%d-%d" % (seed, k))
    case = formats_check.gen_case(rng)
    workdir = tempfile.mkdtemp(prefix="keldo-split-")
    try:
        try:
            problems = check_case(keldo, rng, case, workdir)
        except Exception as e:  # a crash of the check is a failure of the case
            problems = ["check failed: %r" % e]
        if problems and keep:
            shutil.copytree(workdir, os.path.join(keep, "case-%05d" % k), dirs_exist_ok=True)
        return problems
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--keldo", required=True)
    parser.add_argument("--cases", type=int, default=200)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--jobs", type=int, default=4)
    parser.add_argument("--keep")
    args = parser.parse_args()
    keldo = os.path.abspath(args.keldo)
    passed = failed = 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        futures = [pool.submit(one_case, keldo, args.seed, k, args.keep)
                   for k in range(args.cases)]
        for k, future in enumerate(futures):
            problems = future.result()
            if problems:
                failed += 1
                print("case %d of seed %d:" % (k, args.seed))
                for p in problems[:6]:
                    print("  " + p)
            else:
                passed += 1
    print("%d passed, %d failed" % (passed, failed))
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
