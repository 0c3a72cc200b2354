#!/usr/bin/env python3
"""Random check of the csv, tsv and json reports of the keldo binary.

    formats_check.py --keldo PATH [--cases N] [--seed S] [--keep DIR]

Each case is a random parameter file and data file (fields of one to eighteen columns, some
beyond column 256 of records up to about a thousand characters long, negative codes and codes
wider than 16 bits, fields reading -1, blank fields of any width, unreadable fields, short and
empty records, carriage returns, a last line without a line feed or a Ctrl-Z, declared missing
values and labels on wide codes, labels with commas, quotes and tabs, weights, an if line now
and then) and one run of one to three tables with -i conditions now and then, weighted or not.
The run is made with --json, --csv, --tsv and --pretty, and each table alone in the classic
report. These formats read the data by the rules of tables of every code: a record is a whole
line, a field holding nothing or only spaces is blank (missing), any other field is its
decimal reading in 64 bits; the classic report keeps the classic reading (records of at most
256 characters, 16-bit codes, -1 blank). A field wider than 18 columns used by a table, an -i
condition or the if line is an error in these formats (and not in the classic report). It
checks that

  - the JSON document parses, and the CSV and TSV have as many fields on every line as their
    header, and all three hold the same numbers and labels;
  - every count (case and weighted) and the missing, filtered and counted cases of every table
    are those of an independent count in this script of the same files, and
    records = counted + missing + filtered;
  - the pretty report says the same records, counted, missing and filtered of each table, and
    lists the codes of each one-way table;
  - the classic report prints, inside its ranges (0-99 one-way, 0-19 two-way), the counts of
    the classic reading of the same files, made here with keldo_model.py's records and fields;
  - the statistics of every two-way table are those computed here from the counts: Pearson's
    and the likelihood-ratio chi-square with their p-values (scipy.stats.chi2 when scipy can
    be imported, else the regularized upper gamma function computed below from math.lgamma),
    Cramer's V, the smallest expected count and the cells expected below 5; null without a
    degree of freedom.

The last line is "N passed, N failed"; the exit status is 0 when none failed.
"""

import argparse
import csv
import io
import json
import math
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import keldo_model  # noqa: E402  (its classic records and fields, for the classic report)

try:
    from scipy.stats import chi2 as scipy_chi2  # type: ignore
except ImportError:  # pragma: no cover - depends on the machine
    scipy_chi2 = None

NAMES = ["age", "sex", "region", "income", "q1", "grp", "x", "y2", "hh"]
LABEL_TEXTS = ["Male", "female, adult", 'say "no"', "a\tb", "16-24", "very long label " * 4,
               "Don't know", "x", "back\\slash", "caf\xc3\xa9", "lat\xe9n", "  padded  "]
OPS = ["=", "<>", "<", ">", "<=", ">="]
WEIGHTS = ["0.8", "1", "1.25", "2.5", "0.3", "12", "0", "1.6", "10", "10.5", "-2"]


def decimal64(text):
    """The decimal reading of a field's text in the tables of every code: white space, one
    sign, digits, no digits giving 0; no wrap-around (texts here have at most 18 digits)."""
    i = 0
    while i < len(text) and text[i] in " \t\n\v\f\r":
        i += 1
    negative = False
    if i < len(text) and text[i] in "+-":
        negative = text[i] == "-"
        i += 1
    v = 0
    while i < len(text) and "0" <= text[i] <= "9":
        v = v * 10 + int(text[i])
        i += 1
    return -v if negative else v


def decimal16(text):
    """The classic reading of a number: decimal64's, taken modulo 65536 into -32768..32767."""
    return keldo_model.to_int16(decimal64(text))


def line_records(data):
    """The records of the tables of every code: whole lines up to a Ctrl-Z, carriage returns
    dropped, a last line without a line feed a record too."""
    z = data.find(b"\x1a")
    text = (data if z < 0 else data[:z]).replace(b"\r", b"")
    lines = text.split(b"\n")
    if lines[-1] == b"":
        lines.pop()
    return [l.decode("latin-1") for l in lines]


