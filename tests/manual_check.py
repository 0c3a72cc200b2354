"""The manual page renders without a warning (groff; mandoc's lint too where it is installed)
and agrees with the program.

It must show every command form of --help in its synopsis, the version --version prints, every
message the program can print and the weighting question, word for word.
Usage: manual_check.py KELDO MANUAL_PAGE SOURCE_DIR
"""
import re
import shutil
import subprocess
import sys


def string_literals(path):
    """The C++ string literals of a source file, escapes decoded, joined where adjacent."""
    with open(path, encoding="utf-8") as source:
        text = re.sub(r"^#.*$", "", source.read(), flags=re.M)
    literals = []
    for statement in re.split(r"[;{}]", text):
        parts = re.findall(r'"((?:[^"\\]|\\.)*)"', statement)
        if parts:
            joined = "".join(parts)
            literals.append(joined.encode().decode("unicode_escape"))
    return literals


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
    if len(forms) < 6:
        failures.append("--help shows %d command forms: %r" % (len(forms), forms))
    for form in forms:
        if form not in synopsis_lines:
            failures.append("the synopsis lacks the form of --help: " + form)
    for keyword in re.findall(r"^  (file|if|format|labels|weights|missing)\b", help_text, re.M):
        if not re.search(r"^ *%s\b" % keyword, rendered, re.M):
            failures.append("the manual does not describe the section " + keyword)

    version = subprocess.run([keldo, "--version"], capture_output=True, text=True,
                             check=True).stdout.strip()
    footer = [line for line in rendered.splitlines() if line.strip()][-1]
    if version not in footer:
        failures.append("the manual's footer %r lacks %r" % (footer.strip(), version))

    # The fixed words of every message: the fatal messages, the notes, the usage text and the
    # weighting question.
    texts = string_literals(source_dir + "/fatal.h") + string_literals(source_dir + "/driver.h")
    texts += [t for t in string_literals(source_dir + "/report_classic.cc") if "NOT COUNTED" in t]
    for text in texts:
        for piece in re.split(r"%\w+|\n", text):
            piece = re.sub(r"\s+", " ", piece).strip()
            if len(piece) >= 4 and re.search(r"[A-Za-z]{3}", piece) and piece not in flat:
                failures.append("the manual lacks the program's words: %r" % piece)
    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
