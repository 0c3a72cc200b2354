"""The html report in a real browser: headless Chromium loads each page of a few runs, with
every host name unresolvable, dumps its DOM and takes a screenshot. For each page it checks that

  - the page is valid UTF-8 and holds no script, no style sheet or image it would load;
  - every cell of every table of the DOM (one-way, two-way grid, two-way list, accounting,
    statistics) says the numbers and labels of the json report of the same run;
  - each chart has one bar per code (one-way) or per cell of the grid (two-way, grouped by
    column), carrying the json report's percentage, its height in proportion to it; a table
    of too many bars, or without cases, has a line in place of its chart;
  - the browser made no request for the page (its network log holds none that the page
    started, and it read no file but the page) and logged no console message;
  - the screenshot is not blank: it holds text and the first colour of the bars.
A page that loads an image from the network and logs an error must fail the same checks, so
that the checks are known to see what they look for.

Usage: html_browser_check.py KELDO  (exit status 77, skipped, when chromium is missing)
"""
import decimal
import html.parser
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib

CHROMIUM_FLAGS = ["--headless", "--no-sandbox", "--disable-gpu", "--hide-scrollbars",
                  "--host-resolver-rules=MAP * ~NOTFOUND", "--no-first-run",
                  "--disable-background-networking", "--disable-component-update",
                  "--disable-sync", "--disable-extensions", "--disable-default-apps",
                  "--enable-logging=stderr", "--v=1"]
EN_DASH = "\u2013"


class Node:
    def __init__(self, tag, attrs, parent):
        self.tag, self.attrs, self.parent, self.children = tag, dict(attrs), parent, []

    def text(self):
        return "".join(c if isinstance(c, str) else c.text() for c in self.children)

    def all(self, tag):
        for child in self.children:
            if isinstance(child, Node):
                if child.tag == tag:
                    yield child
                yield from child.all(tag)

    def kids(self, tag):
        return [c for c in self.children if isinstance(c, Node) and c.tag == tag]


VOID = {"meta", "link", "br", "img", "input", "hr", "col", "source", "wbr"}