def field_code(rec, first, last):
    """A field's code in the tables of every code, None when blank (empty or only spaces)."""
    text = rec[first:last + 1]
    return None if text.strip(" ") == "" else decimal64(text)


def classic_code(rec, first, last):
    """A field's classic code (rec a classic record, in bytes), None when it reads -1."""
    code = keldo_model.field_code(rec, first, last)
    return None if code == -1 else code


def holds(code, op, value):
    return {"=": code == value, "<>": code != value, "<": code < value, ">": code > value,
            "<=": code <= value, ">=": code >= value}[op]


WIDE_PAIRS = [(96958, 31422), (65535, -1), (65536, 0), (32768, -32768), (70000, 4464),
              (-32769, 32767), (131073, 1), (-65537, -1), (100000, -31072)]


def value_pool(rng, width):
    """The codes a field of this width holds in a case: random ones, and for wider fields
    codes beyond 16 bits beside the codes they would wrap onto, and -1."""
    if width == 1:
        return [str(d) for d in range(10)]
    pool = [rng.randint(-(10 ** (width - 1) - 1), 10 ** min(width, 18) - 1)
            for _ in range(rng.choice([2, 3, 5, 12]))]
    if width >= 5 and rng.random() < 0.7:
        for wide, wrapped in rng.sample(WIDE_PAIRS, rng.randint(1, 3)):
            if len(str(wide)) <= width:
                pool += [wide, wrapped] if rng.random() < 0.7 else [wide]
    if width >= 18 and rng.random() < 0.5:
        pool += [123456789012345678, -12345678901234567, 10 ** 18 - 1]
    if rng.random() < 0.3:
        pool.append(-1)
    return [str(v) for v in pool]


