"""Time windows of the top-crashes page, their buckets for the chart, and the change of a
count against the window before.

All times are aware UTC datetimes. A window ends at `now`; the one before it has the same
length and ends where it starts. "all" has no length, hence no window before it.
"""
from __future__ import annotations

import datetime as dt
from typing import Iterable, Mapping, NamedTuple, Sequence

UTC = dt.timezone.utc
HOUR = dt.timedelta(hours=1)
DAY = dt.timedelta(days=1)

WINDOWS: dict[str, dt.timedelta | None] = {
    "24h": dt.timedelta(hours=24),
    "7d": dt.timedelta(days=7),
    "30d": dt.timedelta(days=30),
    "all": None,
}
DEFAULT_WINDOW = "7d"
# "all" is charted per day; a store older than this many days gets a bar per week instead
# so that a bar stays wide enough to see.
MAX_DAY_BUCKETS = 400


def parse_window(text: str | None) -> str:
    """The window a query names, the default without one; ValueError naming the choices."""
    if text is None or text == "":
        return DEFAULT_WINDOW
    if text not in WINDOWS:
        raise ValueError(f"unknown window {text!r}: one of {', '.join(WINDOWS)}")
    return text


class Range(NamedTuple):
    start: dt.datetime | None  # None: from the first report on
    end: dt.datetime


def window_range(window: str, now: dt.datetime) -> Range:
    length = WINDOWS[window]
    return Range(None if length is None else now - length, now)


def previous_range(window: str, now: dt.datetime) -> Range | None:
    length = WINDOWS[window]
    if length is None:
        return None
    return Range(now - 2 * length, now - length)


def bucket_size(
    window: str, first: dt.datetime | None = None, now: dt.datetime | None = None
) -> str:
    """ "hour" for the day's window, "day" for longer ones; "week" for "all" over a long span."""
    if window == "24h":
        return "hour"
    if (
        window == "all"
        and first is not None
        and now is not None
        and (now - first) / DAY > MAX_DAY_BUCKETS
    ):
        return "week"
    return "day"


def bucket_start(when: dt.datetime, size: str) -> dt.datetime:
    """The start of the bucket that holds a time: the hour, the UTC day, or the Monday."""
    when = when.astimezone(UTC)
    if size == "hour":
        return when.replace(minute=0, second=0, microsecond=0)
    day = when.replace(hour=0, minute=0, second=0, microsecond=0)
    if size == "day":
        return day
    if size == "week":
        return day - dt.timedelta(days=day.weekday())
    raise ValueError(f"unknown bucket size {size!r}")


def bucket_step(size: str) -> dt.timedelta:
    return {"hour": HOUR, "day": DAY, "week": 7 * DAY}[size]


def fill_buckets(
    counts: Mapping[dt.datetime, int], start: dt.datetime, end: dt.datetime, size: str
) -> list[tuple[dt.datetime, int]]:
    """Every bucket from the one holding start to the one holding end, oldest first, with
    its count from counts (keyed by bucket start, as a GROUP BY gives them) or 0."""
    step = bucket_step(size)
    at = bucket_start(start, size)
    last = bucket_start(end, size)
    normalised: dict[dt.datetime, int] = {}
    for when, n in counts.items():
        key = bucket_start(when, size)
        normalised[key] = normalised.get(key, 0) + n
    out = []
    while at <= last:
        out.append((at, normalised.get(at, 0)))
        at += step
    return out


def count_buckets(
    times: Iterable[dt.datetime], start: dt.datetime, end: dt.datetime, size: str
) -> list[tuple[dt.datetime, int]]:
    """fill_buckets from the receive times themselves; times outside [start, end] are left out."""
    counts: dict[dt.datetime, int] = {}
    for when in times:
        if start <= when <= end:
            key = bucket_start(when, size)
            counts[key] = counts.get(key, 0) + 1
    return fill_buckets(counts, start, end, size)