class TreeBuilder(html.parser.HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.root = self.at = Node("#document", [], None)

    def handle_starttag(self, tag, attrs):
        node = Node(tag, attrs, self.at)
        self.at.children.append(node)
        if tag not in VOID:
            self.at = node

    def handle_startendtag(self, tag, attrs):
        self.at.children.append(Node(tag, attrs, self.at))

    def handle_endtag(self, tag):
        node = self.at
        while node is not None and node.tag != tag:
            node = node.parent
        if node is not None and node.parent is not None:
            self.at = node.parent

    def handle_data(self, data):
        self.at.children.append(data)


def parse(text):
    builder = TreeBuilder()
    builder.feed(text)
    return builder.root


def shown(label):
    """A label as the page shows it: control characters as spaces."""
    return "" if label is None else re.sub(r"[\x00-\x1f\x7f-\x9f]", " ", label)


def heading(code):
    return str(code["code"]) + ("" if code["label"] is None else " " + shown(code["label"]))


def number(pattern, value):
    """A number as the page shows it: none (the json report's null) as an en dash."""
    return EN_DASH if value is None else pattern % value


def pct(value):
    return number("%.1f", value)


def share(part, whole):
    return None if whole == 0 else float(part) / float(whole) * 100.0


def weighted_text(value, document):
    if document.get("weight_places") is not None:
        return str(value)  # the exact decimal, as the json report writes it
    return "%.2f" % value


def plain(cell):
    return cell.text().replace(",", "")


def cells_of(row):
    return [c for c in row.children if isinstance(c, Node) and c.tag in ("th", "td")]


class Checker:
    def __init__(self, name):
        self.name, self.failures = name, []

    def equal(self, got, want, what):
        if got != want:
            self.failures.append("%s: %s: %r, not %r" % (self.name, what, got, want))

    def check(self, condition, what):
        if not condition:
            self.failures.append("%s: %s" % (self.name, what))


def check_one_way(c, table_node, table, document):
    weighted = document["weighted"]
    body = table_node.kids("tbody")[0].kids("tr")
    c.equal(len(body), len(table["codes"]), "lines of the one-way table")
    for row, code in zip(body, table["codes"]):
        got = [x.text() for x in cells_of(row)]
        want = [str(code["code"]), shown(code["label"]), str(code["count"])]
        if weighted:
            want.append(weighted_text(code["weighted"], document))
        want += [pct(code["percent"]), pct(code["cumulative_percent"])]
        got[2:] = [g.replace(",", "") for g in got[2:]]
        c.equal(got, want, "code %s" % code["code"])
        c.equal(cells_of(row)[0].tag + cells_of(row)[0].attrs.get("scope", ""), "throw",
                "the code's header cell")
    total = [x.text().replace(",", "") for x in cells_of(table_node.kids("tfoot")[0].kids("tr")[0])]
    whole = table.get("weighted_total", table["counted"])
    want = ["Total", "", str(table["counted"])]
    if weighted:
        want.append(weighted_text(whole, document))
    want += [pct(share(whole, whole)), ""]
    c.equal(total, want, "the Total line")


def zero_text(document):
    places = document.get("weight_places")
    if places is None:
        return "0.00"
    return "0" if places == 0 else "0." + "0" * places


def grid_values(table, document, lines):
    """The text of each line of each block of the two-way grid, from the json report: a list
    of (heading, [(line name, [values...]), ...])."""
    weighted = document["weighted"]
    cells = {(x["row"], x["column"]): x for x in table["cells"]}
    whole = table.get("weighted_total", table["counted"])

    def w(x):
        return x.get("weighted", x["count"]) if weighted else x["count"]

    def zero_or_none(denominator):
        return None if denominator == 0 else 0.0

    blocks = []
    for row in table["rows"] + [None]:
        values = {k: [] for k in ("count", "weighted", "row %", "column %", "total %")}
        for column in table["columns"]:
            if row is None:  # the Total block: the columns' totals
                values["count"].append(str(column["count"]))
                values["weighted"].append(weighted_text(w(column), document))
                values["row %"].append(pct(column["percent"]))
                values["column %"].append(pct(share(w(column), w(column))))
                values["total %"].append(pct(column["percent"]))
                continue
            cell = cells.get((row["code"], column["code"]))
            if cell is None:
                values["count"].append("0")
                values["weighted"].append(zero_text(document))
                values["row %"].append(pct(zero_or_none(w(row))))
                values["column %"].append(pct(zero_or_none(w(column))))
                values["total %"].append(pct(zero_or_none(whole)))
                continue
            values["count"].append(str(cell["count"]))
            values["weighted"].append(weighted_text(w(cell), document))
            values["row %"].append(pct(cell["row_percent"]))
            values["column %"].append(pct(cell["column_percent"]))
            values["total %"].append(pct(cell["percent"]))
        if row is None:
            margin, percent = {"count": table["counted"], "weighted": whole}, share(whole, whole)
        else:
            margin, percent = row, row["percent"]
        values["count"].append(str(margin["count"]))
        values["weighted"].append(weighted_text(w(margin), document))
        values["row %"].append(pct(share(w(margin), w(margin))))
        values["column %"].append(pct(percent))
        values["total %"].append(pct(percent))
        blocks.append(("Total" if row is None else heading(row),
                       [(line, values[line]) for line in lines]))
    return blocks


def check_two_way_grid(c, table_node, table, document, lines):
    head = [x.text() for x in cells_of(table_node.kids("thead")[0].kids("tr")[0])]
    c.equal(head[1:], [heading(x) for x in table["columns"]] + ["Total"], "the column headings")
    bodies = table_node.kids("tbody")
    want = grid_values(table, document, lines)
    c.equal(len(bodies), len(want), "blocks of the grid")
    for body, (name, block) in zip(bodies, want):
        rows = body.kids("tr")
        c.equal(len(rows), len(block), "lines of block %s" % name)
        for i, (row, (line, values)) in enumerate(zip(rows, block)):
            got = cells_of(row)
            if i == 0:
                c.equal((got[0].text(), got[0].attrs.get("scope"), got[0].attrs.get("rowspan")),
                        (name, "rowgroup", str(len(block))), "the heading of block " + name)
                got = got[1:]
            c.equal(got[0].text(), line, "a line's name in block " + name)
            c.equal([plain(x) for x in got[1:]], values, "%s of %s" % (line, name))


def check_two_way_list(c, table_node, table, document, lines):
    rows = {x["code"]: x for x in table["rows"]}
    columns = {x["code"]: x for x in table["columns"]}
    body = table_node.kids("tbody")[0].kids("tr")
    c.equal(len(body), len(table["cells"]), "lines of the list of cells")
    for row, cell in zip(body, table["cells"]):
        want = [heading(rows[cell["row"]]), heading(columns[cell["column"]]), str(cell["count"])]
        if "weighted" in lines:
            want.append(weighted_text(cell["weighted"], document))
        for line, key in (("row %", "row_percent"), ("column %", "column_percent"),
                          ("total %", "percent")):
            if line in lines:
                want.append(pct(cell[key]))
        c.equal([x.text() if i < 2 else plain(x) for i, x in enumerate(cells_of(row))], want,
                "the cell %s,%s" % (cell["row"], cell["column"]))


def check_statistics(c, section, table):
    s = table["statistics"]
    found = [t for t in section.all("table") if t.attrs.get("class") == "statistics"]
    want = []
    if s["chi_square"] is not None:
        for name, key in (("Pearson chi-square", "chi_square"),
                          ("Likelihood-ratio chi-square", "likelihood_ratio")):
            want.append([name, number("%.4f", s[key]["value"]), str(s[key]["df"]),
                         number("%.4g", s[key]["p"])])
        want.append(["Cram\u00e9r's V", number("%.4f", s["cramers_v"]), "", ""])
    if s["min_expected"] is not None:
        want.append(["Smallest expected count", number("%.2f", s["min_expected"]), "", ""])
        want.append(["Cells expected below 5", str(s["expected_below_5"]), "", ""])
    if not want:
        c.check(not found, "a statistics table without statistics")
        return
    got = [[plain(x) for x in cells_of(r)] for r in found[0].kids("tbody")[0].kids("tr")]
    c.equal(got, want, "the statistics")
    caption = found[0].kids("caption")[0].text()
    c.equal("from the weighted counts" in caption, s["from_weighted_counts"], "the basis")
    if "weights_normalised_to" in s:
        c.check("normalised to %s cases" % format(s["weights_normalised_to"], ",") in caption,
                "the normalised weights: " + caption)


def check_chart(c, section, table, most_bars):
    two_way = len(table["variables"]) == 2
    bars_wanted = []  # (data attributes, percent or None)
    if two_way:
        cells = {(x["row"], x["column"]): x for x in table["cells"]}
        for column in table["columns"]:
            for row in table["rows"]:
                cell = cells.get((row["code"], column["code"]))
                value = cell["column_percent"] if cell else (
                    None if share(0, column.get("weighted", column["count"])) is None else 0.0)
                bars_wanted.append(({"data-row": str(row["code"]),
                                     "data-column": str(column["code"])}, value))
    else:
        for code in table["codes"]:
            bars_wanted.append(({"data-code": str(code["code"])}, code["percent"]))
    bars_wanted = [(a, None if v is None else float(v)) for a, v in bars_wanted]
    svgs = list(section.all("svg"))
    if not bars_wanted or len(bars_wanted) > most_bars:
        c.equal(len(svgs), 0, "charts of a table of %d bars" % len(bars_wanted))
        c.check(any(p.attrs.get("class") == "no-chart" for p in section.all("p")),
                "no line says why there is no chart")
        return
    c.equal(len(svgs), 1, "charts")
    if not svgs:
        return
    rects = [r for r in svgs[0].all("rect") if "bar" in r.attrs.get("class", "").split()]
    c.equal(len(rects), len(bars_wanted), "bars")
    ratio = None
    for rect, (attributes, value) in zip(rects, bars_wanted):
        c.equal({k: rect.attrs.get(k) for k in attributes}, attributes, "a bar's codes")
        got = rect.attrs.get("data-percent")
        c.equal(None if got is None else float(got), value, "the percentage of %r" % attributes)
        height = float(rect.attrs["height"])
        if not value:
            c.equal(height, 0.0, "the height of a bar of %r" % value)
            continue
        ratio = ratio or height / abs(value)
        c.check(abs(height - abs(value) * ratio) <= 0.002 + 1e-6 * height,
                "the height %r of the bar of %r is not in proportion (%r a percent)"
                % (height, value, ratio))
        c.check(rect.kids("title") and rect.kids("title")[0].text(), "a bar without a title")


def check_page(c, page, dom_text, document, percents, most_bars):
    try:
        text = page.decode("utf-8")
    except UnicodeDecodeError as error:
        c.failures.append("%s: the page is not UTF-8: %s" % (c.name, error))
        return
    for pattern in (r"<script", r"<link", r"<img", r"<iframe", r"\bsrc=", r"\bhref=",
                    r"url\(", r"@import"):
        c.check(not re.search(pattern, text, re.I), "the page holds " + pattern)
    dom = parse(dom_text)
    head = {}
    for dl in dom.all("dl"):
        if dl.attrs.get("class") == "run":
            key = None
            for child in dl.children:
                if isinstance(child, Node):
                    if child.tag == "dt":
                        key = child.text()
                    elif child.tag == "dd":
                        head.setdefault(key, []).append(child.text())
    c.equal(head.get("Records read"), [format(document["records"], ",")], "records read")
    c.equal(head.get("Parameter file"), [document["parameter_file"]], "the parameter file")
    sections = [s for s in dom.all("section")]
    c.equal(len(sections), len(document["tables"]), "sections")
    for section, table in zip(sections, document["tables"]):
        c.name = "%s, table %s" % (c.name.split(",")[0], " by ".join(table["variables"]))
        c.check(" by ".join(table["variables"]) in section.kids("h2")[0].text(), "the title")
        tables = [t for t in section.all("table") if t.attrs.get("class") != "statistics"]
        c.equal(len(tables), 1, "tables of a section")
        c.check(tables[0].kids("caption"), "a table without a caption")
        for th in tables[0].all("th"):
            c.check(th.attrs.get("scope") in ("col", "row", "rowgroup"), "a th without a scope")
        kind = tables[0].attrs.get("class")
        lines = ["count"] + (["weighted"] if document["weighted"] else []) + percents
        if len(table["variables"]) == 1:
            c.equal(kind, "one-way", "the kind of table")
            check_one_way(c, tables[0], table, document)
        elif kind == "two-way":
            check_two_way_grid(c, tables[0], table, document, lines)
        else:
            c.equal(kind, "cells", "the kind of table")
            check_two_way_list(c, tables[0], table, document, lines)
        accounting = {}
        for dl in section.all("dl"):
            for div in dl.kids("div"):
                accounting[div.kids("dt")[0].text()] = plain(div.kids("dd")[0])
        want = {"Records": str(document["records"]), "Counted": str(table["counted"]),
                "Missing": str(table["missing"]), "Filtered": str(table["filtered"])}
        if document.get("weight_places") is not None:
            want["Invalid weight"] = str(table["invalid_weight"])
        c.equal(accounting, want, "the accounting")
        if len(table["variables"]) == 2:
            check_statistics(c, section, table)
        check_chart(c, section, table, most_bars)


def png_pixels(path):
    """The width, height and rows of RGB(A) bytes of an 8-bit, non-interlaced PNG."""
    data = open(path, "rb").read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    at, idat = 8, b""
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", body)
            assert depth == 8 and colour in (2, 6) and interlace == 0, "an unusual PNG"
            channels = 3 if colour == 2 else 4
        elif kind == b"IDAT":
            idat += body
        at += 12 + length
    raw = zlib.decompress(idat)
    stride = width * channels
    rows, previous = [], bytearray(stride)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        if kind == 1:
            for i in range(channels, stride):
                line[i] = (line[i] + line[i - channels]) & 255
        elif kind == 2:
            # Each byte plus the one above it, all at once: the low seven bits of each added,
            # the top bit of each by exclusive or, so that no carry crosses a byte.
            x, y = int.from_bytes(line, "big"), int.from_bytes(previous, "big")
            low = int.from_bytes(b"\x7f" * stride, "big")
            line = bytearray((((x & low) + (y & low)) ^ ((x ^ y) & ~low)).to_bytes(stride, "big"))
        elif kind == 3:
            for i in range(stride):
                left = line[i - channels] if i >= channels else 0
                line[i] = (line[i] + ((left + previous[i]) >> 1)) & 255
        elif kind == 4:
            for i in range(stride):
                a = line[i - channels] if i >= channels else 0
                b, cc = previous[i], previous[i - channels] if i >= channels else 0
                p = a + b - cc
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - cc)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else cc)) & 255
        rows.append(line)
        previous = line
    return width, height, channels, rows