def gen_case(rng):
    nvars = rng.randint(2, 5)
    names = rng.sample(NAMES, nvars)
    col = 0
    variables = []
    long_records = rng.random() < 0.25
    for name in names:
        width = rng.choice([1, 1, 2, 2, 3, 4, 5, 6] + ([5, 8, 10, 12, 18] if rng.random() < 0.4
                                                       else []))
        if long_records and rng.random() < 0.4:
            col = max(col, rng.randint(200, 900))       # beyond the 256th column now and then
        variables.append((name, col, col + width - 1))
        col += width + rng.choice([0, 0, 1])
    wide = None
    if rng.random() < 0.15:
        # a field wider than 18 columns: an error in the tables of every code when a table, a
        # condition or the if line uses it, read like any other when none does
        width = rng.randint(19, 26)
        wide = ("wide", col, col + width - 1)
        variables.append(wide)
        col += width
    reclen = col
    if long_records and rng.random() < 0.5:
        reclen += rng.randint(0, 300)                   # a tail of filler
    weighting = rng.random() < 0.5
    wvar = None
    if weighting:
        wvar = ("wt", reclen, reclen)
        variables.append(wvar)
        reclen += 1
    values = {name: value_pool(rng, last - first + 1) for name, first, last in variables}
    filler = " " if rng.random() < 0.5 else " 0123456789"
    lines = []
    for _ in range(rng.randint(0, 120)):
        rec = [rng.choice(filler) for _ in range(reclen)]
        for name, first, last in variables:
            width = last - first + 1
            r = rng.random()
            if r < 0.08:
                text = " " * width
            elif r < 0.11:
                text = rng.choice(["-", "a", "+", "x1", "- 1", "-1", "+-2"])[:width]
            else:
                text = rng.choice(values[name])[-width:]
            text = text.rjust(width) if rng.random() < 0.85 else text.ljust(width)
            rec[first:last + 1] = list(text)
        line = "".join(rec).rstrip() if rng.random() < 0.3 else "".join(rec)
        r = rng.random()
        if r < 0.08:
            line = line[:rng.randint(0, len(line))]     # fields past the record's end
        elif r < 0.1:
            line = ""
        if line and rng.random() < 0.04:
            at = rng.randint(1, len(line))
            line = line[:at] + "\r" + line[at:]         # a carriage return, not a column
        lines.append(line)
    parm = ["random case", "file data.dat", "format"]
    for name, first, last in variables:
        parm.append("%s %d %d" % (name, first + 1, last + 1))
    labels = {}
    parm.append("labels")
    for name, first, last in variables[:nvars]:
        if rng.random() < 0.6:
            for v in rng.sample(values[name], min(3, len(values[name]))):
                text = rng.choice(LABEL_TEXTS)
                parm.append("%s %s %s" % (name, v, text))
                labels[(name, decimal64(v))] = text.strip(" \t")
    weights = {}
    if weighting:
        parm.append("weights")
        for code in range(10):
            if rng.random() < 0.8:
                w = rng.choice(WEIGHTS)
                parm.append("wt %d %s" % (code, w))
                weights[code] = float(w)
    missing = []
    parm.append("missing")
    for name, first, last in variables[:nvars]:
        if rng.random() < 0.4:
            code = decimal64(rng.choice(values[name]))
            parm.append("%s %d" % (name, code))
            missing.append((name, code))
    used = names + ["wide"] * (wide is not None and rng.random() < 0.6)
    if_line = None
    if rng.random() < 0.4:
        name = rng.choice(used)
        if_line = (name, rng.choice(OPS), decimal64(rng.choice(values[name])))
        parm.append("if %s %s %d" % if_line)
    tables = []
    for _ in range(rng.randint(1, 3)):
        if rng.random() < 0.4:
            tables.append((rng.choice(used),))
        else:
            tables.append(tuple(rng.sample(used, 2)) if rng.random() < 0.9
                          else (rng.choice(used),) * 2)
    conditions = []
    for _ in range(rng.choice([0, 0, 1, 2])):
        name = rng.choice(used)
        conditions.append((name, rng.choice(OPS), decimal64(rng.choice(values[name]))))
    return {
        "variables": variables, "lines": lines, "parm": parm, "labels": labels,
        "weights": weights, "weighted": weighting and rng.random() < 0.7, "missing": missing,
        "if_line": if_line, "tables": tables, "conditions": conditions, "wvar": wvar,
    }


def too_wide(case):
    """The variables wider than 18 columns that a table, a condition or the if line uses."""
    width = {name: last - first + 1 for name, first, last in case["variables"]}
    used = {name for t in case["tables"] for name in t}
    used |= {name for name, _, _ in case["conditions"]}
    if case["if_line"]:
        used.add(case["if_line"][0])
    return sorted(name for name in used if width[name] > 18)


def data_bytes(rng, lines):
    """The data file: the lines, now and then with CR LF ends, no last line feed or a
    Ctrl-Z."""
    crlf = rng.random() < 0.15
    text = b"".join(l.encode("latin-1") + (b"\r\n" if crlf and rng.random() < 0.7 else b"\n")
                    for l in lines)
    if text and rng.random() < 0.15:
        text = text[:-1]
    if rng.random() < 0.2:
        at = rng.randint(0, len(text))
        text = text[:at] + b"\x1a" + text[at:]
    return text


def case_weight(case, code):
    w = case["weights"].get(code, 0.0) if 0 <= code <= 9 else 0.0
    return w if 0.0 < w <= 10.0 else 1.0


