#!/usr/bin/env python3
"""The xlsx report read back with openpyxl, against the JSON report of the same run.

    xlsx_check.py --keldo PATH

Random data of a few hundred cases, with labels of 300 characters holding quotes, tabs and
letters outside ASCII (and a byte that is not UTF-8, which both reports read as Latin-1), is
tabulated one-way, two-way, weighted by the weights section, by a weight field with implied
decimals, and by a wide weight field whose exact sums have more digits than a double keeps, and
in layered tables (each layer's block and the table over all against the JSON's).
For every run it checks that each workbook has the About sheet (the command line, the
parameter file, the data file, the records, the version, and each table's sheet and counts)
and a sheet per table, and that every code, label, count, percentage, weighted count (exact
sums to the digit: text where the double would round them, the double beside), the
accounting and the statistics equal the JSON report's. It also checks the sheets' names (cut,
their forbidden characters replaced, unique), the frozen header and the bold totals, and that
a terminal is refused and a failed write is reported.

Exits 77 (skipped) when openpyxl cannot be imported (Debian's python3-openpyxl).
"""

import argparse
import json
import math
import os
import pty
import random
import shlex
import subprocess
import sys
import tempfile
import time
from decimal import Decimal

try:
    import openpyxl
except ImportError:
    print("skipped: openpyxl cannot be imported (Debian package python3-openpyxl)")
    sys.exit(77)

FAILURES = []


def fail(what):
    FAILURES.append(what)
    print("FAIL", what)


def close(a, b, tolerance=1e-12):
    if a is None or b is None:
        return a is None and b is None
    return math.isclose(a, b, rel_tol=tolerance, abs_tol=1e-300)


LONG_LABEL = ('"Quoted", \'single\'\tand a tab; Grüße, ÉTÉ, Ωμέγα, 東京 ' * 8)[:300]


def write_fixture(directory, seed):
    rng = random.Random(seed)
    lines = []
    for _ in range(400):
        a = rng.choice("1234567 ")
        b = "%2d" % rng.randint(0, 12) if rng.random() > 0.05 else "  "
        wcode = rng.choice("1234")
        w = "%4d" % rng.randint(0, 9999) if rng.random() > 0.03 else "    "
        big = "%18d" % rng.randint(10 ** 16, 10 ** 18 - 1)
        lines.append(a + b + wcode + w + big + "\n")
    with open(os.path.join(directory, "cases.dat"), "w", encoding="ascii") as out:
        out.writelines(lines)
    labels = ["a 1 %s" % LONG_LABEL, "a 2 two", "a 3 caf\xe9", "b 1 first", "b 2 %s" % LONG_LABEL,
              "b 12 twelve"]
    text = ("file cases.dat\nformat\na 1 1\nb 2 3\nwcode 4 4\nw 5 8\nbig 9 26\n"
            "labels\n" + "\n".join(labels) + "\n"
            "weights\nwcode 1 0.5\nwcode 2 1.25\nwcode 3 2\nwcode 4 0.1\n"
            "missing\nb 0\n")
    with open(os.path.join(directory, "study.par"), "wb") as out:
        # A label byte that is not UTF-8 (e with an acute accent in Latin-1).
        out.write(text.encode("utf-8").replace("caf\xe9".encode("utf-8"), b"caf\xe9"))
    # Labels of 300 characters come from a dictionary (whose reader makes a tab a blank).
    spss_label = '"' + LONG_LABEL.replace('"', '""') + '"'
    with open(os.path.join(directory, "study.sps"), "w", encoding="utf-8") as out:
        out.write('data list file = "cases.dat" fixed records = 1 /\n  a 1\n  b 2-3\n  w 5-8\n.\n'
                  "value labels\n  /a 1 " + spss_label + "\n    2 'it''s \"two\"'\n"
                  "  /b 2 " + spss_label + "\n.\n")
    # A table whose name has characters a sheet's name cannot hold, and is long.
    with open(os.path.join(directory, "names.par"), "w", encoding="ascii") as out:
        out.write("file cases.dat\nformat\nrow[1]:of/cases*and?more\\x 1 1\n"
                  "about 2 3\n")


