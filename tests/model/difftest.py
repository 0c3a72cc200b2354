#!/usr/bin/env python3
"""Random differential test of the keldo binary against keldo_model.py.

    difftest.py --keldo PATH --cases N --seed S [--keep DIR]
                [--only K] [--shrink] [--jobs J] [--quiet]
                [--big B] [--big-mb MB]

Generates N random cases (parameter file, data file, arguments, standard
input), runs the binary on each in a fresh temporary directory (the case's
files in it, cwd = that directory, stdin = the case's bytes, timeout 10 s),
runs the model on the same case, and compares stdout, stderr and the exit
status byte for byte.  Each mismatch is printed with the seed, the case
number, the files, both outputs and a diff.

Each case (but those of the usage text and of --help or --version) is also
run in option mode: the same table and parameter file, the weighting answer
given as -w or -u, in random spellings and with -q, -j and the classic layout named
(--output-format=classic) now and then.  Its
standard output must be the classic one without the two line feeds that
follow the question; its notes the classic ones in their one-line form; a
fatal error one "keldo: " line, status 1.  Some cases then count several
tables with -t in one run, which must print what the single runs print, one
after another; and some add -i conditions, which must count what the same
run counts of a data file (given with -d) holding only the records for
which every condition holds.  And the case's table is counted with --json (unweighted),
whose records and counted, missing and filtered cases and counts by code or cell must be
those of the tables of every code, worked out here from the model's reading of the parameter
file: a record is a whole line (carriage returns dropped, no cut at 256 characters), a field
holding nothing or only spaces is blank, any other field is its decimal reading in 64 bits,
and the missing values and the if line's value are read in 64 bits too.  The last line is
"N passed, N failed"; the exit status is 0 when none failed, else 1.

Case K of seed S is always the same case, whatever N is: --only K runs just
that one.  --shrink reduces each failing case (data records, then parameter
lines) while it still fails, and prints the reduced case as well.
--big B adds B cases with data files of up to --big-mb megabytes (numbered
from 1000000; valid runs only, to exercise the large-file scan).
--keep DIR keeps every case's directory under DIR (case-NNNNN/, with
args.txt, stdin.bin and the model's expected.* files).

Inputs whose behaviour is the implementer's choice are not generated (see
the list at the top of keldo_model.py): directories or "/" in file names, an
empty third argument, NUL bytes in the parameter file.
"""

import argparse
import concurrent.futures
import difflib
import json
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True      # leave no __pycache__ beside the sources
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import keldo_model  # noqa: E402

NAMES = ["age", "sex", "region", "income", "educ", "party", "q1", "q7b",
         "grp", "marital", "householdsize", "hhsize", "x", "y2", "employment"]
LABELS = ["male", "female", "young", "old", "yes", "no", "dontknow",
          "verylonglabel", "n/a", "Urban", "RURAL", "x", "mid-aged",
          "Agree", "DISAGREE", "k", "notapplicable", "a1"]
WEIGHTS = ["0", "-2", "10", "10.0", "10.5", "0.3", "0.9", "2.6", "1.6",
           "1.25", "0.8", "abc", ".5", "5.", "1e1", "2.5e-1", "1e", "+3",
           "-0.5", "3x", "0x10", "inf", "nan", "2.4", "1", "0.1", "9.99",
           "10.000001", "1E0", "0.7", "3.3333333333333333", "1e-3", "00.5",
           "\t3", "\v2", "1.e1", ".e1", "1e+1", "1e-", "5e-324", "1e400",
           "1e-400", "0.30000000000000004", "9.9999999999999999",
           "10.0000000000000001", "-.5e1", "+.25", "7e-1x", "1.5.5", "--2"]
OPS = ["=", "==", "<>", "<", ">", "<=", "=<", ">=", "=>", "!=", "eq", "<<",
       "=>x", "><"]
STDINS_W = [b"y", b"Y", b"yes\n", b"y\n", b"n", b"N", b"", b"\n", b"x"]


def rcase(rng, s):
    """Random letter case of a keyword or name."""
    r = rng.random()
    if r < 0.6:
        return s
    if r < 0.75:
        return s.upper()
    if r < 0.9:
        return s.capitalize()
    return "".join(c.upper() if rng.random() < 0.5 else c for c in s)


class Case:
    def __init__(self):
        self.args = []
        self.files = {}
        self.stdin = b""
        self.note = ""


# ----------------------------------------------------------------------------
# Generation

def gen_vars(rng):
    width = rng.randint(6, 24)
    nvars = rng.randint(2, 7)
    names = rng.sample(NAMES, nvars)
    vars_ = []
    for name in names:
        w = rng.choice([1, 1, 2, 2, 2, 2, 3])
        w = min(w, width)
        first = rng.randint(1, width - w + 1)
        last = first + w - 1
        r = rng.random()
        if r < 0.03:
            first, last = last + 1, first        # first above last
        elif r < 0.06:
            first = width + rng.randint(1, 6)    # past most records' end
            last = first + w - 1
        elif r < 0.08:
            first = rng.randint(250, 300)        # only long lines reach it
            last = first + w - 1
        maxcode = rng.choice([1, 2, 3, 5, 9, 9, 12, 19, 19, 25])
        if w == 3 and rng.random() < 0.3:
            maxcode = rng.choice([99, 120])
        vars_.append({"name": name, "first": first, "last": last,
                      "maxcode": maxcode})
    if rng.random() < 0.2:                       # a duplicate name
        src = rng.choice(vars_)
        w = rng.choice([1, 2])
        first = rng.randint(1, width - w + 1)
        vars_.append({"name": src["name"], "first": first,
                      "last": first + w - 1, "maxcode": rng.choice([3, 9])})
    if rng.random() < 0.5:                       # a weighting variable
        first = rng.randint(1, width)
        vars_.append({"name": rng.choice(["wt", "weight", "wgt"]),
                      "first": first, "last": first, "maxcode": 9, "wt": True})
    return width, vars_