def expected_tables(case, data, rules="every code"):
    """The tables counted here, independently of the program, from the data file's bytes: by
    the rules of the tables of every code, or by the classic ones (rules="classic")."""
    var = {name: (first, last) for name, first, last in case["variables"]}
    if rules == "classic":
        records = list(keldo_model.records(data))
        code_of, value_of = classic_code, keldo_model.to_int16
    else:
        records = line_records(data)
        code_of, value_of = field_code, (lambda v: v)
    missing = {(name, value_of(code)) for name, code in case["missing"]}
    conditions = [(name, op, value_of(value)) for name, op, value in case["conditions"]]
    if_line = case["if_line"] and case["if_line"][:2] + (value_of(case["if_line"][2]),)
    out = []
    for table in case["tables"]:
        t = {"counted": 0, "missing": 0, "filtered": 0, "cells": {}, "records": len(records)}
        for rec in records:
            codes = []
            for name in table:
                c = code_of(rec, *var[name])
                codes.append(None if (name, c) in missing else c)
            if None in codes:
                t["missing"] += 1
                continue
            ok = True
            for name, op, value in conditions:
                c = code_of(rec, *var[name])
                if c is None or (name, c) in missing or not holds(c, op, value):
                    ok = False
            if ok and if_line:
                name, op, value = if_line
                c = code_of(rec, *var[name])
                if c is None and len(table) == 2:
                    ok = False             # a blank field leaves the case out of a two-way table
                elif not holds(-1 if c is None else c, op, value):
                    ok = False
            if not ok:
                t["filtered"] += 1
                continue
            t["counted"] += 1
            slot = 0
            if case["weighted"]:
                w = code_of(rec, *var["wt"])
                slot = w if w is not None and 0 <= w <= 9 else 10
            key = tuple(codes) if len(table) == 2 else (codes[0],)
            t["cells"].setdefault(key, [0] * 11)[slot] += 1
        out.append(t)
    return out


def weighted_sum(case, slots):
    total = 0.0
    for s, n in enumerate(slots):
        total += n * (case_weight(case, s) if case["weighted"] and s < 10 else 1.0)
    return total


def chi2_sf(x, df):
    if scipy_chi2 is not None:
        return float(scipy_chi2.sf(x, df))
    return upper_gamma_regularized(df / 2.0, x / 2.0)


def upper_gamma_regularized(a, x):
    """Q(a, x) by the series of P for x < a + 1, else by Lentz's continued fraction."""
    if x <= 0:
        return 1.0
    log_front = a * math.log(x) - x - math.lgamma(a)
    if x < a + 1:
        term = total = 1.0 / a
        n = a
        while abs(term) > abs(total) * 1e-17:
            n += 1
            term *= x / n
            total += term
        return max(0.0, 1.0 - total * math.exp(log_front))
    tiny = 1e-300
    b = x + 1 - a
    c = 1 / tiny
    d = 1 / b
    h = d
    for i in range(1, 100000):
        an = -i * (i - a)
        b += 2
        d = an * d + b
        d = tiny if abs(d) < tiny else d
        c = b + an / c
        c = tiny if abs(c) < tiny else c
        d = 1 / d
        delta = d * c
        h *= delta
        if abs(delta - 1) < 1e-16:
            break
    return math.exp(log_front) * h


def statistics(case, cells):
    rows, columns = {}, {}
    for (r, c), v in cells.items():
        rows[r] = rows.get(r, 0.0) + v
        columns[c] = columns.get(c, 0.0) + v
    n = sum(cells.values())
    out = {}
    expected = [rows[r] * columns[c] / n for r in rows for c in columns]
    out["min_expected"] = min(expected) if cells else None
    out["expected_below_5"] = sum(1 for e in expected if e < 5) if cells else 0
    # Weighted counts added in another order can put an expected count of about 5 on either
    # side of it: such cells may be counted or not.
    out["expected_near_5"] = sum(1 for e in expected if abs(e - 5) <= 1e-9 * 5) if cells else 0
    if len(rows) < 2 or len(columns) < 2:
        out.update(chi_square=None, likelihood_ratio=None, cramers_v=None)
        return out
    pearson = sum((cells.get((r, c), 0.0) - rows[r] * columns[c] / n) ** 2 /
                  (rows[r] * columns[c] / n) for r in rows for c in columns)
    g = 2 * sum(o * math.log(o / (rows[r] * columns[c] / n)) for (r, c), o in cells.items())
    df = (len(rows) - 1) * (len(columns) - 1)
    out["chi_square"] = {"value": pearson, "df": df, "p": chi2_sf(pearson, df)}
    out["likelihood_ratio"] = {"value": g, "df": df, "p": chi2_sf(g, df)}
    out["cramers_v"] = math.sqrt(pearson / (n * (min(len(rows), len(columns)) - 1)))
    return out