def check_screenshot(c, path, want_bars):
    if not os.path.exists(path):
        c.failures.append("%s: no screenshot" % c.name)
        return
    width, height, channels, rows = png_pixels(path)
    dark = blue = 0
    for line in rows:
        for x in range(0, width * channels, channels):
            r, g, b = line[x], line[x + 1], line[x + 2]
            if r + g + b < 200:
                dark += 1
            if abs(r - 0x00) < 12 and abs(g - 0x72) < 12 and abs(b - 0xb2) < 12:
                blue += 1
    c.check(dark > 500, "the screenshot has %d dark pixels: no text" % dark)
    c.check(blue > 200 if want_bars else True, "the screenshot has %d pixels of the bars" % blue)


def browse(chromium, work, page_path, what):
    """Runs chromium on the page: --dump-dom or --screenshot; returns its standard output, its
    log and its network log's events."""
    profile = tempfile.mkdtemp(dir=work)
    net_log = os.path.join(profile, "net.json")
    command = [chromium] + CHROMIUM_FLAGS + ["--user-data-dir=" + profile,
                                            "--log-net-log=" + net_log] + what
    done = subprocess.run(command + ["file://" + page_path], capture_output=True, timeout=120)
    try:
        with open(net_log) as log:
            events = json.load(log)
    except (OSError, ValueError):
        events = {"constants": {"logEventTypes": {}}, "events": []}
    return done.stdout.decode("utf-8", "replace"), done.stderr.decode("utf-8", "replace"), events


