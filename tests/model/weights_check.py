#!/usr/bin/env python3
"""Checks the sums of a weight field on a large file against exact sums worked out here.

A random file of fixed-column records with weights in every form a weight field takes (implied
decimal places, a decimal point of its own with up to six places, signs, zeros, leading and
trailing blanks, blank and non-numeric fields) is tabulated by keldo --json with
--weight-field, on one thread, on every processor and through a pipe. The three documents must
be the same bytes, and every weighted count, cell and total in them must equal, digit for digit,
the sum of Python's decimal.Decimal values of the weights, with as many places as the most
places of any weight read. Some weights end their line (the field then ends before the line's
carriage return and line feed). The classic reports of the three runs must be the same bytes
too.

    weights_check.py --keldo PATH [--mb MIB] [--seed N]
"""
import argparse
import collections
import decimal
import json
import os
import random
import re
import subprocess
import sys
import tempfile

NUMBER = re.compile(r"^ *([+-]?)([0-9]*)(\.?)([0-9]*) *$")
WIDTH = 12  # the weight field's columns


def weight_text(rng):
    """A weight field's 12 characters."""
    roll = rng.random()
    if roll < 0.01:
        return " " * WIDTH
    if roll < 0.015:
        return rng.choice(["  12x       ", "1 2         ", "    -       ", "   1.2.3    ", "  .  "]).ljust(WIDTH)
    if roll < 0.5:  # implied decimals only: zero-padded digits
        return "%012d" % rng.randrange(0, 10 ** 9)
    if roll < 0.8:  # right-aligned, maybe negative
        value = rng.randrange(0, 10 ** 8) * rng.choice([1, 1, 1, -1])
        return ("%d" % value).rjust(WIDTH)
    places = rng.randrange(0, 7)
    digits = "%d" % rng.randrange(0, 10 ** 6)
    if places:
        digits = digits.rjust(places + 1, "0")
        digits = digits[:-places] + "." + digits[-places:]
    sign = rng.choice(["", "", "-", "+"])
    text = sign + digits
    return text.rjust(WIDTH) if rng.random() < 0.7 else text.ljust(WIDTH)


def read_weight(text, decimals):
    """(value, places) of a field, or None when it is blank or not a number."""
    m = NUMBER.match(text)
    if not m or not (m.group(2) or m.group(4)):
        return None
    sign, whole, point, fraction = m.groups()
    places = len(fraction) + decimals
    value = decimal.Decimal(sign + (whole or "0") + "." + (fraction or "0")).scaleb(-decimals)
    return value, places


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--keldo", required=True)
    parser.add_argument("--mb", type=int, default=40)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--decimals", type=int, default=2)
    args = parser.parse_args()
    keldo = os.path.abspath(args.keldo)
    decimal.getcontext().prec = 80
    rng = random.Random(args.seed)
    decimals = args.decimals
    with tempfile.TemporaryDirectory(prefix="keldo-weights-") as work:
        with open(os.path.join(work, "tabparm.dat"), "w") as f:
            f.write("file data.dat\nformat\ngrp 1 1\nsex 2 2\nwt 3 14\n")
        sums = collections.defaultdict(decimal.Decimal)  # (grp, sex) -> sum
        cases = collections.Counter()
        invalid = 0
        places = decimals
        lines = []
        size = 0
        while size < args.mb << 20:
            grp = rng.choice("123456789")
            sex = rng.choice("12")
            text = weight_text(rng)
            if rng.random() < 0.1:
                # the weight at the end of its line: the field ends with the line's text, before
                # its carriage return and line feed
                line = grp + sex + text.rstrip(" ") + rng.choice(["\n", "\r\n"])
            else:
                line = grp + sex + text + "%06d\n" % rng.randrange(10 ** 6)
            lines.append(line)
            size += len(line)
            weight = read_weight(text, decimals)
            if weight is None:
                invalid += 1
                continue
            sums[(int(grp), int(sex))] += weight[0]
            cases[(int(grp), int(sex))] += 1
            places = max(places, weight[1])
        data = os.path.join(work, "data.dat")
        with open(data, "w") as f:
            f.writelines(lines)
        del lines

        base = [keldo, "-q", "--weight-field=wt", "--weight-decimals=%d" % decimals]
        outputs = {}
        for name, extra, stdin in (("one thread", ["-j", "1"], None),
                                   ("every processor", [], None),
                                   ("a pipe", ["-d", "-"], data)):
            for fmt in ("--json", "--output-format=classic"):
                with open(stdin or os.devnull, "rb") as source:
                    run = subprocess.run(base + extra + [fmt, "-t", "grp", "-t", "grp,sex"],
                                         cwd=work, stdin=source, capture_output=True)
                if run.returncode != 0:
                    print("%s %s: status %d: %r" % (name, fmt, run.returncode, run.stderr[:300]))
                    return 1
                outputs[(name, fmt)] = run.stdout
        failures = []
        # The pipe's document names its data "-"; all else must be the same bytes.
        outputs[("a pipe", "--json")] = outputs[("a pipe", "--json")].replace(
            b'"data_file": "-"', b'"data_file": "data.dat"', 1)
        for fmt in ("--json", "--output-format=classic"):
            for name in ("every processor", "a pipe"):
                if outputs[(name, fmt)] != outputs[("one thread", fmt)]:
                    failures.append("%s %s differs from one thread" % (name, fmt))

        exact = lambda value: str(value.quantize(decimal.Decimal(1).scaleb(-places)))
        doc = json.loads(outputs[("one thread", "--json")])
        if doc["weight_places"] != places:
            failures.append("weight_places %r, want %d" % (doc["weight_places"], places))
        text = outputs[("one thread", "--json")].decode()
        one, two = doc["tables"]
        by_grp = collections.defaultdict(decimal.Decimal)
        for (g, s), value in sums.items():
            by_grp[g] += value
        total = sum(sums.values(), decimal.Decimal(0))
        for table in (one, two):
            if table["invalid_weight"] != invalid:
                failures.append("invalid_weight %d, want %d" % (table["invalid_weight"], invalid))
            # The JSON numbers as written, not as parsed into doubles.
        written = re.findall(r'"weighted(?:_total)?": (-?[0-9.]+)', text)
        want = [exact(total)] + [exact(by_grp[g]) for g in sorted(by_grp)]
        want += [exact(total)] + [exact(by_grp[g]) for g in sorted(by_grp)]
        by_sex = collections.defaultdict(decimal.Decimal)
        for (g, s), value in sums.items():
            by_sex[s] += value
        want += [exact(by_sex[s]) for s in sorted(by_sex)]
        want += [exact(sums[k]) for k in sorted(sums)]
        if written != want:
            for k, (got, w) in enumerate(zip(written, want)):
                if got != w:
                    failures.append("weighted number %d: %s, want %s" % (k, got, w))
                    break
            if len(written) != len(want):
                failures.append("%d weighted numbers, want %d" % (len(written), len(want)))
        for cell in two["cells"]:
            if cell["count"] != cases[(cell["row"], cell["column"])]:
                failures.append("cell %r: count %d" % ((cell["row"], cell["column"]), cell["count"]))
        for failure in failures:
            print(failure)
        print("%d records, %d invalid weights, %d places: %s" %
              (len(sums) and sum(cases.values()) + invalid, invalid, places,
               "exact on one thread, every processor and a pipe" if not failures else "FAILED"))
        return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
