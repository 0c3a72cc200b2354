"""The manual page renders without a warning (groff; mandoc's lint too where it is installed)
and agrees with the program.

As a reader sees it (man -l, and mandoc where it is installed), the page holds no escape left
over: no \\u, and a backslash only where the program writes one (the escapes \\t \\n \\r \\\\ of
tsv, a line continued in an example, the corner of a pretty table); and no word run into
another: every run of letters the page shows is one that its source writes, or a placeholder
set against the literal text beside it (xPARMFILE).

It must show every command form of --help in its synopsis and every option of --help in its
OPTIONS (and no other), the version --version prints, the commands of --help's examples in its
EXAMPLES, and the fixed words of every message the program can print and of the weighting
question. Beyond the words: the program is run into each fatal message of src/input/fatal.cc, each
note, the usage text and each usage error of option mode, in both modes where the mode can
print it; every message must be one of those the manual's DIAGNOSTICS lists (italic words
standing for what varies), the two forms of one condition under the same entry. The manual's
EXAMPLES are run on a copy of the bundled example and must end with status 0.
Usage: manual_check.py KELDO MANUAL_PAGE SOURCE_DIR
"""
import gzip
import os
import pty
import re
import shutil
import subprocess
import sys
import tempfile

TRY_HELP = "Try 'keldo --help' for more information."
# A fatal message builder of src/input/fatal.cc that no run can reach on purpose.
UNREACHABLE_BUILDERS = {"cannot_allocate"}


def string_literals(path):
    """The C++ string literals of a source file outside comments, escapes decoded, adjacent
    ones (with only blanks between them) joined."""
    with open(path, encoding="utf-8") as source:
        text = source.read()
    text = re.sub(r"^\s*#.*$", "", text, flags=re.M)
    token = re.compile(r'//[^\n]*|/\*.*?\*/|"((?:[^"\\\n]|\\.)*)"|\'(?:[^\'\\\n]|\\.)*\'', re.S)
    literals, last_end = [], None
    for match in token.finditer(text):
        if match.group(1) is None:
            continue  # a comment or a character literal
        value = match.group(1).encode().decode("unicode_escape")
        if last_end is not None and not text[last_end:match.start()].strip():
            literals[-1] += value
        else:
            literals.append(value)
        last_end = match.end()
    return literals


def pieces(text):
    """The fixed words of a message: the parts between printf conversions and line feeds."""
    for piece in re.split(r"%[-+ #0-9.*]*(?:ll|l|z)?[a-z]|\n", text):
        piece = re.sub(r"\s+", " ", piece).strip()
        if len(piece) >= 4 and re.search(r"[A-Za-z]{3}", piece):
            yield piece


def styled_lines(text):
    """Each line of grotty's overstruck output as (plain text, set of italic columns)."""
    lines = []
    for raw in text.splitlines():
        chars, italic = [], set()
        i = 0
        while i < len(raw):
            cluster = [raw[i]]
            while i + 2 < len(raw) and raw[i + 1] == "\b":
                i += 2
                cluster.append(raw[i])
            glyph = cluster[-1]
            if "_" in cluster[:-1] and glyph != "_":
                italic.add(len(chars))
            chars.append((glyph, len(cluster) > 1))
            i += 1
        lines.append(("".join(c for c, _ in chars), italic, [s for _, s in chars]))
    return lines


def sections(lines):
    """The rendered lines of each section (NAME, SYNOPSIS, ...), by heading."""
    found, name = {}, None
    for line in lines:
        text = line[0]
        if text and not text[0].isspace():
            name = text.strip()
            found.setdefault(name, [])
        elif name is not None:
            found[name].append(line)
    return found


def tag_of(line):
    """The tag of a .TP item: the leading words of the line that are set in bold or italic."""
    text, _, styled = line
    start = len(text) - len(text.lstrip())
    end = start
    for word in re.finditer(r"\S+", text):
        if word.start() < start:
            continue
        if not all(styled[word.start():word.end()]):
            break
        end = word.end()
    return start, end