def browser_faults(page_path, log, events):
    """What the page made the browser do: requests and files it loaded, console messages."""
    faults = []
    for line in log.splitlines():
        if ":CONSOLE" in line:
            faults.append("console: " + line.split("] ", 1)[-1])
        match = re.search(r"FileURLLoader::Start: (\S+)", line)
        if match and match.group(1) != "file://" + page_path:
            faults.append("read " + match.group(1))
    start = events["constants"]["logEventTypes"].get("URL_REQUEST_START_JOB")
    for event in events["events"]:
        params = event.get("params", {})
        # The browser's own requests (updates, and the like) have no origin: the page's do.
        if event["type"] == start and "url" in params and \
                params.get("initiator") != "not an origin":
            faults.append("requested " + params.get("url", "?"))
    return faults


def fixtures(work):
    with open(os.path.join(work, "a.par"), "wb") as f:
        f.write(b"file a.dat\nformat\nq 1 2\nr 3 3\nlabels\nq 1 <b>&\"quoted\"</b> 'x' </td>\n"
                b"q 2 " + (b"tab\there caf\xc3\xa9 byte\xe9 c1\x85 \"long\" label " * 9)[:300] +
                b"\nr 1 yes\nweights\nr 1 1.5\nr 2 0.5\n")
    with open(os.path.join(work, "a.dat"), "wb") as f:
        f.write(b" 11\n 22\n 21\n 32\n 1 \n\n 12\n 22\n")
    with open(os.path.join(work, "b.par"), "w") as f:
        f.write("file b.dat\nformat\ng 1 1\nh 2 2\nwt 3 8\n")
    with open(os.path.join(work, "b.dat"), "w") as f:
        for g, h, wt in ((1, 1, "  1.25"), (1, 2, " 10.50"), (2, 1, " -2.75"), (2, 2, "  3.00"),
                         (3, 1, "      "), (3, 2, " 0.125")):
            f.write("%d%d%s\n" % (g, h, wt))
    with open(os.path.join(work, "c.par"), "w") as f:
        f.write("file c.dat\nformat\nbig 1 3\nx 4 4\nwide 5 6\n")
    with open(os.path.join(work, "c.dat"), "w") as f:
        for i in range(600):
            f.write("%3d%d%2d\n" % (i % 300, i % 3, i % 40))