def close(a, b, rel=1e-9, absolute=1e-12):
    return a is not None and b is not None and abs(a - b) <= max(rel * max(abs(a), abs(b)),
                                                                absolute)


def run(keldo, workdir, args):
    p = subprocess.run([keldo] + args, cwd=workdir, capture_output=True, timeout=30)
    return p.returncode, p.stdout, p.stderr


def read_tsv(text):
    def unescape(field):
        out, i = [], 0
        while i < len(field):
            if field[i] == "\\" and i + 1 < len(field):
                out.append({"t": "\t", "n": "\n", "r": "\r", "\\": "\\"}[field[i + 1]])
                i += 2
            else:
                out.append(field[i])
                i += 1
        return "".join(out)
    return [[unescape(f) for f in line.split("\t")] for line in text.split("\n")[:-1]]


def json_text(b):
    """A byte string as the JSON report reads it: UTF-8, other bytes as Latin-1."""
    out = []
    i = 0
    while i < len(b):
        for n in (4, 3, 2, 1):
            try:
                out.append(b[i:i + n].decode("utf-8"))
                i += n
                break
            except UnicodeDecodeError:
                continue
        else:
            out.append(chr(b[i]))
            i += 1
    return "".join(out)


def classic_counts(text, two_way):
    """The counts a classic report prints: {code: text} one-way, [[cell texts]] two-way."""
    lines = text.split("\n")
    if not two_way:
        out = {}
        start = next(i for i, l in enumerate(lines) if l.startswith("-----"))
        for l in lines[start + 1:]:
            if l.lstrip("\t").startswith("-----"):
                break
            prefix, count, _ = l.rsplit("\t\t", 2)
            out[int(prefix.split()[-1])] = count.strip()
        return out
    rows = []
    for i, l in enumerate(lines):
        if l.startswith("-----") and i + 1 < len(lines) and "|" in lines[i + 1] and \
                not lines[i + 1].startswith("\t"):
            parts = lines[i + 1].split("|")
            rows.append([p.strip() for p in parts[1:-1]])
    return rows


def check_pretty(text, case, doc):
    """The pretty report against the JSON document: each table's records line, and the codes
    of each one-way table in order."""
    problems = []
    # Counts have thousands separators.
    tallies = [tuple(n.replace(",", "") for n in t) for t in re.findall(
        r"^Records ([\d,]+): counted ([\d,]+), missing ([\d,]+), filtered ([\d,]+)$", text, re.M)]
    want = [tuple(str(x) for x in (doc["records"], t["counted"], t["missing"], t["filtered"]))
            for t in doc["tables"]]
    if tallies != want:
        problems.append("pretty: records lines %r, want %r" % (tallies, want))
        return problems
    blocks = re.split(r"^Records .*$", text, flags=re.M)
    for k, (table, t) in enumerate(zip(case["tables"], doc["tables"])):
        if len(table) != 1:
            continue
        lines = blocks[k].split("\n")
        rules = [i for i, l in enumerate(lines) if l and set(l) == {"-"}]
        # A long label wraps onto lines of its own, which leave the code column blank.
        codes = [l.split()[0] for l in lines[rules[0] + 1:rules[1]] if l and l[0] != " "] \
            if len(rules) >= 2 else None
        if codes != [str(c["code"]) for c in t["codes"]]:
            problems.append("pretty: table %d lists codes %r, want %r"
                            % (k + 1, codes, [c["code"] for c in t["codes"]]))
    return problems