def entries(section_lines):
    """The tagged items of a section (.TP paragraphs), each as its tags: (text, italic columns)
    pairs. A tag that fits in the indent shares its line with the body."""
    items, tags = [], []
    for line in section_lines:
        text, italic, _ = line
        if not text.strip():
            tags = []  # tags that no body follows are no item
            continue
        indent = len(text) - len(text.lstrip())
        start, end = tag_of(line)
        if indent == 7 and end > start:
            tag = (text[start:end], {c - start for c in italic if start <= c < end})
            if end == len(text.rstrip()):
                tags.append(tag)
                continue
            if end < 14 <= len(text) and not text[end:14].strip() and text[14] != " ":
                items.append(tags + [tag])
                tags = []
                continue
        if tags and indent > 7:
            items.append(tags)
        tags = []
    return items


def template(tag):
    """A pattern for the messages a tag stands for: its italic words match any text."""
    text, italic = tag
    pattern, i = "", 0
    while i < len(text):
        if i in italic:
            while i < len(text) and (i in italic or text[i] == " " and i + 1 in italic):
                i += 1
            pattern += ".+?"
        else:
            pattern += r"\s+" if text[i] == " " else re.escape(text[i])
            i += 1
    return re.compile(pattern)


# The macros of a page whose text, after the markup is taken away, is set without blanks
# between its arguments, each argument in one of two fonts by turns.
ALTERNATING = {"BR", "RB", "BI", "IB", "IR", "RI"}


def macro_arguments(text):
    """The arguments of a request line after its name, as the roff reader splits them."""
    return [a if q is None else q for q, a in
            ((m.group(1), m.group(2)) for m in re.finditer(r'"((?:[^"]|"")*)"|(\S+)', text))]


def plain_source(source):
    """The text of a page's source with its markup taken away, in pieces: each text line, and
    each argument of a macro, apart; an escape that prints nothing is dropped, a special
    character stands as a blank. Also the runs of letters set together on purpose: those of
    an alternating macro's argument and an italic (a placeholder) beside it."""
    def unescape(text):
        text = re.sub(r"\\f(?:\[[^]]*\]|\(..|.)|\\[&%c|^]", "", text)
        text = text.replace("\\-", "-").replace("\\e", "\\")
        return re.sub(r"\\(?:\[[^]]*\]|\(..|[ ~0])", " ", text)

    pieces, glued = [], set()
    for line in source.splitlines():
        if line.startswith(('.\\"', "'\\\"")):
            continue
        match = re.match(r"[.'](\S*)\s*(.*)", line)
        if match is None:
            pieces.append(unescape(line))
            continue
        name, arguments = match.group(1), [unescape(a) for a in macro_arguments(match.group(2))]
        pieces.extend(arguments)
        if name in ALTERNATING:
            for i in range(len(arguments) - 1):
                if "I" in (name[i % 2], name[(i + 1) % 2]):
                    left = re.search(r"[A-Za-z]*$", arguments[i]).group(0)
                    right = re.match(r"[A-Za-z]*", arguments[i + 1]).group(0)
                    if left and right:
                        glued.add(left + right)
    return pieces, glued


def rendered_faults(what, text, source_words, failures):
    """The faults a reader would see in the rendered `text` of the page."""
    for line in text.splitlines():
        if "\\u" in line:
            failures.append("%s shows a \\u: %r" % (what, line.strip()))
        for match in re.finditer(r"\\+", line):
            after = line[match.end():match.end() + 3]
            if match.group(0) == "\\\\" and not after[:1].isalnum():
                continue  # tsv's escape of a backslash
            if len(match.group(0)) == 1 and (
                    re.match(r"[tnr](?![A-Za-z0-9])", after)  # tsv's other escapes
                    or re.match(r"\s+[A-Za-z]{2}", after)  # a pretty table's corner
                    or not after.strip()):  # a command line continued
                continue
            failures.append("%s shows a stray escape %r: %r" % (
                what, match.group(0) + after, line.strip()))
    for word in sorted(set(re.findall(r"[A-Za-z]+", text)) - source_words):
        where = next(line for line in text.splitlines() if word in line)
        failures.append("%s runs words together: %r in %r" % (what, word, where.strip()))


