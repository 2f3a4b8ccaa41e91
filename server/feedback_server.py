#!/usr/bin/python3
"""Feedback server: the HTTPS service that crash reports are delivered to.

`serve` runs nginx in front (TLS, limits, buffering) and the report application under
gunicorn behind it, both as its own children; reports are kept in SQLite in the data
folder, or in PostgreSQL with --database. `list`, `show` and `url` read them back;
`migrate` copies a data folder's reports into PostgreSQL. See README.md beside this file.
"""
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from feedback.cli import main  # noqa: E402

if __name__ == "__main__":
    sys.exit(main(description=__doc__.split("\n\n")[0]))