class Change(NamedTuple):
    kind: str  # "new", "up", "down", "same" or "none" (no window before, or nothing in either)
    percent: int | None  # rounded; for up and down only
    text: str  # for the page: "new", "+25%", "−40%", "±0%", ""


def change(current: int, previous: int | None) -> Change:
    """How a count moved against the window before (None: there is none, as for "all")."""
    if previous is None or (current == 0 and previous == 0):
        return Change("none", None, "")
    if previous == 0:
        return Change("new", None, "new")
    percent = round((current - previous) * 100 / previous)
    if percent > 0:
        return Change("up", percent, f"+{percent}%")
    if percent < 0:
        return Change("down", -percent, f"\u2212{-percent}%")
    return Change("same", 0, "\u00b10%")


def share(count: int, total: int) -> float:
    return count / total if total else 0.0


def format_share(value: float) -> str:
    """A share for the page: one decimal, and never "0.0%" for a share that is not 0."""
    percent = value * 100
    if 0 < percent < 0.05:
        return "<0.1%"
    return f"{percent:.1f}%"


class SignatureStats(NamedTuple):
    """What a storage query gives for one signature over a window."""

    signature_id: str
    signature: str
    count: int
    senders: int
    first_seen: str  # ISO-8601, as stored
    last_seen: str


class TopRow(NamedTuple):
    signature_id: str
    signature: str
    count: int
    share: float
    senders: int
    first_seen: str
    last_seen: str
    previous: int | None
    change: Change


def top_rows(
    current: Iterable[SignatureStats],
    total: int,
    previous: Mapping[str, int] | None,
    limit: int | None = None,
) -> list[TopRow]:
    """The top-crashes table: most reports first (then the most recent, then the ID, so
    that the order is the same on every load). previous maps a signature ID to its count in
    the window before (absent: 0); None when there is no window before."""
    rows = sorted(current, key=lambda s: (-s.count, _desc(s.last_seen), s.signature_id))
    if limit is not None:
        rows = rows[:limit]
    out = []
    for s in rows:
        before = None if previous is None else previous.get(s.signature_id, 0)
        out.append(
            TopRow(
                s.signature_id,
                s.signature,
                s.count,
                share(s.count, total),
                s.senders,
                s.first_seen,
                s.last_seen,
                before,
                change(s.count, before),
            )
        )
    return out


def _desc(text: str) -> tuple[int, ...]:
    return tuple(-ord(c) for c in text)


def parse_received(text: str) -> dt.datetime:
    """A stored receive time ("2026-12-15T20:33:11.123Z") as an aware datetime."""
    return dt.datetime.fromisoformat(text.replace("Z", "+00:00")).astimezone(UTC)


def bucket_labels(buckets: Sequence[tuple[dt.datetime, int]], size: str) -> list[str]:
    """A short label per bucket for the chart's axis: "14:00" by the hour (the date at
    midnight), "12-15" by the day or week."""
    out = []
    for when, _ in buckets:
        if size == "hour":
            out.append(when.strftime("%m-%d") if when.hour == 0 else when.strftime("%H:%M"))
        else:
            out.append(when.strftime("%m-%d"))
    return out


def group_prefix(size: str) -> int:
    """How many leading characters of a stored receive time group it by the bucket's unit:
    substr(received, 1, N) gives "2026-12-15T20" by the hour, "2026-12-15" by the day (a
    week's buckets are summed from days by fill_buckets)."""
    return 13 if size == "hour" else 10


def counts_from_groups(rows: Iterable[tuple[str, int]]) -> dict[dt.datetime, int]:
    """A GROUP BY substr(received, 1, group_prefix(size)) result as fill_buckets takes it."""
    out: dict[dt.datetime, int] = {}
    for key, n in rows:
        when = dt.datetime.strptime(key, "%Y-%m-%dT%H" if len(key) == 13 else "%Y-%m-%d")
        when = when.replace(tzinfo=UTC)
        out[when] = out.get(when, 0) + int(n)
    return out