def sheet_tables(workbook):
    """The About sheet's table list: (sheet, table, counted, missing, filtered, invalid)."""
    rows = list(workbook["About"].iter_rows(values_only=True))
    start = next(i for i, row in enumerate(rows) if row[0] == "Sheet")
    return [row[:6] for row in rows[start + 1:] if row[0] is not None]


def about_values(workbook):
    found = {}
    for row in workbook["About"].iter_rows(values_only=True):
        if row[0] == "Sheet":
            break
        if row[0] is not None and row[1] is not None:
            found[row[0]] = row[1]
    return found


def check_weighted(what, cell, rounded, expected, table):
    """A weighted count against the JSON's: exact decimals to the digit with a weight field."""
    if "weight_places" not in table:
        if not close(cell, float(expected), 1e-15):
            fail("%s: weighted %r, not %r" % (what, cell, expected))
        return
    exact = Decimal(expected)
    if isinstance(cell, str):
        if Decimal(cell) != exact or cell != str(expected):
            fail("%s: exact sum %r, not %s" % (what, cell, expected))
        # The number as the workbook keeps it: to 16 significant digits.
        if not isinstance(rounded, (int, float)) or not close(rounded, float(exact), 1e-15):
            fail("%s: the rounded number beside %r is %r" % (what, cell, rounded))
    elif cell is None or Decimal(repr(float(cell))) != exact:
        fail("%s: weighted %r, not exactly %s" % (what, cell, expected))
    elif rounded is not None and not close(rounded, float(exact), 1e-15):
        fail("%s: rounded %r, not %r" % (what, rounded, float(exact)))


def check_percent(what, cell, expected):
    value = None if cell is None else cell * 100
    if not close(value, expected):
        fail("%s: percentage %r, not %r" % (what, value, expected))


def accounting(rows):
    found = {}
    for row in rows:
        if row[0] in ("Records", "Counted", "Missing", "Filtered", "Invalid weight",
                      "Cells expected below 5", "Weights normalised to") and \
                isinstance(row[1], int):
            found[row[0]] = row[1]
    return found


def check_accounting(what, rows, table, records):
    found = accounting(rows)
    want = {"Records": records, "Counted": table["counted"], "Missing": table["missing"],
            "Filtered": table["filtered"], "Invalid weight": table["invalid_weight"]}
    for name, value in want.items():
        if found.get(name) != value:
            fail("%s: %s %r, not %r" % (what, name, found.get(name), value))


def check_one_way(what, sheet, table, records):
    rows = list(sheet.iter_rows(values_only=True))
    head_at = next(i for i, row in enumerate(rows) if row[0] == "Code")
    head = rows[head_at]
    column = {name: j for j, name in enumerate(head) if name is not None}
    if sheet.freeze_panes != "A%d" % (head_at + 2):
        fail("%s: frozen at %r, not below the header" % (what, sheet.freeze_panes))
    body = []
    for row in rows[head_at + 1:]:
        if row[0] == "Total":
            break
        body.append(row)
    total_at = head_at + 1 + len(body)
    if len(body) != len(table["codes"]):
        fail("%s: %d codes, not %d" % (what, len(body), len(table["codes"])))
    for row, code in zip(body, table["codes"]):
        where = "%s code %s" % (what, code["code"])
        if row[0] != str(code["code"]) or row[1] != code["label"]:
            fail("%s: code and label %r %r, not %r %r" % (where, row[0], row[1], code["code"],
                                                            code["label"]))
        if row[column["Count"]] != code["count"] or not isinstance(row[column["Count"]], int):
            fail("%s: count %r, not %r" % (where, row[column["Count"]], code["count"]))
        if "weighted" in code:
            rounded = row[column["Weighted, rounded"]] if "Weighted, rounded" in column else None
            check_weighted(where, row[column["Weighted"]], rounded, code["weighted"], table)
        check_percent(where, row[column["Percent"]], code["percent"])
        check_percent(where + " cumulative", row[column["Cumulative percent"]],
                      code["cumulative_percent"])
    total = rows[total_at]
    if total[column["Count"]] != table["counted"]:
        fail("%s: total %r, not %r" % (what, total[column["Count"]], table["counted"]))
    if "weighted_total" in table:
        rounded = total[column["Weighted, rounded"]] if "Weighted, rounded" in column else None
        check_weighted(what + " total", total[column["Weighted"]], rounded,
                       table["weighted_total"], table)
    if not sheet.cell(total_at + 1, column["Count"] + 1).font.b:
        fail("%s: the total is not bold" % what)
    check_accounting(what, rows[total_at + 1:], table, records)


