"""How the engines split a window of receive times between their daily counts, their
hourly counts and the reports index.

Each engine keeps, in the transaction that stores or changes a report (by triggers, so
every path that writes a report row keeps them: the intake, a recomputation, a bulk fill),
the reports, known inventories and reports with each runtime family per signature and
hour, the same per signature and day, and each (signature, sender)'s last receive time. A
window [start, end) is then its whole days from the daily counts, the whole hours left at
either end of them from the hourly counts, and at most two partial hours, at its two ends,
from the reports index: what a page reads grows with the window's days and signatures,
not with its reports.
"""
from __future__ import annotations

import datetime

from ..triage.runtimes import FAMILIES

HOUR = 13  # characters of a stored receive time that name its hour: 2026-12-15T20
DAY = 10  # and its day: 2026-12-15
FAMILY_COLUMNS = tuple(f"f{i}" for i in range(len(FAMILIES)))


def next_hour(hour: str) -> str:
    when = datetime.datetime.strptime(hour, "%Y-%m-%dT%H") + datetime.timedelta(hours=1)
    return when.strftime("%Y-%m-%dT%H")


def next_day(day: str) -> str:
    return (datetime.date.fromisoformat(day) + datetime.timedelta(days=1)).isoformat()


def ranges(start: str | None, end: str, by_day: bool = True) -> list[tuple[str, str, str]]:
    """The window [start, end) as disjoint (source, lo, hi) ranges, each read as lo <= key <
    hi from its source: "days" (the daily counts' day), "hours" (the hourly counts' hour) or
    "reports" (receive times in the reports index). A shorter bound compares below every
    longer key that it begins, so a day bounds hours and an hour bounds receive times. With
    by_day False no daily counts are used (for counts per hour)."""
    before = end[:HOUR]
    if start is not None and start[:HOUR] >= before:
        return [("reports", start, end)]  # within one hour: nothing whole
    out = []
    low = ""  # the first whole hour
    if start is not None:
        low = next_hour(start[:HOUR])
        out.append(("reports", start, low))
    first = (
        low[:DAY] if not low or low.endswith("T00") else next_day(low[:DAY])
    )  # the first whole day
    last = before[:DAY]  # the day of the last partial hour, never whole
    if by_day and first < last:
        out += [("hours", low, first), ("days", first, last), ("hours", last, before)]
    else:
        out.append(("hours", low, before))
    out.append(("reports", before, end))
    return [r for r in out if r[1] < r[2]]


def sender_days(start: str | None) -> tuple[str, str]:
    """(since, day): a window's distinct senders are those whose last report is at or after
    its start, counted as the senders last seen on the whole days from `day` on (from the
    counts of senders per last day) plus those last seen in [since, day) (from the senders'
    last receive times): at most one day of senders is counted one by one."""
    if start is None:
        return "", ""
    return start, next_day(start[:DAY])


def family_column(bit: int) -> str | None:
    """The hourly count column of a single family bit; None for anything else."""
    if bit > 0 and bit & (bit - 1) == 0 and bit.bit_length() <= len(FAMILY_COLUMNS):
        return FAMILY_COLUMNS[bit.bit_length() - 1]
    return None
