#!/usr/bin/env python3
"""Random check of layered tables against the same data filtered by this script.

    layers_check.py --keldo PATH [--cases N] [--seed S] [--keep DIR]

Each case is a random data file (now and then large enough for the parallel scan: 18 MB) of a row
variable of 1 or 2 columns, a column variable, up to three layer variables (of 1 or 2 columns,
one with a declared missing value), a weighting code and a weight field with implied decimals;
fields are blank now and then. A case asks for the table r by c by its layers, unweighted,
weighted by the weights section or by the weight field, and checks that:

  - in JSON, each layer's rows, columns, cells and statistics are those of the two-way table
    r by c over the data lines that this script picks for that layer's codes, and the table
    over all layers is the two-way table of the lines whose layer codes are all valid (not
    blank, not missing); the layers are those combinations that hold cases, in order;
  - in CSV, each layer's lines are the filtered two-way table's lines, with the layer's codes
    in the layer columns, and the table over all has them empty;
  - in pretty, each layer's block is the filtered table's grid and statistics;
  - every thread count prints the same bytes, and partials of ranges of the file, merged in a
    random order, print the same JSON as one run.

The last line is "N passed, N failed"; the exit status is 0 when none failed.
"""

import argparse
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile

# name, first column, last column (1-based)
FIELDS = [("r", 1, 2), ("c", 3, 3), ("la", 4, 4), ("lb", 5, 6), ("lc", 7, 7), ("wc", 8, 8),
          ("wt", 9, 12)]
LAYERS = ["la", "lb", "lc"]


def parameter_text():
    lines = ["file data.dat", "format"]
    lines += ["%s %d %d" % f for f in FIELDS]
    lines += ["labels", "r 1 first row", "c 2 second", "la 1 north", "la 2 south", "lb 10 ten"]
    lines += ["weights", "wc 1 0.5", "wc 2 2.0"]
    lines += ["missing", "la 9"]
    return "\n".join(lines) + "\n"


def field(rng, width, blank_rate, codes):
    if rng.random() < blank_rate:
        return " " * width
    return ("%d" % rng.choice(codes)).rjust(width)


def data_lines(rng, count, r_width, lb_codes):
    out = []
    for _ in range(count):
        r = field(rng, 2, 0.03, list(range(1, 6)) + ([12, 40] if r_width == 2 else []))
        c = field(rng, 1, 0.03, [1, 2, 3])
        la = field(rng, 1, 0.04, [1, 2, 9])
        lb = field(rng, 2, 0.04, lb_codes)
        lc = field(rng, 1, 0.02, [0, 7])
        wc = field(rng, 1, 0.0, [1, 2, 3])
        wt = field(rng, 4, 0.02, list(range(0, 2000)))
        out.append(r + c + la + lb + lc + wc + wt)
    return out


def code_of(line, name):
    for n, first, last in FIELDS:
        if n == name:
            text = line[first - 1:last].strip()
            return int(text) if text else None
    raise KeyError(name)


def layer_codes(line, layers):
    """The line's codes of the layer variables, or None when one is blank or missing."""
    codes = []
    for name in layers:
        code = code_of(line, name)
        if code is None or (name == "la" and code == 9):
            return None
        codes.append(code)
    return tuple(codes)


def run(keldo, cwd, args, stdin=b""):
    p = subprocess.run([keldo] + args, cwd=cwd, input=stdin, capture_output=True, timeout=120)
    return p.returncode, p.stdout, p.stderr


def write_case(directory, lines):
    os.makedirs(directory, exist_ok=True)
    with open(os.path.join(directory, "tabparm.dat"), "w") as f:
        f.write(parameter_text())
    with open(os.path.join(directory, "data.dat"), "w") as f:
        f.write("".join(line + "\n" for line in lines))


TWO_WAY_MEMBERS = ["rows", "columns", "cells", "statistics", "counted"]