def check_rendering(manual, failures):
    """Renders the page as a reader would, with man -l and with mandoc, and looks for
    warnings, escapes left over and words run together."""
    with open(manual, encoding="utf-8") as page:
        source = page.read()
    pieces, glued = plain_source(source)
    source_words = set(re.findall(r"[A-Za-z]+", "\n".join(pieces))) | glued
    env = dict(os.environ, LC_ALL="C.UTF-8", MANWIDTH="100")
    env.pop("MAN_KEEP_FORMATTING", None)
    renders = []
    if shutil.which("man") is not None:
        # No hyphenation: every word is whole on its line.
        run = subprocess.run(["man", "--nh", "--nj", "-l", manual], env=env,
                             capture_output=True, text=True)
        if run.returncode != 0 or run.stderr:
            failures.append("man -l warns:\n" + run.stderr)
        renders.append(("man -l", run.stdout))
    else:
        print("not rendered with man -l: man is missing (Debian package man-db)")
    if shutil.which("mandoc") is not None:
        run = subprocess.run(["mandoc", "-T", "utf8", manual], env=env, capture_output=True,
                             text=True)
        if run.returncode != 0 or run.stderr:
            failures.append("mandoc -T utf8 warns:\n" + run.stderr)
        renders.append(("mandoc", re.sub(r".\x08", "", run.stdout)))
    for what, text in renders:
        if len(text) < 10000:
            failures.append("%s renders only %d characters" % (what, len(text)))
        rendered_faults(what, text, source_words, failures)


def write_fixtures(directory, examples):
    """The files of the message runs: the bundled example and parameter files with faults."""
    for name in ("survey.dat", "tabparm.dat"):
        shutil.copy(os.path.join(examples, name), directory)
    with open(os.path.join(examples, "survey.dat"), "rb") as data:
        survey = data.read()
    whole = gzip.compress(survey * 20, mtime=0)
    damaged = bytearray(whole)
    damaged[-6] ^= 0xFF  # the CRC-32 of the member
    files = {
        "plain.par": "file survey.dat\nformat\nsex 6 6\nagegrp 5 5\n",
        "nodata.par": "file missing.dat\nformat\nsex 6 6\n",
        "nofile.par": "format\nsex 6 6\n",
        "bad.par": "file survey.dat\nformat\nsex 6\n",
        "badif.par": "file survey.dat\nformat\nsex 6 6\nif nosuch = 1\n",
        "badweights.par": "file survey.dat\nformat\nsex 6 6\nweights\nnosuch 1 2\n",
        "many.par": "file survey.dat\nformat\nsex 6 6\nmissing\n" + "sex 9\n" * 100,
        "codes.dat": "150\n  3\n 25\n",
        "codes.par": "file codes.dat\nformat\nc 1 3\nd 3 3\n",
        "strict.dat": " 1 2\n x 3\n 4 \n",
        "strict.par": "file strict.dat\nformat\nc 1 2\nd 3 4\n",
        # Weights of 18 decimal places in a field of 19 columns: 17 cases can pass what is
        # kept exactly; a blank weight gives the note.
        "weights.dat": "1.000000000000000001\n" * 20 + "1" + " " * 19 + "\n",
        "weights.par": "file weights.dat\nformat\nsex 1 1\nw 2 20\nwide 2 21\n",
        "blank.par": "file weights.dat\nformat\nsex 1 1\nw 2 2\n",
        # Four layers of 5 columns: more combinations of codes than a cell's key holds.
        "layers.par": "file survey.dat\nformat\nsex 6 6\na 1 5\nb 1 5\nc 1 5\nd 1 5\n",
        "replicate.par": "file weights.dat\nformat\nsex 1 1\nw 2 2\nr1 3 3\nr2 4 4\n",
        "broken.xml": "<?xml version=\"1.0\"?>\n<codeBook>\n<dataDscr>\n</codeBook>\n",
        "two.sps": "data list file='survey.dat' records=2\n /1 sex 6\n /2 agegrp 5.\n",
        # 1001 rows by 1000 columns with cases, more cells than a pretty table has.
        "wide.par": "file wide.dat\nformat\nincome 1 5\nregion 6 10\n",
        "wide.dat": "".join("%5d%5d\n" % (i + 1, i % 1000 + 1) for i in range(1001)),
        "grid.par": "file grid.dat\nformat\nincome 1 5\nregion 6 10\n",
        "grid.dat": "".join("%5d%5d\n" % (i, i) for i in range(3163)),
        # 16001 columns with cases, more than an xlsx worksheet is given room for.
        "xwide.par": "file xwide.dat\nformat\nincome 1 5\nregion 6 10\n",
        "xwide.dat": "".join("%5d%5d\n" % (i, i) for i in range(16001)),
        # Households and their persons; a person before any household.
        "nested.sps": "file type nested record=1 (a) file='nested.dat'.\nrecord type 'H'.\n"
                      "data list / region 2.\nrecord type 'P'.\ndata list / sex 2.\n"
                      "end file type.\n",
        "nested.dat": "P1\nH1\nP2\n",
        # A file whose reads fail (EIO): the memory of the reading process at address 0.
        "unreadable.par": "file /proc/self/mem\nformat\nsex 6 6\n",
    }
    binary = {"damaged.gz": bytes(damaged), "short.gz": whole[:-20],
              "trailing.gz": whole + b"junk\n"}
    for name in binary:
        files[name.replace(".gz", ".par")] = "file %s\nformat\nsex 6 6\n" % name
    for name, text in files.items():
        with open(os.path.join(directory, name), "w", encoding="ascii") as out:
            out.write(text)
    for name, data in binary.items():
        with open(os.path.join(directory, name), "wb") as out:
            out.write(data)
    return binary["damaged.gz"]


