#!/usr/bin/env python3
"""Random hierarchical extracts against the same data flattened into rectangular files.

    hierarchy_check.py --keldo PATH [--cases N] [--seed S] [--keep DIR]

Each case is an extract of households, each record followed by its persons' records (now and
then none), with records of a type no dictionary describes among them, household lines longer
than the persons' and now and then CR LF line ends. It is described twice, by a DDI codebook
with a hierarchical fileStrc and by SPSS FILE TYPE NESTED syntax, and flattened here twice: the
persons, each with its household's fields appended, and the household records alone, each in a
layout of its own with a rectangular codebook. Then

  - person tables (household variables among them, conditions on both kinds, weighted by the
    person weight and by the household's) and household tables (--unit=H, weighted by the
    household weight) must equal the tables of the flattened files, and count the records of
    the undescribed type as other_record_types;
  - the DDI and SPSS forms must print the same tables, and so must the data on standard input;
  - partials of two ranges split at every line of a household, and of random three-way
    splits, merged, must print the report of one run;
  - a person before any household, and a table of a person variable with --unit=H, are errors.

With --big-mb, a last case of that many megabytes is scanned on several threads (-j), its
ranges each finishing its last household, and must give the flattened files' tables too.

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

H_LENGTH = 14  # the columns the household variables read; household lines run longer
P_VARS = [("pernum", 7, 8, 0), ("sex", 9, 9, 0), ("age", 10, 12, 0), ("perwt", 13, 18, 2)]
H_VARS = [("region", 7, 7, 0), ("ownershp", 8, 8, 0), ("hhwt", 9, 14, 2)]
SERIAL = ("serial", 2, 6, 0)
LABELS = {"sex": {1: "Male", 2: "Female"}, "region": {1: "North", 2: "South", 3: "East"}}


def field(rng, width, blank_share=0.05):
    if rng.random() < blank_share:
        return " " * width
    return str(rng.randint(0, 10 ** width - 1)).rjust(width)


def make_extract(rng, households=None):
    """The records of an extract, as (type, text) in file order."""
    records = []
    for serial in range(1, (households or rng.randint(1, 40)) + 1):
        region = rng.choice("1233 ")
        hline = "H%05d%s%s%s" % (serial, region, rng.choice("12 "), field(rng, 6))
        hline += "".join(rng.choice("ABCxyz ") for _ in range(rng.randint(0, 26)))
        records.append(("H", hline))
        for pernum in range(1, rng.choice([0, 1, 1, 2, 3, 4, 7]) + 1):
            pline = "P%05d%02d%s%s%s" % (serial, pernum, rng.choice("12 9"), field(rng, 3),
                                          field(rng, 6))
            # Now and then a person line cut short or run long.
            if rng.random() < 0.1:
                pline = pline[: rng.randint(9, len(pline))]
            records.append(("P", pline))
            if rng.random() < 0.05:
                records.append(("X", "X" + field(rng, rng.randint(1, 30))))
        if rng.random() < 0.05:
            records.append(("X", "X%05d junk" % serial))
    return records


def var_xml(name, first, last, decimals, rectype, string=False):
    labels = "".join(
        '<catgry><catValu>%d</catValu><labl>%s</labl></catgry>' % (code, text)
        for code, text in sorted(LABELS.get(name, {}).items()))
    kind = "character" if string else "numeric"
    attrs = ' rectype="%s"' % rectype if rectype else ""
    return ('<var name="%s" dcml="%d"%s><location StartPos="%d" EndPos="%d"/>%s'
            '<varFormat type="%s"/></var>\n' % (name.upper(), decimals, attrs, first, last,
                                                 labels, kind))


def ddi(data_file, variables, hierarchical):
    out = ['<?xml version="1.0" encoding="UTF-8"?>\n<codeBook><fileDscr><fileTxt>'
           '<fileName>%s</fileName>' % data_file]
    if hierarchical:
        out.append('<fileStrc type="hierarchical">'
                   '<recGrp rectype="H" recidvar="RECTYPE" keyvar="SERIAL"/>'
                   '<recGrp rectype="P" recidvar="RECTYPE" keyvar="SERIAL"/></fileStrc>')
    out.append('</fileTxt></fileDscr>\n<dataDscr>\n')
    for v in variables:
        out.append(var_xml(*v))
    out.append('</dataDscr></codeBook>\n')
    return "".join(out)


def hierarchical_ddi(data_file):
    variables = [("rectype", 1, 1, 0, "H P", True), SERIAL + ("H P",)]
    variables += [v + ("H",) for v in H_VARS] + [v + ("P",) for v in P_VARS]
    return ddi(data_file, variables, True)


def spss(data_file):
    def columns(variables):
        return " ".join("%s %d-%d%s" % (n, a, b, " (%d)" % d if d else "")
                        for n, a, b, d in variables)
    labels = " /".join("%s %s" % (n, " ".join("%d '%s'" % kv for kv in sorted(t.items())))
                       for n, t in LABELS.items())
    return ("* A household and its persons.\n"
            "FILE TYPE NESTED RECORD=#rectype 1 (A) FILE='%s'.\n"
            "RECORD TYPE 'H'.\nDATA LIST /%s\n  %s.\n"
            "RECORD TYPE 'P'.\nDATA LIST /%s\n  %s.\n"
            "END FILE TYPE.\nVALUE LABELS %s.\n"
            % (data_file, columns([SERIAL]), columns(H_VARS), columns([SERIAL]),
               columns(P_VARS), labels))


def flatten(records):
    """The persons with their households' fields, and the households, each in a layout of its
    own, with the codebooks that describe them."""
    persons, households = [], []
    household = None
    for kind, text in records:
        if kind == "H":
            household = text
            households.append(text[:H_LENGTH])
        elif kind == "P":
            person = text.ljust(18)
            # The household's fields first, then the person's, past a gap.
            persons.append(household[1:H_LENGTH].ljust(H_LENGTH - 1) + "  " + person[6:18])
    shift_p = H_LENGTH - 1 + 2 - 6
    p_vars = [("serial", 1, 5, 0, None)] + [(n, a - 1, b - 1, d, None) for n, a, b, d in H_VARS]
    p_vars += [(n, a + shift_p, b + shift_p, d, None) for n, a, b, d in P_VARS]
    h_vars = [SERIAL + (None,)] + [v + (None,) for v in H_VARS]
    return (persons, ddi("persons.dat", p_vars, False), households,
            ddi("households.dat", h_vars, False))


# The runs of each case: the options of the hierarchical run, and the flattened file it must
# equal ("persons" or "households").
RUNS = [
    (["sex", "region"], "persons"),
    (["age"], "persons"),
    (["--weight-field=perwt", "ownershp", "sex"], "persons"),
    (["--weight-field=hhwt", "-i", "sex=2", "region"], "persons"),
    (["-i", "region<3", "--missing=sex=9", "sex", "serial"], "persons"),
    (["--unit=H", "region"], "households"),
    (["--unit=H", "--weight-field=hhwt", "ownershp", "region"], "households"),
    (["--unit=h", "-i", "ownershp=1", "serial"], "households"),
]


def keldo(path, cwd, args, stdin=b""):
    p = subprocess.run([path] + args, cwd=cwd, input=stdin, capture_output=True, timeout=60)
    return p.returncode, p.stdout, p.stderr


def comparable(report):
    """A JSON report without the names of its files, and the other record types it counted."""
    data = json.loads(report)
    for key in ("parameter_file", "data_file"):
        data.pop(key, None)
    others = [t.pop("other_record_types", None) for t in data["tables"]]
    return data, others


def check_case(path, rng, directory, households=None):
    faults = []
    records = make_extract(rng, households)
    end = "\r\n" if rng.random() < 0.3 else "\n"
    text = "".join(t + end for _, t in records)
    if rng.random() < 0.2:
        text = text[: -len(end)]  # no line end after the last line
    with open(os.path.join(directory, "extract.dat"), "w", newline="") as f:
        f.write(text)
    with open(os.path.join(directory, "extract.xml"), "w") as f:
        f.write(hierarchical_ddi("extract.dat"))
    with open(os.path.join(directory, "extract.sps"), "w") as f:
        f.write(spss("extract.dat"))
    persons, persons_ddi, households, households_ddi = flatten(records)
    for name, lines, book in (("persons", persons, persons_ddi),
                              ("households", households, households_ddi)):
        with open(os.path.join(directory, name + ".dat"), "w") as f:
            f.write("".join(line + "\n" for line in lines))
        with open(os.path.join(directory, name + ".xml"), "w") as f:
            f.write(book)
    unknown = sum(kind == "X" for kind, _ in records)
    for args, flat in RUNS:
        args = ["--json"] + args
        if households:
            args = ["-j", str(rng.choice([1, 3, 8]))] + args
        status, out, err = keldo(path, directory, ["-p", "extract.xml"] + args)
        flat_args = [a for a in args if not a.lower().startswith("--unit")]
        want_status, want, want_err = keldo(path, directory, ["-p", flat + ".xml"] + flat_args)
        if status != 0 or want_status != 0:
            faults.append("%s: status %d (%s), flattened %d (%s)"
                          % (args, status, err.decode(), want_status, want_err.decode()))
            continue
        got, others = comparable(out)
        expected, _ = comparable(want)
        if got != expected:
            faults.append("%s: the tables differ from the flattened file's" % args)
        if any(o != unknown for o in others):
            faults.append("%s: other_record_types %s, not %d" % (args, others, unknown))
        status, spss_out, err = keldo(path, directory, ["-p", "extract.sps"] + args)
        if status != 0 or comparable(spss_out)[0] != got:
            faults.append("%s: the SPSS syntax gives other tables (%s)" % (args, err.decode()))
        if rng.random() < 0.3:
            status, piped, err = keldo(path, directory, ["-p", "extract.xml", "-d", "-"] + args,
                                       text.encode())
            if status != 0 or comparable(piped)[0] != got:
                faults.append("%s: standard input gives other tables" % args)
    if not households:
        faults += check_ranges(path, rng, directory, records, text)
    return faults


def merged(path, directory, args, cuts):
    """The merge of the partials of the ranges between `cuts`."""
    names = []
    for k in range(len(cuts) - 1):
        rng_arg = "--range=%d:%s" % (cuts[k], "" if cuts[k + 1] is None else cuts[k + 1])
        name = "part%d.json" % k
        status, out, err = keldo(path, directory, ["-p", "extract.xml", "--partial", rng_arg,
                                                   "-o", name] + args[1:])
        if status != 0:
            return None, err
        names.append(name)
    status, out, err = keldo(path, directory, ["--merge", "--json"] + names)
    return (out if status == 0 else None), err


def check_ranges(path, rng, directory, records, text):
    faults = []
    data = text.encode()
    starts = [0]
    for i, byte in enumerate(data):
        if byte == ord("\n") and i + 1 < len(data):
            starts.append(i + 1)
    args, _ = rng.choice(RUNS)
    args = ["--json"] + args
    status, whole, err = keldo(path, directory, ["-p", "extract.xml"] + args)
    # A household chosen at random: a boundary at each of its lines, and within one of them.
    tops = [i for i, (kind, _) in enumerate(records) if kind == "H"]
    first = rng.choice(tops)
    last = next((i for i in tops if i > first), len(records))
    lines = [i for i in range(first, min(last + 1, len(starts)))]
    cuts = [[0, starts[i], len(data)] for i in lines]
    cuts += [[0, starts[lines[0]] + 1, None]]
    for _ in range(3):
        a, b = sorted(rng.randint(0, len(data)) for _ in range(2))
        cuts.append([0, a, b, len(data)])
    for cut in cuts:
        out, err = merged(path, directory, args, cut)
        if out != whole:
            faults.append("%s, ranges at %s: the merge is not the one run's report (%s)"
                          % (args, cut, err.decode()))
    return faults


def check_errors(path, directory):
    faults = []
    with open(os.path.join(directory, "extract.xml"), "w") as f:
        f.write(hierarchical_ddi("extract.dat"))
    for text, line in (("P000010111020000100\nH000011\n", 1),
                       ("X junk\nP000010111020000100\nH000011\n", 2)):
        with open(os.path.join(directory, "extract.dat"), "w") as f:
            f.write(text)
        status, out, err = keldo(path, directory, ["-p", "extract.xml", "--json", "sex"])
        want = "keldo: data line %d: a record of type 'P' before any record of type 'H'\n" % line
        if status != 1 or err.decode() != want:
            faults.append("a person before any household: status %d, %r" % (status, err))
    status, out, err = keldo(path, directory, ["-p", "extract.xml", "--json", "--unit=H", "sex"])
    if status == 0 or b"sex" not in err:
        faults.append("a person variable with --unit=H: status %d, %r" % (status, err))
    return faults


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--keldo", required=True)
    parser.add_argument("--cases", type=int, default=60)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--keep", help="keep the cases' files in this directory")
    parser.add_argument("--big-mb", type=int, default=0,
                        help="and a case of about this many MB, scanned on several threads")
    options = parser.parse_args()
    path = os.path.abspath(options.keldo)
    top = options.keep or tempfile.mkdtemp(prefix="keldo-hierarchy-")
    passed = failed = 0
    try:
        for case in range(options.cases + 1):
            directory = os.path.join(top, "case%03d" % case)
            os.makedirs(directory, exist_ok=True)
            rng = random.Random(options.seed * 100003 + case)
            faults = check_errors(path, directory) if case == 0 else check_case(path, rng,
                                                                                 directory)
            if case == options.cases and options.big_mb > 0:
                # About 150 bytes a household.
                faults += check_case(path, rng, directory, options.big_mb * 7000)
            if faults:
                failed += 1
                for fault in faults[:5]:
                    print("case %d: %s" % (case, fault))
            else:
                passed += 1
    finally:
        if not options.keep:
            shutil.rmtree(top, ignore_errors=True)
    print("%d passed, %d failed" % (passed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
