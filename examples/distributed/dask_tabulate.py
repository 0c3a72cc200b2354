#!/usr/bin/env python3
"""Tabulate a large data file on a Dask cluster: each worker counts byte ranges of the file
with `keldo --partial --range`, and the partials are merged here into the report of one run.

    dask_tabulate.py --scheduler ADDRESS --data FILE [--ranges N] [--keldo PROGRAM]
                     [--report=OPTION]... -- KELDO_OPTION... [ROW [COL]]

ADDRESS is the scheduler's (tcp://host:8786). Every worker needs keldo on its PATH, or at the
path --keldo gives: before anything is split, each worker is asked to run it, and so is this
machine, which merges the partials. FILE must be readable at the same path on every
worker (shared or copied storage), and so must the parameter file that the KELDO_OPTIONs name
with -p; the partials carry everything else back. The file is cut into N ranges of about equal
size (default: twice the workers' threads); a range need not begin at a line, since a line
belongs to the range it begins in. Each --report=OPTION goes to `keldo --merge` (--csv,
--json, --output-format=classic, --percent=row, ...); without one the pretty report is
printed.

The report is written to standard output, and keldo's notes to standard error; the exit status
is keldo's. Example, with a scheduler on this machine:

    dask-scheduler --host 127.0.0.1 --port 8786 &
    dask-worker tcp://127.0.0.1:8786 --nworkers 4 --nthreads 1 &
    python3 dask_tabulate.py --scheduler tcp://127.0.0.1:8786 --data /data/census.dat \\
        --report=--csv -- -p /data/census.par -u -t agegrp -t agegrp,sex
"""

import argparse
import logging
import os
import subprocess
import sys
import tempfile

from dask.distributed import Client


def count_range(keldo, data, begin, end, options):
    """On a worker: the partial document of bytes [begin, end) of `data`, or keldo's failure."""
    run = subprocess.run([keldo, "--partial", "--range=%d:%s" % (begin, end), "-d", data] +
                         options, capture_output=True)
    return run.returncode, run.stdout, run.stderr


def why_not_runs(keldo):
    """Where the program is to run: None when `keldo --version` runs, or why it does not."""
    try:
        run = subprocess.run([keldo, "--version"], capture_output=True, timeout=120)
    except OSError as error:
        return "%r: %s" % (keldo, error.strerror or error)
    except subprocess.SubprocessError as error:
        return "%r: %s" % (keldo, error)
    if run.returncode != 0 or not run.stdout.startswith(b"keldo "):
        return "%r --version ends with status %d" % (keldo, run.returncode)
    return None


def fail(message):
    """One line on standard error, and the status of a failed run."""
    sys.stderr.write("%s: %s\n" % (os.path.basename(sys.argv[0]), message))
    return 1


def main():
    # A connection that times out while the client closes (a loaded machine) is no fault of the
    # run: asyncio would print its future's exception after the one line that says what failed.
    logging.getLogger("asyncio").setLevel(logging.CRITICAL)
    parser = argparse.ArgumentParser(usage=__doc__.split("\n\n")[1])
    parser.add_argument("--scheduler", required=True)
    parser.add_argument("--data", required=True)
    parser.add_argument("--ranges", type=int, default=0)
    parser.add_argument("--keldo", default="keldo")
    parser.add_argument("--report", action="append", default=[])
    parser.add_argument("options", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    options = args.options[1:] if args.options[:1] == ["--"] else args.options
    # The partials count the records of the report they are merged into: whole lines for the
    # formats of every code, the classic records for the classic layout.
    if "--output-format=classic" in args.report:
        options = ["--output-format=classic"] + options

    try:
        size = os.path.getsize(args.data)
    except OSError as error:
        return fail("cannot read the data file %r: %s" % (args.data, error.strerror))
    remedy = "install keldo on their PATH or give --keldo PATH"
    with Client(args.scheduler) as client:
        workers = client.run(why_not_runs, args.keldo)
        if not workers:
            return fail("the scheduler %s has no workers" % args.scheduler)
        for worker, reason in sorted(workers.items()):
            if reason is not None:
                return fail("keldo does not run on the worker %s (%s): %s" % (
                    worker, reason, remedy.replace("their", "the workers'")))
        reason = why_not_runs(args.keldo)
        if reason is not None:
            return fail("keldo does not run on this machine, which merges the partials (%s): "
                        "%s" % (reason, remedy.replace("their", "its")))
        count = args.ranges or max(1, 2 * sum(client.nthreads().values()))
        bounds = [size * i // count for i in range(count)] + [""]  # the last runs to the end
        futures = client.map(count_range, [args.keldo] * count, [args.data] * count,
                             bounds[:-1], bounds[1:], [options] * count, pure=False)
        results = client.gather(futures)
    for status, _, err in results:
        if status != 0:
            sys.stderr.buffer.write(err)
            return status
    with tempfile.TemporaryDirectory(prefix="keldo-dask-") as directory:
        names = []
        for i, (_, out, _) in enumerate(results):
            names.append(os.path.join(directory, "range-%05d.partial" % i))
            with open(names[-1], "wb") as partial:
                partial.write(out)
        sys.stdout.flush()
        return subprocess.run([args.keldo, "--merge"] + args.report + names).returncode


if __name__ == "__main__":
    sys.exit(main())
