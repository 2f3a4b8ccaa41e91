"""How the engines split a window of receive times between their hourly counts and the
reports index.

Each engine keeps, in the transaction that stores or changes a report (by triggers, so
every path that writes a report row keeps them: the intake, a recomputation, a bulk fill),
the reports, known inventories and reports with each runtime family per signature and
hour, and each (signature, sender)'s last receive time. A window [start, end) is then its
whole hours from the hourly counts plus at most two partial hours, at its two ends, read
from the reports index: what a page reads grows with the window's hours and signatures,
not with its reports.
"""
from __future__ import annotations

import datetime

from ..triage.runtimes import FAMILIES

HOUR = 13  # characters of a stored receive time that name its hour: 2026-12-15T20
FAMILY_COLUMNS = tuple(f"f{i}" for i in range(len(FAMILIES)))


def next_hour(hour: str) -> str:
    when = datetime.datetime.strptime(hour, "%Y-%m-%dT%H") + datetime.timedelta(hours=1)
    return when.strftime("%Y-%m-%dT%H")


def split(start: str | None, end: str) -> tuple[str | None, str, list[tuple[str, str]]]:
    """(after, before, edges): the whole hours of the window are those with after < hour <
    before (after None: from the first), and edges are the [lo, hi) ranges of receive times
    left over, to be counted from the reports index. A 13-character bound compares below
    every time of its hour, so an edge never counts a report the hours count too."""
    before = end[:HOUR]
    if start is None:
        return None, before, [(before, end)]
    after = start[:HOUR]
    if after >= before:
        return after, after, [(start, end)]  # within one hour: nothing whole
    return after, before, [(start, next_hour(after)), (before, end)]


def family_column(bit: int) -> str | None:
    """The hourly count column of a single family bit; None for anything else."""
    if bit > 0 and bit & (bit - 1) == 0 and bit.bit_length() <= len(FAMILY_COLUMNS):
        return FAMILY_COLUMNS[bit.bit_length() - 1]
    return None