def field_text(rng, v):
    w = v["last"] - v["first"] + 1
    if w <= 0:
        return None
    r = rng.random()
    if r < 0.08:
        s = " " * w
    elif r < 0.12:
        s = "-1"
    elif r < 0.15:
        s = rng.choice(["-3", "100", "250", "99", "-20", "32768", "65537"])
    elif r < 0.18:
        s = rng.choice(["x", "+4", "5x", "-", "a7", "\t", "4-", "1 2", " 7"])
    else:
        top = v["maxcode"] if rng.random() < 0.9 else 25
        code = rng.randint(0, top)
        s = str(code)
        if rng.random() < 0.2 and len(s) < w:
            s = s.zfill(w)
    if len(s) > w:
        s = s[-w:]
    return s.rjust(w) if rng.random() < 0.8 else s.ljust(w)


def gen_line(rng, width, vars_, crlf_file):
    rec = [rng.choice(" 0123456789") for _ in range(width)]
    for v in vars_:
        s = field_text(rng, v)
        if s is None:
            continue
        for k, ch in enumerate(s):
            col = v["first"] - 1 + k
            if col < width:
                rec[col] = ch
    line = "".join(rec)
    r = rng.random()
    if r < 0.03:
        line = ""                                    # empty line
    elif r < 0.10:
        line = line[:rng.randint(0, width)]          # short record
    elif r < 0.14:
        # long line: its continuation records are read too
        line += "".join(rng.choice(" 0123456789") for _ in range(rng.randint(245, 560)))
    elif r < 0.16:
        # lengths at the 256-character border
        line = (line + "9" * 520)[:rng.choice([255, 256, 257, 511, 512, 513])]
    b = line.encode("latin-1")
    if rng.random() < 0.02:
        p = rng.randint(0, len(b))
        b = b[:p] + b"\0" + b[p + 1:]                # a NUL byte
    if rng.random() < 0.02:
        p = rng.randint(0, len(b))
        b = b[:p] + b"\r" + b[p:]                    # a stray CR
    eol = b"\r\n" if (crlf_file or rng.random() < 0.05) else b"\n"
    return b + eol