def check_two_way(what, sheet, table, records):
    rows = list(sheet.iter_rows(values_only=True))
    head_at = next(i for i, row in enumerate(rows) if row[0] == "Code")
    head, labels = rows[head_at], rows[head_at + 1]
    if sheet.freeze_panes != "D%d" % (head_at + 3):
        fail("%s: frozen at %r, not below the header and beside the row headings" % (
            what, sheet.freeze_panes))
    total_column = head.index("Total")
    codes = list(head[3:total_column])
    if codes != [str(c["code"]) for c in table["columns"]]:
        fail("%s: column codes %r, not those of the JSON" % (what, codes))
        return
    for j, c in enumerate(table["columns"]):
        if labels[3 + j] != c["label"]:
            fail("%s: column %s label %r, not %r" % (what, c["code"], labels[3 + j], c["label"]))
    # The blocks: measure name -> the values across, by row code ("Total" for the totals).
    blocks, order, current, end = {}, [], None, head_at + 2
    for i in range(head_at + 2, len(rows)):
        row = rows[i]
        if row[2] is None:
            end = i
            break
        if row[0] is not None:
            current = row[0]
            order.append(current)
            blocks[current] = {"label": row[1], "at": i}
        blocks[current][row[2]] = list(row[3:total_column + 1])
    if order != [str(r["code"]) for r in table["rows"]] + ["Total"]:
        fail("%s: row codes %r, not those of the JSON" % (what, order))
        return
    columns = {str(c["code"]): j for j, c in enumerate(table["columns"])}
    weighted = table.get("weighted_total") is not None
    cells = {(str(c["row"]), str(c["column"])): c for c in table["cells"]}
    for r in table["rows"]:
        block = blocks[str(r["code"])]
        where = "%s row %s" % (what, r["code"])
        if block["label"] != r["label"]:
            fail("%s: label %r, not %r" % (where, block["label"], r["label"]))
        for code, j in columns.items():
            cell = cells.get((str(r["code"]), code))
            at = "%s column %s" % (where, code)
            count = block["Count"][j]
            if count != (cell["count"] if cell else 0) or not isinstance(count, int):
                fail("%s: count %r, not %r" % (at, count, cell and cell["count"]))
            if cell is None:
                continue
            if weighted:
                rounded = block.get("Weighted, rounded", [None] * (j + 1))[j]
                check_weighted(at, block["Weighted"][j], rounded, cell["weighted"], table)
            check_percent(at + " total %", block["Total %"][j], cell["percent"])
            check_percent(at + " row %", block["Row %"][j], cell["row_percent"])
            check_percent(at + " column %", block["Column %"][j], cell["column_percent"])
        if block["Count"][-1] != r["count"]:
            fail("%s: total %r, not %r" % (where, block["Count"][-1], r["count"]))
        check_percent(where + " total %", block["Total %"][-1], r["percent"])
        if weighted:
            rounded = block.get("Weighted, rounded", [None])[-1]
            check_weighted(where + " total", block["Weighted"][-1], rounded, r["weighted"], table)
    total = blocks["Total"]
    for c in table["columns"]:
        j = columns[str(c["code"])]
        where = "%s column total %s" % (what, c["code"])
        if total["Count"][j] != c["count"]:
            fail("%s: %r, not %r" % (where, total["Count"][j], c["count"]))
        check_percent(where, total["Total %"][j], c["percent"])
        if weighted:
            rounded = total.get("Weighted, rounded", [None] * (j + 1))[j]
            check_weighted(where, total["Weighted"][j], rounded, c["weighted"], table)
    if total["Count"][-1] != table["counted"]:
        fail("%s: grand total %r, not %r" % (what, total["Count"][-1], table["counted"]))
    if not sheet.cell(total["at"] + 1, 4).font.b:
        fail("%s: the total row is not bold" % what)
    check_accounting(what, rows[end:], table, records)
    # The statistics.
    stats = table["statistics"]
    found = {row[0]: row for row in rows[end:] if row[0] is not None}
    for name, key in (("Pearson chi-square", "chi_square"),
                      ("Likelihood-ratio chi-square", "likelihood_ratio")):
        test = stats[key]
        if test is None:
            if name in found:
                fail("%s: %s given without a degree of freedom" % (what, name))
            continue
        row = found.get(name, (None,) * 4)
        if not close(row[1], test["value"]) or row[2] != test["df"] or \
                not close(row[3], test["p"]):
            fail("%s: %s %r, not %r" % (what, name, row[1:4], test))
    if stats["cramers_v"] is not None and not close(found.get("Cramer's V", (0, None))[1],
                                                     stats["cramers_v"]):
        fail("%s: Cramer's V, not %r" % (what, stats["cramers_v"]))
    if stats["min_expected"] is not None and not close(
            found.get("Smallest expected count", (0, None))[1], stats["min_expected"]):
        fail("%s: smallest expected count, not %r" % (what, stats["min_expected"]))
    extra = accounting(rows[end:])
    if extra.get("Cells expected below 5") != stats["expected_below_5"]:
        fail("%s: cells expected below 5 %r" % (what, extra.get("Cells expected below 5")))
    if extra.get("Weights normalised to") != stats.get("weights_normalised_to"):
        fail("%s: weights normalised to %r" % (what, extra.get("Weights normalised to")))