def pretty_blocks(text):
    """A layered pretty table's blocks: heading -> lines of the grid and statistics."""
    blocks, heading = {}, None
    for line in text.split("\n"):
        if " = " in line and not line.startswith(" ") and "\\" not in line:
            heading = line
            blocks[heading] = []
        elif line == "All layers":
            heading = None
        elif heading is not None and not line.startswith("Counted ") and line:
            blocks[heading].append(line)
    return blocks


def pretty_grid(text):
    """A two-way pretty table's grid and statistics, without its title and accounting."""
    lines = text.split("\n")[2:]
    return [line for line in lines if line and not line.startswith("Records ")]


def check_case(keldo, rng, workdir, number):
    # Now and then more than 16 MiB: then a run scans ranges of the file side by side.
    big = number % 20 == 19
    r_width = rng.choice([1, 2])
    lb_codes = rng.choice([[1, 2], [10, 20, 30], list(range(-9, 99, 7))])
    lines = data_lines(rng, 1400000 if big else rng.randint(20, 400), r_width,
                       lb_codes)
    layers = rng.sample(LAYERS, rng.randint(1, 3))
    weighting = rng.choice([["-u"], ["-w"], ["--weight-field=wt", "--weight-decimals=2"]])
    whole = os.path.join(workdir, "whole")
    write_case(whole, lines)
    table = "r,c," + ",".join(layers)
    base = weighting + ["-q"]
    faults = []

    status, out, err = run(keldo, whole, base + ["--json", "-j", "1", "-t", table])
    if status != 0:
        return ["layered run failed: %d %s" % (status, err.decode(errors="replace"))]
    layered = json.loads(out)["tables"][0]
    for threads in ["3", "11"]:
        s2, out2, _ = run(keldo, whole, base + ["--json", "-j", threads, "-t", table])
        if s2 != 0 or out2 != out:
            faults.append("-j %s prints other JSON than -j 1" % threads)

    # The lines of each layer, picked here.
    by_layer = {}
    for line in lines:
        codes = layer_codes(line, layers)
        if codes is not None:
            by_layer.setdefault(codes, []).append(line)

    def two_way_of(subset, fmt):
        d = os.path.join(workdir, "subset")
        shutil.rmtree(d, ignore_errors=True)
        write_case(d, subset)
        s, o, e = run(keldo, d, base + ["--" + fmt, "-t", "r,c"])
        if s != 0:
            raise RuntimeError("two-way run failed: " + e.decode(errors="replace"))
        return o

    # The table over all layers: the lines whose layer codes are valid.
    valid = [line for line in lines if layer_codes(line, layers) is not None]
    over = json.loads(two_way_of(valid, "json"))["tables"][0]
    for member in TWO_WAY_MEMBERS:
        if layered[member] != over[member]:
            faults.append("over all layers: %s differs" % member)
    # Each layer that holds counted cases, in order of its codes.
    got = [tuple(c["code"] for c in layer["codes"]) for layer in layered["layers"]]
    if got != sorted(got):
        faults.append("layers out of order: %s" % got)
    expected_layers = []
    for codes in sorted(by_layer):
        expected = json.loads(two_way_of(by_layer[codes], "json"))["tables"][0]
        if expected["counted"] > 0:
            expected_layers.append(codes)
        if codes not in got:
            if expected["counted"] > 0:
                faults.append("layer %s missing" % (codes,))
            continue
        layer = layered["layers"][got.index(codes)]
        for member in TWO_WAY_MEMBERS:
            if layer[member] != expected[member]:
                faults.append("layer %s: %s differs" % (codes, member))
        if [c["variable"] for c in layer["codes"]] != layers:
            faults.append("layer %s: variables %s" % (codes, layer["codes"]))
    if got != expected_layers:
        faults.append("layers %s, expected %s" % (got, expected_layers))
    if layered["variables"] != ["r", "c"] + layers:
        faults.append("variables %s" % layered["variables"])

    # CSV: the layers' lines are the filtered tables' lines with their codes.
    status, out, err = run(keldo, whole, base + ["--csv", "-t", table])
    csv_lines = out.decode().split("\n")
    header = csv_lines[0].split(",")
    extra = ["layer%d_%s" % (k, part) for k in range(1, len(layers) + 1)
             for part in ("variable", "code", "label")]
    if header[13:] != extra:
        faults.append("CSV header %s" % header[13:])
    tail = "," * (3 * len(layers))
    over_csv = two_way_of(valid, "csv").decode().split("\n")[1:-1]
    want = [line + tail for line in over_csv]
    for codes in expected_layers:
        for line in two_way_of(by_layer[codes], "csv").decode().split("\n")[1:-1]:
            fields = []
            for name, code in zip(layers, codes):
                label = {("la", 1): "north", ("la", 2): "south", ("lb", 10): "ten"}.get(
                    (name, code), "")
                fields += [name, str(code), label]
            want.append(line + "," + ",".join(fields))
    if csv_lines[1:-1] != want:
        faults.append("CSV lines differ from the filtered tables'")

    # Pretty: each layer's block is the filtered table's grid and statistics.
    status, out, err = run(keldo, whole, base + ["--pretty", "--width=200", "-t", table])
    blocks = pretty_blocks(out.decode())
    if len(blocks) != len(expected_layers):
        faults.append("pretty: %d blocks for %d layers" % (len(blocks), len(expected_layers)))
    for heading, codes in zip(blocks, expected_layers):
        d = os.path.join(workdir, "subset")
        shutil.rmtree(d, ignore_errors=True)
        write_case(d, by_layer[codes])
        _, o, _ = run(keldo, d, base + ["--pretty", "--width=200", "-t", "r,c"])
        if blocks[heading] != pretty_grid(o.decode()):
            faults.append("pretty block %s differs" % heading)

    # Partials of ranges of the file, merged in a random order.
    data = open(os.path.join(whole, "data.dat"), "rb").read()
    ends = sorted(set(rng.sample(range(1, len(lines)), min(len(lines) - 1, rng.randint(1, 5)))))
    offsets = [0]
    line_ends = [i + 1 for i, b in enumerate(data) if b == 10]
    offsets += [line_ends[e - 1] for e in ends]
    offsets.append(len(data))
    names = []
    for k in range(len(offsets) - 1):
        name = "part%d.json" % k
        s, o, e = run(keldo, whole, base + ["--partial", "-j", str(rng.randint(1, 8)),
                                             "--range=%d:%d" % (offsets[k], offsets[k + 1]),
                                             "-t", table])
        if s != 0:
            faults.append("partial failed: " + e.decode(errors="replace"))
            break
        with open(os.path.join(whole, name), "wb") as f:
            f.write(o)
        names.append(name)
    rng.shuffle(names)
    s, merged, e = run(keldo, whole, ["--merge", "--json", "-q"] + names)
    _, single, _ = run(keldo, whole, base + ["--json", "-t", table])
    if s != 0 or json.loads(merged)["tables"] != json.loads(single)["tables"]:
        faults.append("merged partials differ from one run: %s" % e.decode(errors="replace"))
    return faults


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--keldo", required=True)
    parser.add_argument("--cases", type=int, default=40)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--keep")
    args = parser.parse_args()
    keldo = os.path.abspath(args.keldo)
    passed = failed = 0
    root = args.keep or tempfile.mkdtemp(prefix="keldo-layers-")
    try:
        for number in range(args.cases):
            rng = random.Random(args.seed * 100003 + number)
            workdir = os.path.join(root, "case%d" % number)
            shutil.rmtree(workdir, ignore_errors=True)
            faults = check_case(keldo, rng, workdir, number)
            if faults:
                failed += 1
                print("case %d (seed %d):" % (number, args.seed))
                for fault in faults[:10]:
                    print("  " + fault)
            else:
                passed += 1
                if not args.keep:
                    shutil.rmtree(workdir, ignore_errors=True)
    finally:
        if not args.keep:
            shutil.rmtree(root, ignore_errors=True)
    print("%d passed, %d failed" % (passed, failed))
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