def check_classic(keldo, case, workdir, base):
    """Each table alone in the classic report against the classic reading of the same files:
    its counts inside codes 0-99 one-way and 0-19 two-way."""
    problems = []
    want = expected_tables(case, case["data"], "classic")
    for table, w in zip(case["tables"], want):
        where = "classic report of %s" % ",".join(table)
        status, out, err = run(keldo, workdir, base + ["--output-format=classic"] + list(table))
        if status != 0:
            problems.append("%s: status %d: %r" % (where, status, err))
            continue
        values = {key: weighted_sum(case, slots) if case["weighted"] else sum(slots)
                  for key, slots in w["cells"].items()}
        if len(table) == 1:
            shown = classic_counts(out.decode("latin-1"), False)
            labelled = any(n == table[0] and 0 <= keldo_model.to_int16(code) <= 9
                           for n, code in case["labels"])
            fmt = "%-3.0f" if labelled else "%-3.1f"
            inside = {code: (fmt % v).strip() for (code,), v in values.items() if 0 <= code <= 99}
            if shown != inside:
                problems.append("%s: shows %r, want %r" % (where, shown, inside))
            continue
        inside = {key: v for key, v in values.items()
                  if 0 <= key[0] <= 19 and 0 <= key[1] <= 19}
        row_totals, column_totals = {}, {}
        for (r, c), v in inside.items():
            row_totals[r] = row_totals.get(r, 0) + int(v)
            column_totals[c] = column_totals.get(c, 0) + int(v)
        shown_rows = [r for r in sorted(row_totals) if row_totals[r] != 0]
        shown_columns = [c for c in sorted(column_totals) if column_totals[c] != 0]
        want_rows = [[("%4.0f" % inside.get((r, c), 0.0)).strip() for c in shown_columns]
                     for r in shown_rows]
        got_rows = classic_counts(out.decode("latin-1"), True)
        if got_rows != want_rows:
            problems.append("%s: cells %r, want %r" % (where, got_rows, want_rows))
    return problems