def run_pair(keldo, directory, arguments, name):
    """The JSON report and the workbook of one run."""
    json_run = subprocess.run([keldo, "--json"] + arguments, cwd=directory, capture_output=True)
    if json_run.returncode != 0:
        fail("keldo --json %s: status %d: %s" % (" ".join(arguments), json_run.returncode,
                                                 json_run.stderr.decode()))
        return None, None, None
    report = json.loads(json_run.stdout, parse_float=Decimal)
    path = os.path.join(directory, name)
    command = [keldo, "--output-format=xlsx", "-o", path] + arguments
    xlsx_run = subprocess.run(command, cwd=directory, capture_output=True)
    if xlsx_run.returncode != 0 or xlsx_run.stderr != json_run.stderr:
        fail("keldo %s: status %d: %s" % (" ".join(command), xlsx_run.returncode,
                                          xlsx_run.stderr.decode()))
        return None, None, None
    return report, openpyxl.load_workbook(path), command


def as_floats(value):
    """The JSON report's numbers but the exact sums as floats (those stay Decimal)."""
    if isinstance(value, dict):
        return {k: (v if k in ("weighted", "weighted_total") else as_floats(v))
                for k, v in value.items()}
    if isinstance(value, list):
        return [as_floats(v) for v in value]
    return float(value) if isinstance(value, Decimal) else value


def check_layered(what, sheet, table):
    """A layered table's sheet: each layer's block under its codes, then the table over all
    layers, their column codes and counts those of the JSON report's layers and table."""
    rows = list(sheet.iter_rows(values_only=True))
    heads = [i for i, row in enumerate(rows) if row[0] == "Code"]
    blocks = table["layers"] + [table]
    if len(heads) != len(blocks):
        fail("%s: %d grids for %d layers and the table over all" % (
            what, len(heads), len(table["layers"])))
        return
    layer_variables = table["variables"][2:]
    for k, (head_at, block) in enumerate(zip(heads, blocks)):
        where = "%s, block %d" % (what, k + 1)
        if k < len(table["layers"]):
            heading = ", ".join("%s = %d%s" % (v, c["code"], " " + c["label"] if c["label"] else "")
                                for v, c in zip(layer_variables, block["codes"]))
        else:
            heading = "All layers"
        if rows[head_at - 2][0] != heading:
            fail("%s: headed %r, not %r" % (where, rows[head_at - 2][0], heading))
        head = rows[head_at]
        total_column = head.index("Total")
        codes = [int(c) for c in head[3:total_column]]
        if codes != [c["code"] for c in block["columns"]]:
            fail("%s: column codes %r, not %r" % (where, codes, block["columns"]))
            continue
        want = {(c["row"], c["column"]): c["count"] for c in block["cells"]}
        for row in rows[head_at + 2:]:
            if row[2] is None:
                break
            if row[2] != "Count":
                continue
            if row[0] == "Total":
                expected = [c["count"] for c in block["columns"]] + [block["counted"]]
            else:
                code = int(row[0])
                expected = [want.get((code, c), 0) for c in codes]
                expected.append(next(r["count"] for r in block["rows"] if r["code"] == code))
            if list(row[3:total_column + 1]) != expected:
                fail("%s: row %s counts %r, not %r" % (where, row[0],
                                                       row[3:total_column + 1], expected))


