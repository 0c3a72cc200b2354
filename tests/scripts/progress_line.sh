#!/usr/bin/env bash
# The progress line of a long scan shows on a terminal and never in redirected output.
exec python3 "$(dirname "$0")/progress_line.py" "$1"