def check_case(keldo, case, workdir):
    with open(os.path.join(workdir, "tabparm.dat"), "wb") as f:
        f.write(("\n".join(case["parm"]) + "\n").encode("latin-1"))
    with open(os.path.join(workdir, "data.dat"), "wb") as f:
        f.write(case["data"])
    base = ["-w" if case["weighted"] else "-u", "-q"]
    for name, op, value in case["conditions"]:
        base += ["-i", "%s %s %d" % (name, op, value)]
    problems = check_classic(keldo, case, workdir, base)
    targs = []
    for t in case["tables"]:
        targs += ["-t", ",".join(t)]
    wide = too_wide(case)
    outs = {}
    for fmt in ("json", "csv", "tsv", "pretty"):
        status, out, err = run(keldo, workdir, base + ["--" + fmt] + targs)
        if wide:
            text = err.decode("latin-1")
            if status != 1 or out or not text.startswith("keldo: ") or text.count("\n") != 1 \
                    or not any(name in text for name in wide):
                problems.append("--%s: status %d, %r %r, want status 1 and one line naming %s"
                                % (fmt, status, out[:200], err, " or ".join(wide)))
            continue
        if status != 0:
            return problems + ["--%s: status %d: %r" % (fmt, status, err)]
        outs[fmt] = out
    if wide:
        return problems
    try:
        doc = json.loads(outs["json"].decode("utf-8"))
    except (ValueError, UnicodeDecodeError) as e:
        return ["JSON does not parse: %s" % e]
    want = expected_tables(case, case["data"])
    if doc["weighted"] != case["weighted"] or doc["records"] != len(line_records(case["data"])):
        problems.append("run header: %r" % {k: doc[k] for k in ("weighted", "records")})
    # What was asked: the if line's test and the -i conditions, as written.
    want_if = "%s %s %d" % case["if_line"] if case["if_line"] else None
    want_conditions = ["%s %s %d" % c for c in case["conditions"]]
    if doc.get("if_line") != want_if or doc.get("conditions") != want_conditions:
        problems.append("what was asked: %r, want %r" % (
            (doc.get("if_line"), doc.get("conditions")), (want_if, want_conditions)))
    rows_csv = list(csv.reader(io.StringIO(outs["csv"].decode("latin-1"), newline="")))
    rows_tsv = read_tsv(outs["tsv"].decode("latin-1"))
    for name, rows in (("csv", rows_csv), ("tsv", rows_tsv)):
        if any(len(r) != len(rows[0]) for r in rows):
            problems.append("%s: a line has a field count other than the header's" % name)
        if rows[1:] != rows_csv[1:]:
            problems.append("csv and tsv differ")
    delimited = rows_csv[1:]
    problems += check_pretty(outs["pretty"].decode("latin-1"), case, doc)
    for k, (table, t, w) in enumerate(zip(case["tables"], doc["tables"], want)):
        where = "table %d %s" % (k + 1, ",".join(table))
        for key in ("counted", "missing", "filtered"):
            if t[key] != w[key]:
                problems.append("%s: %s %d, want %d" % (where, key, t[key], w[key]))
        if t["counted"] + t["missing"] + t["filtered"] != doc["records"]:
            problems.append("%s: records != counted + missing + filtered" % where)
        total = sum(weighted_sum(case, s) for s in w["cells"].values())
        if case["weighted"] and not close(t["weighted_total"], total):
            problems.append("%s: weighted_total %r, want %r" % (where, t["weighted_total"], total))
        lines = [r for r in delimited if r[0] == str(k + 1)]
        label = lambda name, code: case["labels"].get((name, code))
        if len(table) == 1:
            got = {c["code"]: c for c in t["codes"]}
            if sorted(got) != sorted(c for (c,) in w["cells"]) or \
                    [c["code"] for c in t["codes"]] != sorted(got):
                problems.append("%s: codes %r, want %r" % (where, list(got), sorted(w["cells"])))
                continue
            for (code,), slots in w["cells"].items():
                c = got[code]
                want_label = label(table[0], code)
                if c["count"] != sum(slots) or (case["weighted"] and not close(
                        c["weighted"], weighted_sum(case, slots))) or \
                        c["label"] != (json_text(want_label.encode("latin-1"))
                                       if want_label is not None else None):
                    problems.append("%s: code %d: %r, want %r %r" % (where, code, c, slots,
                                                                    want_label))
            for c, line in zip(t["codes"], lines):
                fields = [str(k + 1), table[0], str(c["code"]), None, "", "", "", str(c["count"]),
                          repr(float(c["weighted"])) if case["weighted"] else "",
                          float(c["percent"]), "", "", float(c["cumulative_percent"])]
                got_line = line[:3] + [None] + line[4:9] + [float(line[9])] + line[10:12] + \
                    [float(line[12])]
                if case["weighted"]:
                    got_line[8] = repr(float(line[8]))
                if got_line != fields:
                    problems.append("%s: csv line %r against JSON %r" % (where, line, c))
            if len(lines) != len(t["codes"]):
                problems.append("%s: %d csv lines for %d codes" % (where, len(lines), len(t["codes"])))
            continue
        cells = {(c["row"], c["column"]): c for c in t["cells"]}
        if sorted(cells) != sorted(w["cells"]) or [(c["row"], c["column"]) for c in t["cells"]] \
                != sorted(cells):
            problems.append("%s: cells %r, want %r" % (where, sorted(cells), sorted(w["cells"])))
            continue
        values = {}
        for key, slots in w["cells"].items():
            c = cells[key]
            values[key] = weighted_sum(case, slots)
            if c["count"] != sum(slots) or (case["weighted"] and not close(c["weighted"],
                                                                           values[key])):
                problems.append("%s: cell %r: %r, want %r" % (where, key, c, slots))
        for margin, index in (("rows", 0), ("columns", 1)):
            codes = sorted({key[index] for key in w["cells"]})
            if [m["code"] for m in t[margin]] != codes:
                problems.append("%s: %s %r" % (where, margin, t[margin]))
                continue
            for m in t[margin]:
                want_label = label(table[index], m["code"])
                if m["label"] != (json_text(want_label.encode("latin-1"))
                                  if want_label is not None else None):
                    problems.append("%s: %s label %r, want %r" % (where, margin, m, want_label))
                if m["count"] != sum(sum(s) for key, s in w["cells"].items()
                                     if key[index] == m["code"]):
                    problems.append("%s: %s count %r" % (where, margin, m))
        if len(lines) != len(t["cells"]):
            problems.append("%s: %d csv lines for %d cells" % (where, len(lines), len(t["cells"])))
        for c, line in zip(t["cells"], lines):
            if [int(line[2]), int(line[5]), int(line[7])] != [c["row"], c["column"], c["count"]] \
                    or [float(x) for x in line[9:12]] != [c["percent"], c["row_percent"],
                                                          c["column_percent"]] or line[12] != "":
                problems.append("%s: csv line %r against JSON %r" % (where, line, c))
        st = statistics(case, values)
        got_st = t["statistics"]
        for key in ("chi_square", "likelihood_ratio"):
            if (st[key] is None) != (got_st[key] is None) or st[key] is not None and (
                    st[key]["df"] != got_st[key]["df"] or
                    not close(st[key]["value"], got_st[key]["value"], 1e-9, 1e-9) or
                    not close(st[key]["p"], got_st[key]["p"], 1e-7, 1e-12)):
                problems.append("%s: %s %r, want %r" % (where, key, got_st[key], st[key]))
        if (st["cramers_v"] is None) != (got_st["cramers_v"] is None) or \
                st["cramers_v"] is not None and not close(st["cramers_v"], got_st["cramers_v"],
                                                          1e-9, 1e-9):
            problems.append("%s: cramers_v %r, want %r" % (where, got_st["cramers_v"],
                                                           st["cramers_v"]))
        below = got_st["expected_below_5"]
        near_5 = st.pop("expected_near_5")
        if not st["expected_below_5"] - near_5 <= below <= st["expected_below_5"] + near_5 or (
                st["min_expected"] is None) != (got_st["min_expected"] is None) or \
                st["min_expected"] is not None and not close(st["min_expected"],
                                                             got_st["min_expected"]):
            problems.append("%s: expected %r, want %r" % (where, got_st, st))
        if got_st["from_weighted_counts"] != case["weighted"]:
            problems.append("%s: from_weighted_counts" % where)
    return problems


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--keldo", required=True)
    parser.add_argument("--cases", type=int, default=300)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--keep")
    args = parser.parse_args()
    keldo = os.path.abspath(args.keldo)
    passed = failed = 0
    print("statistics checked against %s" % ("scipy.stats.chi2" if scipy_chi2 is not None
                                              else "the regularized gamma function here"))
    for k in range(args.cases):
        rng = random.Random("%d-%d" % (args.seed, k))
        case = gen_case(rng)
        case["data"] = data_bytes(rng, case["lines"])
        workdir = tempfile.mkdtemp(prefix="keldo-formats-")
        try:
            problems = check_case(keldo, case, workdir)
        except Exception as e:  # a crash of the check is a failure of the case
            problems = ["check failed: %r" % e]
        if problems:
            failed += 1
            print("case %d of seed %d:" % (k, args.seed))
            for p in problems[:10]:
                print("  " + p)
            if args.keep:
                kept = os.path.join(args.keep, "case-%05d" % k)
                shutil.copytree(workdir, kept, dirs_exist_ok=True)
        else:
            passed += 1
        shutil.rmtree(workdir, ignore_errors=True)
    print("%d passed, %d failed" % (passed, failed))
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