def finish_data(rng, data, ctrlz=0.04):
    if data and rng.random() < 0.3:
        data = data.rstrip(b"\n").rstrip(b"\r")          # last line without LF
    if data and rng.random() < ctrlz:
        p = rng.randint(len(data) // 2, len(data))
        data = data[:p] + b"\x1a" + data[p:]             # Ctrl-Z ends the data
    if not data and rng.random() < 0.05:
        data = b"\n"
    return data


def gen_data(rng, width, vars_):
    nrec = rng.choice([0, 1, 2, 3] + [rng.randint(4, 60)] * 12)
    crlf_file = rng.random() < 0.15
    data = b"".join(gen_line(rng, width, vars_, crlf_file) for _ in range(nrec))
    return finish_data(rng, data)


def gen_big_data(rng, width, vars_, mb):
    """Megabytes of records, built from a pool of generated lines, with
    long lines, carriage returns and maybe a Ctrl-Z anywhere."""
    crlf_file = rng.random() < 0.2
    pool = [gen_line(rng, width, vars_, crlf_file) for _ in range(1500)]
    target = int(mb * (1 << 20) * rng.uniform(0.5, 1.0))
    parts = []
    size = 0
    while size < target:
        chunk = b"".join(rng.choices(pool, k=500))
        parts.append(chunk)
        size += len(chunk)
    data = b"".join(parts)
    if rng.random() < 0.3:
        p = rng.randint(0, len(data))
        data = data[:p] + b"\x1a" + data[p:]
    return finish_data(rng, data, ctrlz=0.0)


def sep(rng, fmt=False):
    if fmt:
        return rng.choice([" ", " ", " ", "  ", "\t", " \t ", "\t\t", "   "])
    return rng.choice([" ", " ", " ", "  ", "   "])


def lead(rng, fmt=False):
    if fmt:
        return rng.choice(["", "", "", "", " ", "  ", "\t"])
    # outside format entries a tab is part of the first token
    return "\t" if rng.random() < 0.01 else rng.choice(["", "", "", " ", "  "])


def gen_parm(rng, vars_, dataname, opts):
    """Returns a list of parameter-file lines (str, without line ends)."""
    sections = []
    defined = [v["name"] for v in vars_]

    # file
    fl = ["%s%s%s" % (rcase(rng, rng.choice(["file", "file", "file", "files"])),
                      sep(rng), dataname if rng.random() < 0.8 else rcase(rng, dataname))]
    if rng.random() < 0.1:
        fl[0] += " trailing words"
    if rng.random() < 0.08:
        # a file line replaced by a later one (both open)
        fl = ["file " + dataname] + fl
    sections.append(("file", fl))

    # format
    fm = [rcase(rng, rng.choice(["format", "format", "FORMAT", "Format", "formats", "format  "]))]
    for v in vars_:
        name = rcase(rng, v["name"]) if rng.random() < 0.2 else v["name"]
        a, b = str(v["first"]), str(v["last"])
        r = rng.random()
        if r < 0.05:
            b += "x"
        elif r < 0.08:
            a = "+" + a
        elif r < 0.10:
            a = "0" + a
        line = lead(rng, True) + name + sep(rng, True) + a + sep(rng, True) + b
        if rng.random() < 0.05:
            line += " extra"
        fm.append(line)
    sections.append(("format", fm))

    # labels
    if rng.random() < 0.6:
        lb = [rcase(rng, rng.choice(["labels", "LABELS", "Labels", "labelsx"]))]
        for v in rng.sample(vars_, rng.randint(1, len(vars_))):
            for _ in range(rng.randint(1, 5)):
                code = rng.choice([0, 1, 2, 3, 4, 5, 9, rng.randint(0, 9), 10, 12, 19, -1, 65537])
                lab = rcase(rng, rng.choice(LABELS))
                line = lead(rng) + v["name"] + sep(rng) + str(code) + sep(rng) + lab
                if rng.random() < 0.1:
                    line += " adult"
                lb.append(line)
        if rng.random() < 0.15:
            lb.append("nosuchvar 1 lab")
        sections.append(("labels", lb))

    # weights
    if opts["weights"]:
        wts = [v for v in vars_ if v.get("wt")] or vars_
        wv = rng.choice(wts)
        wl = [rcase(rng, rng.choice(["weights", "WEIGHTS", "Weights"]))]
        for code in rng.sample(range(10), rng.randint(1, 10)):
            wl.append(lead(rng) + wv["name"] + sep(rng) + str(code) + sep(rng) + rng.choice(WEIGHTS))
        if rng.random() < 0.2:
            wl.insert(rng.randint(1, len(wl)),
                      wv["name"] + " " + str(rng.choice([10, 11, 19, -1])) + " 2.0")
        if rng.random() < 0.1:
            # an entry of another variable: the last entry names the weighting variable
            wl.append(rng.choice(vars_)["name"] + " " + str(rng.randint(0, 9)) + " 1.5")
        sections.append(("weights", wl))

    # missing
    if rng.random() < 0.4:
        ml = [rcase(rng, rng.choice(["missing", "MISSING", "Missing"]))]
        for _ in range(rng.randint(1, 4)):
            v = rng.choice(vars_)
            ml.append(lead(rng) + v["name"] + sep(rng) + str(rng.randint(0, v["maxcode"])))
        if rng.random() < 0.2:
            ml.append("nosuchvar 3")
        sections.append(("missing", ml))

    # if
    if opts["if"]:
        target = opts["if_var"]
        kw = rcase(rng, rng.choice(["if", "if", "IF", "If", "iffy"]))
        value = rng.choice(["0", "1", "2", "3", "5", "9", "-1", "10", "19", "65535",
                            "+3", "3x", "x", "65538", "-0"])
        line = "%s%s%s%s%s%s%s" % (kw, sep(rng), target, sep(rng), rng.choice(OPS),
                                   sep(rng), value)
        if rng.random() < 0.1:
            line += " and more"
        il = [line]
        if rng.random() < 0.1:
            # an if line taken over by the next line: its first word stands
            # in the keyword's place
            il.append("then %s > %d" % (rng.choice(defined), rng.randint(0, 5)))
        sections.append(("if", il))

    # order: file and format first most of the time
    head = [s for s in sections if s[0] in ("file", "format")]
    tail = [s for s in sections if s[0] not in ("file", "format")]
    rng.shuffle(tail)
    if rng.random() < 0.3:
        rng.shuffle(head)
    order = head + tail
    if rng.random() < 0.08 and len(order) > 2:
        rng.shuffle(order)               # names may be used before defined
    lines = []
    if rng.random() < 0.2:
        lines.append("this parameter file describes the survey")
        if rng.random() < 0.3:
            lines.append("x" * rng.randint(250, 320))   # a long comment
    for _, ls in order:
        for ln in ls:
            lines.append(ln)
            if rng.random() < 0.07:
                lines.append(rng.choice(["", "  ", "\t", " \f ", "\v"]))
    return lines


def join_lines(rng, lines):
    crlf = rng.random() < 0.15
    eol = "\r\n" if crlf else "\n"
    text = eol.join(lines)
    if rng.random() < 0.85:
        text += eol
    b = text.encode("latin-1")
    if rng.random() < 0.03:
        p = rng.randint(0, len(b))
        b = b[:p] + b"\r" + b[p:]                  # a stray CR is dropped
    if rng.random() < 0.03:
        b += b"\x1a" + b"junk after ctrl-z\n"
    elif rng.random() < 0.01:
        p = rng.randint(len(b) // 2, len(b))
        b = b[:p] + b"\x1a" + b[p:]                # Ctrl-Z ends the file early
    return b


def gen_case(seed, k, big_mb=0):
    rng = random.Random("%s/%d%s" % (seed, k, "/big" if big_mb else ""))
    c = Case()
    width, vars_ = gen_vars(rng)
    dataname = rng.choice(["data.dat", "survey.dat", "d1", "study.dat"])
    nonwt = [v for v in vars_ if not v.get("wt")]
    two = rng.random() < 0.5
    row = rng.choice(nonwt)
    col = rng.choice(nonwt) if rng.random() > 0.08 else row
    opts = {"weights": rng.random() < 0.45, "if": rng.random() < 0.45}
    r = rng.random()
    if r < 0.3:
        opts["if_var"] = row["name"]
    elif r < 0.55 and two:
        opts["if_var"] = col["name"]
    else:
        opts["if_var"] = rng.choice(vars_)["name"]
    lines = gen_parm(rng, vars_, dataname, opts)
    data = gen_big_data(rng, width, vars_, big_mb) if big_mb else gen_data(rng, width, vars_)

    parmname = "tabparm.dat"
    if rng.random() < 0.3:
        parmname = rng.choice(["study.par", "Study.PAR", "p1", "setup.txt"])
    args = [rcase(rng, row["name"])]
    if two:
        args.append(rcase(rng, col["name"]))
        if parmname != "tabparm.dat" or rng.random() < 0.05:
            args.append(rng.choice("-x/_") + parmname)
    elif parmname != "tabparm.dat" or rng.random() < 0.05:
        args.append("-" + parmname)
    c.stdin = rng.choice(STDINS_W) if opts["weights"] else rng.choice([b"", b"y", b"n\n"])

    # a minority of cases that end with a fatal message or the usage text
    if not big_mb and rng.random() < 0.2:
        mutate(rng, c, lines, args, vars_, dataname)
    if c.note != "raw":
        c.files[parmname] = join_lines(rng, lines)
    if c.note != "nodata":
        c.files[dataname] = data
    c.args = args
    c.option = gen_option_plan("%s/%d%s/option" % (seed, k, "/big" if big_mb else ""), vars_,
                               every_check=bool(big_mb))
    return c


def mutate(rng, c, lines, args, vars_, dataname):
    kind = rng.choice(["usage", "noparm", "nodata", "nofile", "badline",
                       "badline", "badline", "badline", "missing99",
                       "missing100", "argname", "ifundef", "wtundef",
                       "help", "keyword", "longentry"])
    c.note = kind
    if kind == "usage":
        args[:] = rng.choice([[], ["a", "b", "c", "d"], ["age", "sex", "-x", "y", "z"]])
    elif kind == "noparm":
        if rng.random() < 0.3:
            args[:] = [args[0], "-"]
        elif rng.random() < 0.2:
            args[:] = [args[0], args[0], rng.choice("x-")]
        elif len(args) >= 2 and args[-1][:1] in "-x/_" and len(args) in (2, 3) and args[-1] != args[1]:
            args[-1] = args[-1][0] + "nosuch.par"
        else:
            args[:] = [args[0], "-Nosuch.Par"]
    elif kind == "nodata":
        pass
    elif kind == "nofile":
        lines[:] = [ln for ln in lines if not ln.lower().startswith("file")]
    elif kind == "badline":
        bad = rng.choice(["file", "FILE  ", "file\tdata.dat", "if age =", "if", "if age",
                          "IF SEX <>", "%s 1" % vars_[0]["name"],
                          "%s" % vars_[0]["name"], "%s 1x 2" % vars_[0]["name"],
                          "%s 0 2" % vars_[0]["name"], "%s 1 40000" % vars_[0]["name"],
                          "%s 1 4294967297" % vars_[0]["name"], "%s - 1 2" % vars_[0]["name"],
                          "%s 1 " % vars_[0]["name"], "nosuchvar 12", "%s\t1\tmale" % vars_[0]["name"]])
        sect = rng.choice(["format", "labels", "weights", "missing", None])
        pos = None
        for i, ln in enumerate(lines):
            if sect and ln.lower().startswith(sect):
                pos = i + 1
        if pos is None:
            pos = rng.randint(0, len(lines))
        lines.insert(pos, bad)
    elif kind in ("missing99", "missing100"):
        n = 99 if kind == "missing99" else rng.choice([100, 101, 130])
        lines.append("missing")
        for _ in range(n):
            v = rng.choice(vars_ + [{"name": "undefined"}])
            lines.append("%s %d" % (v["name"], rng.randint(90, 99)))
    elif kind == "argname":
        i = rng.randrange(min(2, len(args)))
        if i == 1 and (len(args) < 2 or args[1].startswith("-")):
            i = 0
        args[i] = rng.choice(["Xyz", "nosuch", "AGEX", ""])
    elif kind == "ifundef":
        lines.append(rng.choice(["if undefinedvar = 3", "IF Zzz <> 1", "if %s = 1" % "q99"]))
    elif kind == "wtundef":
        lines.append("weights")
        lines.append("nowtvar %d 2.0" % rng.randint(0, 9))
        c.stdin = rng.choice([b"y", b"n", b"Y\n", b""])
    elif kind == "help":
        args[:] = [rng.choice(["--help", "--version"])]
    elif kind == "keyword":
        # a variable whose name begins with a keyword opens that section
        pos = next((i for i, ln in enumerate(lines) if ln.lower().startswith("format")), 0)
        lines.insert(pos + 1, rng.choice(["iffy 1 2", "filecount 3 4", "formats 1 2",
                                          "missingness 2 3", "labelsize 1 1"]))
    elif kind == "longentry":
        v = vars_[0]
        pos = next((i for i, ln in enumerate(lines) if ln.lower().startswith("format")), 0)
        lines.insert(pos + 1, v["name"] + " " * rng.randint(250, 260) + "%d %d" % (v["first"], v["last"]))


def gen_option_plan(stream, vars_, every_check=False):
    """How a case is run in option mode, drawn from a random stream of its
    own so that the classic cases stay what they were.  A large case is also
    run with several tables and with conditions: those runs take the
    parallel scan of several tables."""
    rng = random.Random(stream)
    names = [v["name"] for v in vars_]
    plan = {
        "parm_form": rng.choice(["-p", "-p", "--parameters=", "--parameters", "omit"]),
        "long_weighting": rng.random() < 0.3,
        "unweighted_without_weights": rng.random() < 0.5,
        "quiet": rng.random() < 0.2,
        "threads": rng.choice([None, None, None, None, 1, 2, 3, 8]),
        "long_threads": rng.random() < 0.5,
        "table_form": rng.choice(["operands", "operands", "--", "-t", "--table="]),
        "order": rng.random(),
        "tables": None,
        "conditions": None,
    }
    if rng.random() < 0.35 or every_check:
        # several tables, one-way and two-way, the first maybe as operands
        plan["tables"] = [(rcase(rng, rng.choice(names)),
                           rcase(rng, rng.choice(names)) if rng.random() < 0.5 else None)
                          for _ in range(rng.randint(2, 4))]
        plan["first_as_operands"] = rng.random() < 0.5
    if rng.random() < 0.3 or every_check:
        conditions = []
        for _ in range(rng.choice([1, 1, 2])):
            v = rng.choice(vars_)
            conditions.append(rng.choice(["", " "]) + rcase(rng, v["name"]) +
                              rng.choice(["", " ", "  "]) +
                              rng.choice(["=", "<>", "<", ">", "<=", ">=", "=<", "=>"]) +
                              rng.choice(["", " "]) +
                              str(rng.randint(-1, v["maxcode"] + 1)))
        plan["conditions"] = conditions
    # the classic layout, which option mode prints only when it is named
    plan["layout"] = rng.choice([["--output-format=classic"]] * 4 +
                                [["--output-format", "classic"]])
    return plan


# ----------------------------------------------------------------------------
# Running and comparing

def run_binary(keldo, case, workdir):
    for name, content in case.files.items():
        with open(os.path.join(workdir, name), "wb") as fh:
            fh.write(content)
    return run_args(keldo, case.args, case.stdin, workdir)


def run_args(keldo, args, stdin, workdir):
    try:
        p = subprocess.run([keldo] + args, cwd=workdir, input=stdin,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=10)
        return p.stdout, p.stderr, p.returncode
    except subprocess.TimeoutExpired as e:
        return e.stdout or b"", (e.stderr or b"") + b"<<TIMEOUT>>", "timeout"
    except OSError as e:
        return b"", ("<<cannot run: %s>>" % e).encode(), "not run"


def compare(expected, actual):
    eo, ee, es = expected
    ao, ae, as_ = actual
    if eo is keldo_model.DONT_COMPARE:
        return as_ == 0 and len(ao) > 0 and ae == b""
    return expected == actual


# ----------------------------------------------------------------------------
# Option mode, checked against the classic run of the same case

NOTE = re.compile(rb"\n(\d+) CASES WITH CODES OUTSIDE 0 TO (\d+) WERE NOT COUNTED\n")
FILTERED = "cond-filtered.dat"      # no generated file has this name


def classic_table(args):
    """The parameter file and the table of a classic command line, or None."""
    if len(args) == 1:
        return "tabparm.dat", (args[0], None)
    if len(args) == 2:
        if args[1][:1] == "-":
            return args[1][1:], (args[0], None)
        return "tabparm.dat", (args[0], args[1])
    if len(args) == 3:
        return args[2][1:], (args[0], args[1])
    return None


def option_args(plan, parm, weighting, tables, extra=()):
    """An option-mode command line: the options in a random order, then the
    first table as operands or all of them as -t.  weighting is "w", "u" or
    None; extra holds more options, each a list of arguments."""
    options = []
    if plan["parm_form"] == "--parameters=":
        options.append(["--parameters=" + parm])
    elif plan["parm_form"] == "--parameters":
        options.append(["--parameters", parm])
    elif plan["parm_form"] == "-p" or parm != "tabparm.dat":
        options.append(["-p", parm])
    if weighting:
        long_name = "--weighted" if weighting == "w" else "--unweighted"
        options.append([long_name if plan["long_weighting"] else "-" + weighting])
    if plan["quiet"]:
        options.append(["-q"])
    if plan["threads"]:
        n = plan["threads"]
        options.append(["--threads=%d" % n] if plan["long_threads"] else ["-j", str(n)])
    if plan.get("layout"):
        options.append(list(plan["layout"]))
    options.extend(list(o) for o in extra)
    operands = []
    table_options = []
    first_as_operands = plan["table_form"] in ("operands", "--") and \
        plan.get("first_as_operands", True)
    for i, (row, col) in enumerate(tables):
        if i == 0 and first_as_operands:
            operands = [row] + ([col] if col is not None else [])
        else:
            table_arg = row if col is None else row + "," + col
            table_options.append(["--table=" + table_arg] if plan["table_form"] == "--table="
                                 else ["-t", table_arg])
    # The other options are shuffled in among the tables, which keep their order.
    order = random.Random(plan["order"])
    order.shuffle(options)
    at = 0
    for t in table_options:
        at = order.randint(at, len(options))
        options.insert(at, t)
        at += 1
    args = [a for o in options for a in o]
    # Option mode needs a first argument that begins with "-".
    if operands and (plan["table_form"] == "--" or not args):
        args.append("--")
    return args + operands


def one_line_notes(err):
    return NOTE.sub(rb"keldo: note: \1 cases with codes outside 0 to \2 were not counted\n", err)


def condition_holds(code, op, value):
    return {"=": code == value, "<>": code != value, "<": code < value,
            ">": code > value, "<=": code <= value, "=<": code <= value,
            ">=": code >= value, "=>": code >= value}[op]


def filtered_data(case, parm, conditions):
    """The case's data file without the records for which some condition
    does not hold (its variable blank or missing, or the comparison false),
    as the model reads the files; None when the model cannot tell."""
    st = keldo_model.Settings()
    try:
        keldo_model.read_parameter_file(case.files[parm], case.files, st)
    except (keldo_model.Fatal, KeyError):
        return None
    if st.data_name is None:
        return None
    tests = []
    for text in conditions:
        m = re.fullmatch(r" *(\S+?) *(<>|<=|=<|>=|=>|=|<|>) *(-?\d+)", text)
        name = m.group(1).lower().encode()
        index = -1
        for i, v in enumerate(st.variables):      # the last of a name
            if v.name == name:
                index = i
        if index < 0:
            return None
        tests.append((index, m.group(2), int(m.group(3))))
    kept = []
    for rec in keldo_model.records(case.files[os.fsdecode(st.data_name)]):
        for index, op, value in tests:
            v = st.variables[index]
            code = keldo_model.field_code(rec, v.first, v.last)
            if code == -1 or st.is_missing(index, code) or not condition_holds(code, op, value):
                break
        else:
            kept.append(rec)
    return b"".join(kept)


def decimal64(b):
    """A field's reading in the tables of every code: white space, one sign, digits, no digits
    giving 0, in 64 bits without wrap-around (the texts here are short)."""
    i = 0
    while i < len(b) and b[i] in keldo_model.WS_DECIMAL:
        i += 1
    negative = i < len(b) and b[i] == ord("-")
    if i < len(b) and b[i] in b"+-":
        i += 1
    v = 0
    while i < len(b) and 48 <= b[i] <= 57:
        v = v * 10 + b[i] - 48
        i += 1
    return -v if negative else v


def every_code_tallies(case, parm, table):
    """What --json reports of the case's table (unweighted) by the rules of the tables of
    every code: records are whole lines, a field holding nothing or only spaces is blank,
    codes are read in 64 bits (the if line's value and the missing values too).  Returns the
    records, counted, missing and filtered cases and the counts by code or cell, or None when
    the model cannot tell."""
    st = keldo_model.Settings()
    try:
        keldo_model.read_parameter_file(case.files[parm], case.files, st)
        data = case.files[os.fsdecode(st.data_name)]
    except (keldo_model.Fatal, KeyError, TypeError):
        return None
    z = data.find(b"\x1a")
    text = data if z < 0 else data[:z]
    if re.search(rb"(^|\n)\r+$", text):
        return None           # a last "line" of carriage returns alone: not generated on purpose
    lines = text.replace(b"\r", b"").split(b"\n")
    if lines[-1] == b"":
        lines.pop()
    index = []
    for name in table:
        if name is None:
            continue
        found = [i for i, v in enumerate(st.variables) if v.name == os.fsencode(name).lower()]
        if not found:
            return None
        index.append(found[-1])               # the last of a name
    missing = {(v, decimal64(t)) for v, t in st.missing_text}
    value = decimal64(st.filter_value_text)

    def code(rec, i):
        v = st.variables[i]
        t = rec[v.first:v.last + 1] if v.last >= v.first else b""
        return None if t.strip(b" ") == b"" else decimal64(t)

    tally = {"records": len(lines), "counted": 0, "missing": 0, "filtered": 0}
    counts = {}
    for rec in lines:
        codes = [code(rec, i) for i in index]
        if any(c is None or (i, c) in missing for i, c in zip(index, codes)):
            tally["missing"] += 1
            continue
        if st.filter_active:
            f = code(rec, st.filter_var)
            op = {1: "=", 2: "<>", 3: "<", 4: ">", 5: "<=", 6: ">="}.get(st.filter_op)
            if f is None and len(index) == 2 or op is None or \
                    not condition_holds(-1 if f is None else f, op, value):
                tally["filtered"] += 1
                continue
        tally["counted"] += 1
        counts[tuple(codes)] = counts.get(tuple(codes), 0) + 1
    tally["counts"] = sorted([list(k) + [n] for k, n in counts.items()])
    return tally


def json_tallies(out):
    """The same figures of a --json document, or None when it does not parse."""
    try:
        doc = json.loads(out.decode("utf-8"))
        t = doc["tables"][0]
        if "codes" in t:
            counts = [[c["code"], c["count"]] for c in t["codes"]]
        else:
            counts = [[c["row"], c["column"], c["count"]] for c in t["cells"]]
        return {"records": doc["records"], "counted": t["counted"], "missing": t["missing"],
                "filtered": t["filtered"], "counts": counts}
    except (ValueError, KeyError, IndexError, TypeError, UnicodeDecodeError):
        return None


def option_checks(keldo, case, classic, workdir, tally):
    """Runs the option-mode forms of the case next to its classic run (whose
    files are in workdir); returns each run that failed, as (title, args,
    stdin, wanted outputs, outputs), and counts in tally the checks made."""
    plan = getattr(case, "option", None)
    read = classic_table(case.args)
    if plan is None or read is None or case.note in ("usage", "help") or \
            classic[2] not in (0, 1):
        return []
    parm, table = read
    problems = []

    def check(title, args, want, got, stdin=b""):
        tally[title.split(" (")[0]] = tally.get(title.split(" (")[0], 0) + 1
        if want != got:
            problems.append((title, args, stdin, want, got))
        return want == got

    asked = classic[1].startswith(keldo_model.PROMPT)
    if asked:
        weighting = "w" if case.stdin[:1] in (b"y", b"Y") else "u"
    else:
        weighting = "u" if plan["unweighted_without_weights"] else None
    out = classic[0][2:] if asked and classic[0].startswith(b"\n\n") else classic[0]
    args = option_args(plan, parm, weighting, [table])
    got = run_args(keldo, args, case.stdin, workdir)
    if classic[2] == 0:
        err = b"" if plan["quiet"] else one_line_notes(classic[1][len(keldo_model.PROMPT):]
                                                         if asked else classic[1])
        if not check("OPTION MODE", args, (out, err, 0), got, case.stdin):
            return problems
    else:
        one_line = re.fullmatch(rb"keldo: [^\n]+\n", got[1]) is not None
        if not check("OPTION MODE (fatal)", args, (out, got[1] if one_line else
                                                   b"<one line: keldo: ...>", 1), got):
            return problems

    weighting = weighting or "u"   # several tables must not ask the question
    if plan["tables"]:
        singles = [run_args(keldo, option_args(plan, parm, weighting, [t]), b"", workdir)
                   for t in plan["tables"]]
        failing = [r for r in singles if r[2] != 0]
        want = failing[0] if failing else (b"".join(r[0] for r in singles),
                                           b"".join(r[1] for r in singles), 0)
        args = option_args(plan, parm, weighting, plan["tables"])
        check("SEVERAL TABLES (want the single runs one after another)", args, want,
              run_args(keldo, args, b"", workdir))

    if plan["conditions"] and classic[2] == 0:
        data = filtered_data(case, parm, plan["conditions"])
        if data is not None:
            with open(os.path.join(workdir, FILTERED), "wb") as fh:
                fh.write(data)
            filtered_args = option_args(plan, parm, weighting, [table], [["-d", FILTERED]])
            want = run_args(keldo, filtered_args, b"", workdir)
            args = option_args(plan, parm, weighting, [table],
                               [["-i", c] for c in plan["conditions"]])
            check("CONDITIONS (want the run of %s: %s)" % (FILTERED, filtered_args),
                  args, want, run_args(keldo, args, b"", workdir))

    if classic[2] == 0:
        figures = every_code_tallies(case, parm, table)
        if figures is not None:
            args = option_args(dict(plan, layout=[]), parm, "u", [table], [["--json"]])
            got = run_args(keldo, args, b"", workdir)
            counted = json_tallies(got[0])
            check("EVERY CODE (want the figures of whole lines and 64-bit codes)", args,
                  (json.dumps(figures).encode() + b"\n", b"", 0),
                  (json.dumps(counted).encode() + b"\n" if counted else got[0], got[1], got[2]))
    return problems


def run_case(keldo, case, keep_dir=None, k=0):
    """Runs the case; returns whether it passed, the model's and the
    program's classic outputs, the option-mode runs that failed and the
    count of option-mode checks by kind."""
    tally = {}
    if keep_dir:
        workdir = os.path.join(keep_dir, "case-%05d" % k)
        if os.path.exists(workdir):
            shutil.rmtree(workdir)
        os.makedirs(workdir)
    else:
        workdir = tempfile.mkdtemp(prefix="keldo-diff-")
    try:
        actual = run_binary(keldo, case, workdir)
        expected = keldo_model.run(case.args, dict(case.files), case.stdin)
        problems = option_checks(keldo, case, actual, workdir, tally)
        if keep_dir:
            meta = os.path.join(workdir, ".case")
            os.makedirs(meta, exist_ok=True)
            with open(os.path.join(meta, "args.txt"), "w") as fh:
                fh.write("\n".join(case.args) + "\n")
            with open(os.path.join(meta, "stdin.bin"), "wb") as fh:
                fh.write(case.stdin)
            with open(os.path.join(meta, "expected.stdout"), "wb") as fh:
                fh.write(expected[0] if expected[0] is not None else b"<not compared>")
            with open(os.path.join(meta, "expected.stderr"), "wb") as fh:
                fh.write(expected[1])
            with open(os.path.join(meta, "expected.status"), "w") as fh:
                fh.write("%s\n" % expected[2])
        return compare(expected, actual) and not problems, expected, actual, problems, tally
    finally:
        if not keep_dir:
            shutil.rmtree(workdir, ignore_errors=True)


def show_bytes(b, limit=6000):
    if b is None:
        return "    <not compared>\n"
    lines = b.split(b"\n")
    out = []
    total = 0
    for i, ln in enumerate(lines):
        last = i == len(lines) - 1
        s = repr(ln + (b"" if last else b"\n"))[2:-1]
        if last and not ln:
            break
        out.append("    | " + s)
        total += len(s)
        if total > limit:
            out.append("    | ... (%d bytes in all)" % len(b))
            break
    return "\n".join(out) + "\n"


def diff_text(a, b, what):
    if a is None:
        return ""
    al = a.decode("latin-1").splitlines(keepends=True)
    bl = b.decode("latin-1").splitlines(keepends=True)
    d = difflib.unified_diff([repr(x) + "\n" for x in al], [repr(x) + "\n" for x in bl],
                             "model " + what, "keldo " + what, n=2)
    return "".join(d)


def describe(seed, k, case, expected, actual, title="MISMATCH"):
    s = ["=" * 72, "%s: seed %s case %d%s" % (title, seed, k,
                                             " (%s)" % case.note if case.note else "")]
    s.append("args:  %r" % (case.args,))
    s.append("stdin: %r" % (case.stdin,))
    for name, content in sorted(case.files.items()):
        s.append("file %r (%d bytes):" % (name, len(content)))
        s.append(show_bytes(content).rstrip("\n"))
    s.append("model  status %s, stdout:" % (expected[2],))
    s.append(show_bytes(expected[0]).rstrip("\n"))
    s.append("keldo  status %s, stdout:" % (actual[2],))
    s.append(show_bytes(actual[0]).rstrip("\n"))
    s.append("model  stderr: %r" % (expected[1],))
    s.append("keldo  stderr: %r" % (actual[1],))
    if expected[0] is not None and expected[0] != actual[0]:
        s.append(diff_text(expected[0], actual[0], "stdout"))
    if expected[1] != actual[1]:
        s.append(diff_text(expected[1], actual[1], "stderr"))
    return "\n".join(s)


def describe_problem(seed, k, case, problem):
    """An option-mode run that failed: its command line, what it should
    have given and what it gave."""
    title, args, stdin, want, got = problem
    s = ["=" * 72, "%s: seed %s case %d%s" % (title, seed, k,
                                             " (%s)" % case.note if case.note else "")]
    s.append("classic args: %r" % (case.args,))
    s.append("option args:  %r" % (args,))
    s.append("stdin: %r" % (stdin,))
    for name, content in sorted(case.files.items()):
        s.append("file %r (%d bytes):" % (name, len(content)))
        s.append(show_bytes(content).rstrip("\n"))
    s.append("wanted status %s, stdout:" % (want[2],))
    s.append(show_bytes(want[0]).rstrip("\n"))
    s.append("keldo  status %s, stdout:" % (got[2],))
    s.append(show_bytes(got[0]).rstrip("\n"))
    s.append("wanted stderr: %r" % (want[1],))
    s.append("keldo  stderr: %r" % (got[1],))
    if want[0] != got[0]:
        s.append(diff_text(want[0], got[0], "stdout").replace("model stdout", "wanted stdout"))
    return "\n".join(s)


def shrink(keldo, case):
    """Greedy reduction: drop data records, then parameter lines, while the
    case still fails."""
    def fails(c):
        return not run_case(keldo, c)[0]

    def split(b):
        return b.splitlines(keepends=True)

    changed = True
    while changed:
        changed = False
        for name in sorted(case.files):
            parts = split(case.files[name])
            i = 0
            while i < len(parts):
                trial = Case()
                trial.args, trial.stdin, trial.note = case.args, case.stdin, case.note
                trial.option = getattr(case, "option", None)
                trial.files = dict(case.files)
                trial.files[name] = b"".join(parts[:i] + parts[i + 1:])
                if fails(trial):
                    parts = parts[:i] + parts[i + 1:]
                    case = trial
                    changed = True
                else:
                    i += 1
    return case


BIG = 1000000


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--keldo", required=True)
    ap.add_argument("--cases", type=int, default=500)
    ap.add_argument("--seed", default="1")
    ap.add_argument("--keep", default=None)
    ap.add_argument("--only", type=int, default=None)
    ap.add_argument("--shrink", action="store_true")
    ap.add_argument("--jobs", type=int, default=os.cpu_count() or 4)
    ap.add_argument("--quiet", action="store_true", help="do not print mismatches")
    ap.add_argument("--big", type=int, default=0,
                    help="also run this many cases with data files of megabytes")
    ap.add_argument("--big-mb", type=float, default=6.0)
    a = ap.parse_args()
    keldo = os.path.abspath(a.keldo)
    if not os.access(keldo, os.X_OK):
        print("difftest: %s is not an executable" % keldo, file=sys.stderr)
        return 2
    if a.keep:
        os.makedirs(a.keep, exist_ok=True)
    # big cases are numbered from BIG on
    if a.only is not None:
        ks = [a.only]
    else:
        ks = list(range(a.cases)) + [BIG + b for b in range(a.big)]
    cases = {k: (gen_case(a.seed, k - BIG, big_mb=a.big_mb) if k >= BIG
                 else gen_case(a.seed, k)) for k in ks}
    passed = failed = 0
    tally = {}   # the option-mode checks made, by kind
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, a.jobs)) as ex:
        futs = {k: ex.submit(run_case, keldo, cases[k], a.keep, k) for k in ks}
        for k in ks:
            ok, expected, actual, problems, checks = futs[k].result()
            for kind, n in checks.items():
                tally[kind] = tally.get(kind, 0) + n
            if ok:
                passed += 1
                continue
            failed += 1
            if not a.quiet:
                if not compare(expected, actual):
                    print(describe(a.seed, k, cases[k], expected, actual))
                for problem in problems:
                    print(describe_problem(a.seed, k, cases[k], problem))
                if a.shrink:
                    small = shrink(keldo, cases[k])
                    _, e2, a2, p2, _ = run_case(keldo, small)
                    print(describe(a.seed, k, small, e2, a2, title="SHRUNK"))
                    for problem in p2:
                        print(describe_problem(a.seed, k, small, problem))
            sys.stdout.flush()
    print("option-mode checks: " + ", ".join("%d %s" % (n, kind.lower())
                                             for kind, n in sorted(tally.items())))
    print("%d passed, %d failed" % (passed, failed))
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