def write_partials(keldo, directory):
    """Partials of the example for the messages of --merge: two of different tables, ranges
    that leave a gap or overlap, and one changed after it was written."""
    runs = {"sex.partial": ["sex"], "agegrp.partial": ["agegrp"],
            "head.partial": ["--range=0:100", "sex"], "tail.partial": ["--range=200:", "sex"],
            "middle.partial": ["--range=50:300", "sex"],
            "classic.partial": ["--output-format=classic", "sex"]}
    for name, arguments in runs.items():
        with open(os.path.join(directory, name), "wb") as out:
            subprocess.run([keldo, "-u", "--partial", "-p", "plain.par"] + arguments,
                           cwd=directory, stdout=out, check=True)
    with open(os.path.join(directory, "sex.partial"), "rb") as written:
        text = written.read()
    with open(os.path.join(directory, "changed.partial"), "wb") as out:
        out.write(text.replace(b'"missing": 0', b'"missing": 1', 1))


def message_cases(damaged):
    """(what prints it, classic arguments, option arguments, status, standard input, standard
    output); None for a mode that cannot print it."""
    full = "/dev/full" if os.path.exists("/dev/full") else None
    cases = [
        ("cannot_open_parameter_file", ["sex", "-nosuch.par"], ["-u", "-p", "nosuch.par", "sex"]),
        ("cannot_open_data_file", ["sex", "-nodata.par"], ["-u", "-p", "nodata.par", "sex"]),
        ("cannot_open_data_file", None, ["-u", "-p", "plain.par", "-d", "missing.dat", "sex"]),
        ("invalid_variable_name", ["nosuch", "-plain.par"], ["-u", "-p", "plain.par", "nosuch"]),
        ("invalid_variable_name", ["sex", "-badif.par"], ["-u", "-p", "badif.par", "sex"]),
        ("invalid_variable_name", ["sex", "-badweights.par"], ["-w", "-p", "badweights.par", "sex"],
         1, b"y"),
        ("too_many_missing_values", ["sex", "-many.par"], ["-u", "-p", "many.par", "sex"]),
        ("bad_parameter_line", ["sex", "-bad.par"], ["-u", "-p", "bad.par", "sex"]),
        ("no_data_file", ["sex", "-nofile.par"], ["-u", "-p", "nofile.par", "sex"]),
        ("no_weights", None, ["-w", "-p", "plain.par", "sex"]),
        ("corrupt_compressed_data", ["sex", "-damaged.par"], ["-u", "-p", "damaged.par", "sex"]),
        ("corrupt_compressed_data", ["sex", "-short.par"], ["-u", "-p", "short.par", "sex"]),
        ("corrupt_compressed_data", ["sex", "-trailing.par"], ["-u", "-p", "trailing.par", "sex"]),
        ("corrupt_compressed_data", None, ["-u", "-p", "plain.par", "-d", "-", "sex"], 1, damaged),
        ("bad_data_field", None, ["--strict", "-u", "-p", "strict.par", "c"]),
        ("data_field_past_end", None, ["--strict", "-u", "-p", "strict.par", "d"]),
        ("weight_sums_too_large", None, ["-p", "weights.par", "--weight-field=w", "sex"]),
        ("weight_field_too_wide", None, ["-p", "weights.par", "--weight-field=wide", "sex"]),
        ("field_too_wide", None, ["-p", "weights.par", "--csv", "w"]),
        ("layers_too_wide", None, ["-u", "-p", "layers.par", "--csv", "-t", "sex,sex,a,b,c,d"]),
        ("replicate_weight_repeated", None, ["-p", "replicate.par", "--weight-field=w",
                                             "--replicate-weights=r1,r1", "sex"]),
        ("too_few_replicate_weights", None, ["-p", "replicate.par", "--weight-field=w",
                                             "--replicate-weights=r1", "sex"]),
        ("note", None, ["-p", "blank.par", "--weight-field=w", "sex"], 0),
        ("bad_dictionary", None, ["-u", "-p", "broken.xml", "sex"]),
        ("record_before_top", None, ["-p", "nested.sps", "--csv", "sex"]),
        ("below_the_unit", None, ["-p", "nested.sps", "--csv", "--unit=H", "sex"]),
        ("unsupported_in_dictionary", None, ["-u", "-p", "two.sps", "sex"]),
        ("too_large_for_pretty", None, ["-u", "-p", "wide.par", "--pretty", "income", "region"]),
        ("too_large_for_zeros", None, ["-u", "-p", "grid.par", "--csv", "--zeros", "income",
                                       "region"]),
        ("too_large_for_xlsx", None, ["-u", "-p", "xwide.par", "--output-format=xlsx",
                                      "income", "region"]),
        ("cannot_make_workbook", None, ["-u", "-p", "plain.par", "--output-format=xlsx", "sex"]),
        ("range_needs_a_file", None, ["-u", "-p", "plain.par", "-d", "-", "--range=0:9", "sex"],
         1, b"1\n"),
        ("cannot_open_partial", None, ["--merge", "nosuch.partial"]),
        ("bad_partial", None, ["--merge", "plain.par"]),
        ("partial_checksum_mismatch", None, ["--merge", "--csv", "sex.partial", "changed.partial"]),
        ("partials_differ", None, ["--merge", "--csv", "sex.partial", "agegrp.partial"]),
        ("partial_of_other_reports", None, ["--merge", "--output-format=classic", "sex.partial"]),
        ("partial_of_other_reports", None, ["--merge", "classic.partial"]),
        ("partial_of_other_reports", None, ["--merge", "--csv", "classic.partial"]),
        ("partials_overlap", None,
         ["--merge", "--csv", "head.partial", "middle.partial", "tail.partial"]),
        ("partials_leave_a_gap", None, ["--merge", "--csv", "head.partial", "tail.partial"]),
        ("cannot_read_file", ["sex", "-unreadable.par"], ["-u", "-p", "unreadable.par", "sex"]),
        ("no_records_note", None, ["-u", "-p", "plain.par", "-d", "-", "sex"], 0, b""),
        ("note", ["c", "-codes.par"], ["-u", "--output-format=classic", "-p", "codes.par", "c"], 0),
        ("note", ["c", "d", "xcodes.par"],
         ["-u", "--output-format=classic", "-p", "codes.par", "c", "d"], 0),
        ("usage", [], None, 2),
    ]
    if full is not None:
        cases.append(("cannot_write_output", ["sex", "-plain.par"],
                      ["-u", "-p", "plain.par", "sex"], 1, b"", full))
        cases.append(("cannot_write_output", None,
                      ["-u", "-p", "plain.par", "-o", full, "sex"]))
    cases.append(("cannot_open_output_file", None,
                  ["-u", "-p", "plain.par", "-o", "nodir/out", "sex"]))
    if fault_environment("file_changed_while_read") is not None:
        cases.append(("file_changed_while_read", ["sex", "-plain.par"],
                      ["-u", "-p", "plain.par", "sex"]))
    for arguments in (["-x"], ["--nosuch=1"], ["-t"], ["--table"], ["--quiet=1", "sex"],
                      ["--t", "sex"], ["-j", "0", "sex"], ["-u", "-i", "sex 1", "sex"],
                      ["-u", "sex", "agegrp", "region"], ["-u"], ["-u", "-w", "sex"],
                      ["-d", "-", "sex"], ["--output-format=xml", "sex"],
                      ["--percent=cell", "sex"], ["--write-parameters", "-p", "plain.par"],
                      ["--range=9:1", "sex"], ["--range=0:9223372036854775808", "sex"],
                      ["--merge"], ["--merge", "-u", "sex.partial"],
                      ["--partial", "--csv", "sex"], ["-o", "", "sex"],
                      ["--unit=", "sex"], ["-p", "plain.par", "--unit=H", "sex"],
                      ["-p", "nested.sps", "--unit=X", "--csv", "sex"],
                      ["-p", "nested.sps", "--strict", "--csv", "sex"],
                      ["-p", "nested.sps", "--output-format=classic", "sex"]):
        cases.append(("option", None, arguments, 2))
    # A workbook is not written to a terminal.
    cases.append(("option", None, ["-u", "-p", "plain.par", "--output-format=xlsx", "sex"], 2,
                  b"", "tty"))
    defaults = (1, b"", None)  # status 1, nothing on standard input, output discarded
    return [case + defaults[len(case) - 3:] for case in cases]