def check_run(keldo, directory, arguments, name):
    report, workbook, command = run_pair(keldo, directory, arguments, name)
    if report is None:
        return None
    what = "keldo " + " ".join(arguments)
    about = about_values(workbook)
    kind = "SPSS syntax" if report["parameter_file"].endswith(".sps") else "Parameter file"
    want = {"Command line": shlex.join(command), kind: report["parameter_file"],
            "Data file": report["data_file"], "Records read": report["records"],
            "KELDO version": report["keldo_version"],
            "Missing values given": "; ".join(report["missing"]) or "none"}
    for key, value in want.items():
        if about.get(key) != value:
            fail("%s: About %s %r, not %r" % (what, key, about.get(key), value))
    listed = sheet_tables(workbook)
    if workbook.sheetnames != ["About"] + [row[0] for row in listed]:
        fail("%s: sheets %r, not About and those listed %r" % (what, workbook.sheetnames, listed))
        return None
    tables = report["tables"]
    if len(listed) != len(tables):
        fail("%s: %d tables listed, not %d" % (what, len(listed), len(tables)))
        return None
    for row, table in zip(listed, tables):
        sheet = workbook[row[0]]
        title = " by ".join(table["variables"])
        where = "%s, sheet %s" % (what, row[0])
        if row[1] != title or list(row[2:]) != [table["counted"], table["missing"],
                                                table["filtered"], table["invalid_weight"]]:
            fail("%s: About lists %r" % (where, row))
        if not sheet["A1"].value.startswith(title):
            fail("%s: title %r" % (where, sheet["A1"].value))
        table = as_floats(table)
        if "weight_places" in report:
            table["weight_places"] = report["weight_places"]
        if len(table["variables"]) == 1:
            check_one_way(where, sheet, table, report["records"])
        elif len(table["variables"]) > 2:
            check_layered(where, sheet, table)
        else:
            check_two_way(where, sheet, table, report["records"])
    return workbook