# Each run: its name, its arguments, the percentages of its two-way cells, whether the screen
# shows bars.
RUNS = [
    ("labels", ["-u", "-p", "a.par", "-t", "q", "-t", "q,r"], ["column %"], True),
    ("weighted", ["-w", "-p", "a.par", "--percent=row,column,total", "--sort=count", "q", "r"],
     ["row %", "column %", "total %"], True),
    ("weight-field", ["-p", "b.par", "--weight-field=wt", "-t", "g", "-t", "g,h"],
     ["column %"], True),
    ("many-codes", ["-u", "-p", "c.par", "--percent=row", "--sort=count", "-t", "big", "-t",
                    "x,wide"],
     ["row %"], False),
    ("no-cases", ["-u", "-p", "a.par", "-i", "q=9", "-t", "q", "-t", "q,r"], ["column %"],
     False),
]


def main():
    keldo = os.path.abspath(sys.argv[1])
    chromium = shutil.which("chromium") or shutil.which("chromium-browser")
    if chromium is None:
        print("chromium is not installed: the html report is not tried in a browser")
        return 77
    work = tempfile.mkdtemp()
    failures = []
    try:
        fixtures(work)
        most_bars = 240
        for name, arguments, percents, bars in RUNS:
            c = Checker(name)
            page_path = os.path.join(work, name + ".html")
            run = subprocess.run([keldo, "-q", "--html", "-o", page_path] + arguments, cwd=work,
                                 capture_output=True)
            js = subprocess.run([keldo, "-q", "--json"] + arguments, cwd=work,
                                capture_output=True)
            if run.returncode != 0 or js.returncode != 0:
                failures.append("%s: keldo failed: %s%s" % (name, run.stderr, js.stderr))
                continue
            # Exact sums are read as the decimals they are; other numbers are doubles.
            document = json.loads(js.stdout, parse_float=decimal.Decimal)
            with open(page_path, "rb") as f:
                page = f.read()
            dom, log, events = browse(chromium, work, page_path, ["--dump-dom"])
            for fault in browser_faults(page_path, log, events):
                c.failures.append("%s: %s" % (name, fault))
            check_page(c, page, dom, document, percents, most_bars)
            shot = os.path.join(work, name + ".png")
            _, log, events = browse(chromium, work, page_path,
                                    ["--window-size=800,1600", "--force-device-scale-factor=0.5",
                                     "--screenshot=" + shot])
            for fault in browser_faults(page_path, log, events):
                c.failures.append("%s (screenshot): %s" % (name, fault))
            c.name = name
            check_screenshot(c, shot, bars)
            failures += c.failures
            print("%s: %s" % (name, "failed" if c.failures else "passed"))
        # The checks see a request, a file read and a console message when there are some.
        control = os.path.join(work, "control.html")
        with open(control, "w") as f:
            f.write("<!DOCTYPE html><title>t</title><img src=\"https://example.com/a.png\">"
                    "<img src=\"b.png\"><script>console.error('boom')</script>")
        _, log, events = browse(chromium, work, control, ["--dump-dom"])
        seen = " ".join(browser_faults(control, log, events))
        for fault in ("requested https://example.com/a.png", "b.png", "boom"):
            if fault not in seen:
                failures.append("the control page's %r was not seen: %s" % (fault, seen))
    finally:
        if os.environ.get("KELDO_KEEP_HTML"):
            print("kept in " + work)
        else:
            shutil.rmtree(work, ignore_errors=True)
    for failure in failures:
        print(failure)
    print("%d failures" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