def fault_environment(kind):
    """The environment of the runs of `kind` that need the reads of the data to go wrong: the
    library of KELDO_READ_FAULT (tests/read_fault.cc) preloaded; None where it is not given.
    A workbook's run is given a temporary directory that does not exist."""
    if kind == "cannot_make_workbook":
        return dict(os.environ, TMPDIR="nosuch-directory")
    library = os.environ.get("KELDO_READ_FAULT")
    if kind != "file_changed_while_read" or not library or not os.path.exists(library):
        return None
    env = dict(os.environ)
    env.update({"LD_PRELOAD": library, "KELDO_FAULT_FILE": "survey.dat", "KELDO_FAULT_AT": "100",
                "KELDO_FAULT_END": "1",
                "ASAN_OPTIONS": env.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0"})
    return env


def run_message(keldo, directory, arguments, stdin, stdout, env=None):
    """The status and the message lines of one run (standard error, or the usage text)."""
    if stdout == "tty":  # standard output a terminal
        leader, follower = pty.openpty()
        try:
            run = subprocess.run([keldo] + arguments, cwd=directory, input=stdin,
                                 stdout=follower, stderr=subprocess.PIPE, timeout=60, env=env)
        finally:
            os.close(follower)
            os.close(leader)
    else:
        with open(stdout or os.devnull, "wb") as out:
            run = subprocess.run([keldo] + arguments, cwd=directory, input=stdin, stdout=out,
                                 stderr=subprocess.PIPE, timeout=60, env=env)
    err = run.stderr.decode("utf-8", "replace")
    err = err.replace("Weights have been detected. Do you want weighted output (y or n) ", "")
    return run.returncode, [line for line in err.splitlines() if line.strip()]


def check_messages(keldo, source_dir, diagnostics, failures):
    items = entries(diagnostics)
    templates = [(index, template(tag)) for index, tags in enumerate(items) for tag in tags]

    def entry_of(message):
        message = re.sub(r"\s+", " ", message.strip())
        for index, pattern in templates:
            if pattern.fullmatch(message):
                return index
        failures.append("the manual's DIAGNOSTICS lists no message like %r" % message)
        return None

    with open(source_dir + "/input/fatal.cc", encoding="utf-8") as source:
        builders = set(re.findall(r"^FatalError (\w+)\(", source.read(), re.M))
    examples = os.path.join(source_dir, os.pardir, "examples")
    with tempfile.TemporaryDirectory(prefix="keldo-manual-") as directory:
        damaged = write_fixtures(directory, examples)
        write_partials(keldo, directory)
        cases = message_cases(damaged)
        for kind, classic, options, status, stdin, stdout in cases:
            found = {}
            for mode, arguments in (("classic", classic), ("option", options)):
                if arguments is None:
                    continue
                if kind == "usage":
                    with tempfile.TemporaryFile() as out:
                        code = subprocess.run([keldo] + arguments, cwd=directory, stdout=out,
                                              stderr=subprocess.DEVNULL).returncode
                        out.seek(0)
                        lines = out.read().decode().split("\n")
                        lines = [line for line in lines if line.strip()]
                else:
                    code, lines = run_message(keldo, directory, arguments, stdin, stdout,
                                              fault_environment(kind))
                what = "keldo %s (%s)" % (" ".join(arguments), kind)
                if code != status:
                    failures.append("%s: status %d, not %d" % (what, code, status))
                if mode == "option" and status == 2:
                    # A condition that cannot be read is shown, a caret under where it goes
                    # wrong, between the message and the hint.
                    if len(lines) == 4 and lines[1].startswith("  ") and \
                            re.fullmatch(r"  \s*\^", lines[2]):
                        lines = [lines[0], lines[3]]
                    if lines[1:] != [TRY_HELP]:
                        failures.append("%s: not a message and %r: %r" % (what, TRY_HELP, lines))
                    lines = lines[:1]
                if kind == "note":
                    lines = [line for line in lines if re.search("not counted", line, re.I)]
                if len(lines) != 1:
                    failures.append("%s: not one message line: %r" % (what, lines))
                    continue
                found[mode] = entry_of(lines[0])
            if len(found) == 2 and None not in found.values() and \
                    found["classic"] != found["option"]:
                failures.append("keldo %s: the manual lists its two forms under different "
                                "entries" % " ".join(options))
    reached = {case[0] for case in cases}
    # Without the library that makes reads go wrong, a file is never cut short on purpose.
    unreachable = UNREACHABLE_BUILDERS | (
        {"file_changed_while_read"} if fault_environment("file_changed_while_read") is None
        else set())
    for builder in sorted(builders - reached - unreachable):
        failures.append("no run of manual_check.py prints the message of %s in src/fatal.cc; "
                        "add one to message_cases" % builder)


def check_examples(keldo, source_dir, commands, failures):
    """Runs each EXAMPLES command in a copy of examples/, with study.par a copy of its
    tabparm.dat, survey.dat.gz made from its data and examples/ standing for itself."""
    examples = os.path.join(source_dir, os.pardir, "examples")
    with tempfile.TemporaryDirectory(prefix="keldo-examples-") as directory:
        for name in os.listdir(examples):
            if os.path.isfile(os.path.join(examples, name)):  # not the recipes of distributed/
                shutil.copy(os.path.join(examples, name), directory)
        shutil.copy(os.path.join(examples, "tabparm.dat"), os.path.join(directory, "study.par"))
        with open(os.path.join(examples, "survey.dat"), "rb") as data:
            with gzip.open(os.path.join(directory, "survey.dat.gz"), "wb") as out:
                out.write(data.read())
        os.symlink(".", os.path.join(directory, "examples"))
        env = dict(os.environ)
        env["PATH"] = os.path.dirname(os.path.abspath(keldo)) + os.pathsep + env["PATH"]
        for command in commands:
            tools = re.findall(r"(?:^|\|)\s*(\w+)", command)
            missing = [tool for tool in tools if shutil.which(tool, path=env["PATH"]) is None]
            if missing:
                print("not run, %s missing: %s" % (" ".join(missing), command))
                continue
            run = subprocess.run(["sh", "-c", command], cwd=directory, env=env,
                                 stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
            if run.returncode != 0:
                failures.append("the example %r ends with status %d: %s" % (
                    command, run.returncode, run.stderr.decode("utf-8", "replace").strip()))


def main():
    keldo, manual, source_dir = sys.argv[1:4]
    failures = []
    groff = shutil.which("groff")
    if groff is None:
        print("skipped: groff is missing (Debian package groff-base)")
        return 77
    lint = subprocess.run([groff, "-man", "-Tutf8", "-ww", "-z", manual],
                          capture_output=True, text=True)
    if lint.returncode != 0 or lint.stderr:
        failures.append("groff warns:\n" + lint.stderr)
    check_rendering(manual, failures)
    mandoc = shutil.which("mandoc")
    if mandoc is not None:
        lint = subprocess.run([mandoc, "-Tlint", "-W", "all", manual], capture_output=True,
                              text=True)
        if lint.returncode != 0 or lint.stdout or lint.stderr:
            failures.append("mandoc -Tlint finds:\n" + lint.stdout + lint.stderr)
    # One very long line per paragraph, in plain ASCII: nothing is hyphenated or stretched.
    rendered = subprocess.run([groff, "-man", "-Tascii", "-rLL=5000n", "-P-cbou", manual],
                              capture_output=True, text=True, check=True).stdout
    flat = re.sub(r"[ \t]+", " ", rendered)
    # The same, overstruck: bold and italic words are told apart from plain ones.
    overstruck = subprocess.run([groff, "-man", "-Tascii", "-rLL=5000n", "-P-c", manual],
                                capture_output=True, text=True, check=True).stdout
    parts = sections(styled_lines(overstruck))
    for name in ("SYNOPSIS", "OPTIONS", "DIAGNOSTICS", "EXAMPLES"):
        if name not in parts:
            failures.append("the manual has no section " + name)
            parts[name] = []

    synopsis = rendered.split("SYNOPSIS", 1)[1].split("DESCRIPTION", 1)[0]
    synopsis_lines = {line.strip() for line in synopsis.splitlines() if line.strip()}
    help_text = subprocess.run([keldo, "--help"], capture_output=True, text=True,
                               check=True).stdout
    forms = []
    for line in help_text.splitlines():
        match = re.match(r"  (keldo \S.*?)(?:  |$)", line)
        if match:
            first, *others = match.group(1).split(" | ")
            forms.append(first)
            forms.extend("keldo " + other for other in others)
    if len(forms) < 7:
        failures.append("--help shows %d command forms: %r" % (len(forms), forms))
    for form in forms:
        if form not in synopsis_lines:
            failures.append("the synopsis lacks the form of --help: " + form)
    for keyword in re.findall(r"^  (file|if|format|labels|weights|missing)\b", help_text, re.M):
        if not re.search(r"^ *%s\b" % keyword, rendered, re.M):
            failures.append("the manual does not describe the section " + keyword)

    # The options: those of --help, each with its argument, are the tags of OPTIONS.
    help_options = set(re.findall(r"^ {2,6}(-\w, --\S+|--\S+)(?: {2,}|$)", help_text, re.M))
    if len(help_options) < 10:
        failures.append("--help shows %d options: %r" % (len(help_options), help_options))
    manual_options = {tag for tags in entries(parts["OPTIONS"]) for tag, _ in tags
                      if tag.startswith("-")}
    for option in sorted(help_options - manual_options):
        failures.append("the manual's OPTIONS lacks the option of --help: " + option)
    for option in sorted(manual_options - help_options):
        failures.append("the manual's OPTIONS has an option --help does not show: " + option)

    # The examples: those of --help are in EXAMPLES, and every one of EXAMPLES runs.
    example_commands = [tag for tags in entries(parts["EXAMPLES"]) for tag, _ in tags]
    help_examples = help_text.split("\nExamples:\n", 1)[-1].split("\n\n", 1)[0]
    for command in re.findall(r"^    (\S.*?)(?:  |$)", help_examples, re.M):
        if command not in example_commands:
            failures.append("the manual's EXAMPLES lacks the example of --help: " + command)
    check_examples(keldo, source_dir, example_commands, failures)

    version = subprocess.run([keldo, "--version"], capture_output=True, text=True,
                             check=True).stdout.strip()
    footer = [line for line in rendered.splitlines() if line.strip()][-1]
    if version not in footer:
        failures.append("the manual's footer %r lacks %r" % (footer.strip(), version))

    # The fixed words of every message: the fatal messages in both forms, the notes, the usage
    # text, the weighting question and the usage errors of option mode.
    texts = (string_literals(source_dir + "/input/fatal.cc") +
             string_literals(source_dir + "/app/driver.h"))
    for name in ("report/report_classic.cc", "report/formats.cc"):
        texts += [t for t in string_literals(source_dir + "/" + name)
                  if re.search("not counted", t, re.I)]
    # Elsewhere only the literals that are sentences: not the help text (nor the templates of its
    # lines on the formats), option names or the option string of getopt_long.
    for name in ("app/driver.cc", "app/command_line.cc", "app/replicate_options.cc"):
        texts += [t for t in string_literals(source_dir + "/" + name)
                  if " " in t.strip() and not t.startswith(("Usage:", "      --"))]
    for text in texts:
        for piece in pieces(text):
            if piece not in flat:
                failures.append("the manual lacks the program's words: %r" % piece)

    check_messages(keldo, source_dir, parts["DIAGNOSTICS"], failures)
    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