def check_failures(keldo, directory):
    """A terminal refused with a usage error; a failed write and a missing temporary
    directory reported, with status 1 and no workbook left."""
    arguments = [keldo, "-u", "-p", "study.par", "--output-format=xlsx", "a"]
    leader, follower = pty.openpty()
    run = subprocess.run(arguments, cwd=directory, stdout=follower, stderr=subprocess.PIPE)
    os.close(follower)
    os.close(leader)
    message = run.stderr.decode()
    if run.returncode != 2 or "give -o FILE" not in message:
        fail("xlsx to a terminal: status %d, %r" % (run.returncode, message))
    if os.path.exists("/dev/full"):
        for how in (["-o", "/dev/full"], []):
            with open("/dev/full", "wb") as full:
                run = subprocess.run(arguments[:1] + how + arguments[1:], cwd=directory,
                                     stdout=full, stderr=subprocess.PIPE)
            message = run.stderr.decode()
            if run.returncode != 1 or "write error: No space left on device" not in message:
                fail("xlsx %r into /dev/full: status %d, %r" % (how, run.returncode, message))
    target = os.path.join(directory, "kept.xlsx")
    with open(target, "wb") as out:
        out.write(b"before")
    env = dict(os.environ, TMPDIR=os.path.join(directory, "nosuch"))
    run = subprocess.run(arguments[:1] + ["-o", target] + arguments[1:], cwd=directory, env=env,
                         capture_output=True)
    message = run.stderr.decode()
    if run.returncode != 1 or "cannot make the xlsx workbook" not in message:
        fail("xlsx without a temporary directory: status %d, %r" % (run.returncode, message))
    with open(target, "rb") as kept:
        if kept.read() != b"before":
            fail("a failed xlsx run changed the file of -o")
    leftovers = [n for n in os.listdir(directory) if n.startswith(".kept") or "keldo-" in n]
    if leftovers:
        fail("temporary files left: %r" % leftovers)
    # With SOURCE_DATE_EPOCH the workbook's creation time is that one: the same run, the same bytes.
    env = dict(os.environ, SOURCE_DATE_EPOCH="1700000000")
    made = []
    for attempt in range(2):
        if attempt:
            time.sleep(1.1)
        run = subprocess.run(arguments[:1] + ["-o", "same.xlsx"] + arguments[1:], cwd=directory,
                             env=env, capture_output=True)
        with open(os.path.join(directory, "same.xlsx"), "rb") as book:
            made.append(book.read())
    if made[0] != made[1]:
        fail("two runs with SOURCE_DATE_EPOCH wrote different workbooks")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--keldo", required=True)
    parser.add_argument("--seed", type=int, default=1)
    options = parser.parse_args()
    keldo = os.path.abspath(options.keldo)
    with tempfile.TemporaryDirectory(prefix="keldo-xlsx-") as directory:
        write_fixture(directory, options.seed)
        runs = [
            ["-u", "-p", "study.par", "a"],
            ["-u", "-p", "study.par", "a", "b"],
            ["-w", "-p", "study.par", "-t", "a", "-t", "a,b"],
            ["-p", "study.par", "--weight-field=w", "--weight-decimals=2", "-t", "a",
             "-t", "b,a"],
            ["-p", "study.par", "--weight-field=big", "--weight-decimals=3", "-t", "a",
             "-t", "a,b", "-i", "b >= 1"],
            ["-u", "-p", "study.par", "-t", "a", "-t", "a", "-t", "b", "-t", "A"],
            ["-w", "-p", "study.par", "--sort=count", "--missing=a=7", "-t", "a", "-t", "b,a"],
            ["-p", "study.sps", "--weight-field=w", "--weight-decimals=1", "-t", "a", "-t", "a,b"],
            ["-u", "-p", "names.par", "-t", "row[1]:of/cases*and?more\\x,about", "-t", "about",
             "-t", "row[1]:of/cases*and?more\\x,about"],
            ["-p", "study.par", "--weight-field=w", "--weight-decimals=2", "-t", "b,wcode,a",
             "-t", "a,wcode,b,wcode"],
        ]
        workbooks = [check_run(keldo, directory, run, "run%d.xlsx" % i)
                     for i, run in enumerate(runs)]
        # The wide weight field's sums have more digits than a double keeps: text somewhere.
        if workbooks[4] is not None:
            texts = [c for c in workbooks[4].worksheets[1]["D"] if isinstance(c.value, str)
                     and c.value[:1].isdigit()]
            if not texts:
                fail("the wide weight field's sums are nowhere text")
        if workbooks[5] is not None and workbooks[5].sheetnames != \
                ["About", "a", "a (2)", "b", "a (3)"]:
            fail("the sheets of repeated tables: %r" % workbooks[5].sheetnames)
        if workbooks[7] is not None:
            labels = [c.value for c in workbooks[7]["a"]["B"] if isinstance(c.value, str)]
            if not any(len(label) == 300 and "Ωμέγα" in label and '"' in label
                       for label in labels):
                fail("no label of 300 characters in the workbook of study.sps: %r" % labels)
        if workbooks[8] is not None:
            names = workbooks[8].sheetnames
            if names[1:] != ["row_1__of_cases_and_more_x by a", "about (2)",
                             "row_1__of_cases_and_more_x (2)"]:
                fail("the sheets' names cut and made unique: %r" % names)
        check_failures(keldo, directory)
    print("%d failed" % len(FAILURES))
    return 1 if FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())
