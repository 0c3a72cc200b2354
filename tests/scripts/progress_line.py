"""The progress line of a long scan: drawn on a terminal, never in redirected output.

The data comes through a FIFO fed slowly, so that the scan lasts well over the second after
which the line appears. Usage: progress_line.py KELDO
"""
import os
import pty
import select
import subprocess
import sys
import tempfile
import threading
import time

PARAMETERS = (
    "file cases.fifo\n"
    "format\nage 1 2\nwtcode 3 3\n"
    "weights\nwtcode 1 2.0\n"
)
# Age -5 has no row: the note after the table goes to standard error too.
DATA = "".join("%02d%d\n" % (i % 90, i % 3) for i in range(30000)) + "-51\n"
FEED_SECONDS = 2.5
SKIPPED = 77  # the test runner's code for a test that could not run


def feed_slowly(path):
    """Writes DATA into the FIFO in pieces over FEED_SECONDS."""
    pieces = 25
    step = len(DATA) // pieces + 1
    with open(path, "w") as fifo:
        for i in range(0, len(DATA), step):
            fifo.write(DATA[i:i + step])
            fifo.flush()
            time.sleep(FEED_SECONDS / pieces)


def run(keldo, work, stderr_on_terminal):
    """Runs `keldo age` over the slow FIFO; returns (status, stdout, what stderr showed)."""
    fifo = os.path.join(work, "cases.fifo")
    if os.path.exists(fifo):
        os.unlink(fifo)
    os.mkfifo(fifo)
    feeder = threading.Thread(target=feed_slowly, args=(fifo,))
    feeder.start()
    out_path = os.path.join(work, "out.txt")
    err_path = os.path.join(work, "err.txt")
    with open(out_path, "wb") as out, open(os.devnull, "rb") as answer:
        if stderr_on_terminal:
            master, terminal = pty.openpty()
            child = subprocess.Popen([keldo, "age"], cwd=work, stdin=answer, stdout=out,
                                     stderr=terminal)
            os.close(terminal)
            shown = b""
            while True:
                ready, _, _ = select.select([master], [], [], 30)
                if not ready:
                    break
                try:
                    chunk = os.read(master, 4096)
                except OSError:  # the terminal is gone once the program has ended
                    break
                if not chunk:
                    break
                shown += chunk
            os.close(master)
        else:
            with open(err_path, "wb") as err:
                child = subprocess.Popen([keldo, "age"], cwd=work, stdin=answer, stdout=out,
                                         stderr=err)
                child.wait()
            with open(err_path, "rb") as err:
                shown = err.read()
    status = child.wait(timeout=60)
    feeder.join()
    with open(out_path, "rb") as out:
        return status, out.read(), shown


def main():
    keldo = os.path.abspath(sys.argv[1])
    try:
        for end in os.openpty():
            os.close(end)
    except OSError:
        print("no pseudo-terminal here: nothing to check")
        return SKIPPED
    failures = []
    with tempfile.TemporaryDirectory() as work:
        with open(os.path.join(work, "tabparm.dat"), "w") as parameters:
            parameters.write(PARAMETERS)
        with open(os.path.join(work, "cases.dat"), "w") as data:
            data.write(DATA)
        with open(os.path.join(work, "plain.par"), "w") as parameters:
            parameters.write(PARAMETERS.replace("cases.fifo", "cases.dat"))
        # The reference: the same data from a regular file, read at once.
        reference = subprocess.run([keldo, "age", "-plain.par"], cwd=work, stdin=subprocess.DEVNULL,
                                   capture_output=True, timeout=60)

        status, out, err = run(keldo, work, stderr_on_terminal=False)
        if (status, out, err) != (0, reference.stdout, reference.stderr):
            failures.append("redirected standard error differs from a run without the line:\n"
                            "status %d\nstderr %r\nwanted %r" % (status, err, reference.stderr))

        status, out, shown = run(keldo, work, stderr_on_terminal=True)
        if status != 0 or out != reference.stdout:
            failures.append("a run with the line printed another table (status %d)" % status)
        question = reference.stderr[:reference.stderr.index(b")") + 2]
        if b"NOT COUNTED" not in reference.stderr:
            failures.append("the reference run printed no note: %r" % reference.stderr)
        note = reference.stderr[len(question):].replace(b"\n", b"\r\n")
        # The question was answered from elsewhere: the line starts below it, on its own line.
        start = question + b"\r\n\rkeldo: "
        if not shown.startswith(start):
            failures.append("the terminal did not show the line after the question: %r"
                            % shown[:200])
        lines = shown[len(question) + 2:].split(b"\r")
        drawn = [line for line in lines if line.startswith(b"keldo: ")]
        if not drawn or any(b" read, " not in line or b"%" in line for line in drawn):
            failures.append("a pipe's line shows the bytes read and the rate, no share: %r"
                            % drawn[:3])
        # After the last line: blanks over it, back to the start, then the note.
        tail = b"\r" + b" " * max((len(line.rstrip(b" ")) for line in drawn), default=0) + b"\r" + note
        if not shown.endswith(tail):
            failures.append("the line was not erased before the note: %r" % shown[-200:])
    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
