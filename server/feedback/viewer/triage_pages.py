"""The viewer's triage pages: the top crashes of a window with its chart and runtimes, one
signature's page, and the report list filtered by signature, time, sender, runtime and text
with its CSV and JSON Lines exports.

Everything a page shows of a report (signature, sender, comment) is the player's text and
reaches it only through html_text. Each page reads a bounded amount: counts from the store's
indexes, at most TOP_ROWS signatures, one list page; an export is streamed a batch at a time.
"""
from __future__ import annotations

import datetime as dt
import re
from typing import Iterator
from urllib.parse import quote, urlencode

from ..storage.base import ReportFilter, findable_id, format_received
from ..triage import chart, export, runtimes, trends
from .layout import (
    PREFIX,
    SECURITY_HEADERS,
    Page,
    Stream,
    display_time,
    first_line,
    html_page,
    html_text,
    report_url,
)

TOP_ROWS = 50  # signatures on the top-crashes page
WINDOW_LABELS = {"24h": "24 hours", "7d": "7 days", "30d": "30 days", "all": "all time"}
FILTERS = ("signature", "text", "from", "to", "sender", "runtime", "missing")
MAX_TEXT = 200  # characters of a text search
_DATE = re.compile(r"(\d{4}-\d\d-\d\d)(?:[T ](\d\d:\d\d)(?::(\d\d)(\.\d{1,6})?)?)?Z?")
_SIGNATURE_ID = re.compile(r"[0-9a-f]{16}")


class BadQuery(ValueError):
    """A query parameter the page cannot use; the message says which and why."""


def _now() -> dt.datetime:
    return dt.datetime.now(dt.timezone.utc)


def _one(query: dict[str, list[str]], name: str) -> str:
    return (query.get(name) or [""])[0].strip()


def _window(query) -> str:
    try:
        return trends.parse_window(_one(query, "window"))
    except ValueError as err:
        raise BadQuery(str(err)) from None


def _time_param(value: str, name: str, end: bool) -> str | None:
    """A from/to parameter as a stored receive time: a UTC date (to: through that day) or a
    date and time."""
    if not value:
        return None
    match = _DATE.fullmatch(value)
    try:
        if match is None:
            raise ValueError
        when = dt.datetime.fromisoformat(
            match[1] + "T" + (match[2] or "00:00") + ":" + (match[3] or "00") + (match[4] or "")
        )
    except ValueError:
        raise BadQuery(
            f"{name}: not a date (YYYY-MM-DD) or a UTC date and time (YYYY-MM-DDTHH:MM)"
        ) from None
    when = when.replace(tzinfo=dt.timezone.utc)
    if end and match[2] is None:
        when += dt.timedelta(days=1)
    return format_received(when)


def _family_param(value: str, name: str) -> int | None:
    if not value:
        return None
    try:
        return runtimes.family_bit(value)
    except KeyError:
        raise BadQuery(
            f"{name}: unknown runtime family; one of " + ", ".join(f.key for f in runtimes.FAMILIES)
        ) from None


def parse_filter(query) -> ReportFilter:
    signature = _one(query, "signature")
    if signature and not _SIGNATURE_ID.fullmatch(signature):
        raise BadQuery("signature: 16 hexadecimal digits, as the top crashes page links them")
    text = _one(query, "text")
    if len(text) > MAX_TEXT:
        raise BadQuery(f"text: at most {MAX_TEXT} characters")
    return ReportFilter(
        signature or None,
        _time_param(_one(query, "from"), "from", False),
        _time_param(_one(query, "to"), "to", True),
        _one(query, "sender") or None,
        text or None,
        _family_param(_one(query, "runtime"), "runtime"),
        _family_param(_one(query, "missing"), "missing"),
    )


def has_triage_filter(query) -> bool:
    return any(_one(query, name) for name in (*FILTERS, "format", "filter") if name != "sender")


def _nav(current: str) -> str:
    links = [
        ("Reports", PREFIX),
        ("Top crashes", f"{PREFIX}/top"),
        ("Filter reports", f"{PREFIX}?filter=on"),
    ]
    out = []
    for label, href in links:
        mark = ' aria-current="page"' if label == current else ""
        out.append(f'<a href="{html_text(href)}"{mark}>{label}</a>')
    return '<nav class="triage" aria-label="Triage">' + "".join(out) + "</nav>"


def _bad(err: BadQuery, current: str) -> Page:
    return html_page(
        400,
        "Bad query",
        _nav(current) + f'<h1>Bad query</h1><p class="note error">{html_text(str(err))}</p>',
    )


def _window_nav(path: str, window: str, extra: dict[str, str] | None = None) -> str:
    out = []
    for name, label in WINDOW_LABELS.items():
        href = f"{path}?{urlencode({**(extra or {}), 'window': name})}"
        mark = ' aria-current="page"' if name == window else ""
        out.append(f'<a href="{html_text(href)}"{mark}>{label}</a>')
    return '<nav class="triage" aria-label="Window">Window: ' + "".join(out) + "</nav>"


def _range(store, window: str, now: dt.datetime):
    current = trends.window_range(window, now)
    start = None if current.start is None else format_received(current.start)
    first = store.first_received()
    first_dt = trends.parse_received(first) if first else None
    size = trends.bucket_size(window, first_dt, now)
    chart_start = current.start or first_dt or now
    return current, start, size, chart_start


def _chart(
    store, window: str, now: dt.datetime, title: str, signature_id: str | None = None
) -> str:
    current, start, size, chart_start = _range(store, window, now)
    groups = store.bucket_counts(
        trends.group_prefix(size), start, format_received(now), signature_id
    )
    buckets = trends.fill_buckets(trends.counts_from_groups(groups), chart_start, now, size)
    return chart.render_chart(buckets, size, title)


def _change(c: trends.Change) -> str:
    if c.kind == "new":
        return '<span class="new">new</span>'
    if c.kind in ("up", "down"):
        return f'<span class="{c.kind}">{html_text(c.text)}</span>'
    return html_text(c.text) or '<span class="muted">\u2014</span>'


def signature_url(signature_id: str, window: str | None = None) -> str:
    base = f"{PREFIX}/signature/{quote(signature_id, safe='')}"
    return base + (f"?{urlencode({'window': window})}" if window else "")


def list_url(**params: str) -> str:
    return f"{PREFIX}?{urlencode({k: v for k, v in params.items() if v})}"


def top_page(store, query) -> Page:
    try:
        window = _window(query)
    except BadQuery as err:
        return _bad(err, "Top crashes")
    now = _now()
    current, start, size, _ = _range(store, window, now)
    end = format_received(now)
    total, found = store.signature_rows(start, end, TOP_ROWS)
    before = trends.previous_range(window, now)
    previous = None
    if before is not None:
        previous = store.signature_counts(
            [r.signature_id for r in found],
            format_received(before.start),
            format_received(before.end),
        )
    rows = trends.top_rows([trends.SignatureStats(*r) for r in found], total, previous)
    out = [
        _nav("Top crashes"),
        f"<h1>Top crashes: {WINDOW_LABELS[window]}</h1>",
        _window_nav(f"{PREFIX}/top", window),
        _chart(store, window, now, f"Reports per {size}, {WINDOW_LABELS[window]}"),
        f'<p>{total:,} report{"s" if total != 1 else ""} in this window.</p>',
    ]
    if rows:
        out.append(
            '<table><thead><tr><th class="num">#</th><th>Signature</th><th class="num">Reports</th>'
            '<th class="num">Share</th><th class="num">Senders</th><th>First seen</th><th>Last seen</th>'
            '<th class="num">Change</th><th>List</th></tr></thead><tbody>'
        )
        for rank, r in enumerate(rows, 1):
            reports = list_url(signature=r.signature_id, **({"from": start} if start else {}))
            out.append(
                f'<tr><td class="num">{rank}</td>'
                f'<td class="mono u"><a href="{html_text(signature_url(r.signature_id, window))}">'
                f"{html_text(r.signature)}</a></td>"
                f'<td class="num">{r.count:,}</td><td class="num">{html_text(trends.format_share(r.share))}</td>'
                f'<td class="num">{r.senders:,}</td><td class="nowrap">{html_text(display_time(r.first_seen))}</td>'
                f'<td class="nowrap">{html_text(display_time(r.last_seen))}</td><td class="num">{_change(r.change)}</td>'
                f'<td class="nowrap"><a href="{html_text(reports)}">reports</a></td></tr>'
            )
        out.append("</tbody></table>")
        if len(rows) == TOP_ROWS:
            out.append(
                f'<p class="muted">The {TOP_ROWS} signatures with the most reports are shown.</p>'
            )
    else:
        out.append('<p class="note">No report has a signature in this window.</p>')
    out.append(_runtime_table(store, start, end, None))
    return html_page(200, "Top crashes", "\n".join(out))


def _share(value: float | None) -> str:
    return "\u2014" if value is None else html_text(trends.format_share(value))


def _runtime_table(store, start: str | None, end: str, signature_id: str | None) -> str:
    bits = [runtimes.family_bit(f.key) for f in runtimes.FAMILIES]
    window = runtimes.counts_from_sums(*store.family_sums(start, end, bits))
    part = (
        window
        if signature_id is None
        else runtimes.counts_from_sums(*store.family_sums(start, end, bits, signature_id))
    )
    shares = runtimes.runtime_shares(part, window)
    shown = [s for s in shares if s.have or s.window_have]
    head = "<h2>Installed runtimes</h2>"
    if not window.known:
        return (
            head + '<p class="muted">No report of this window has a readable runtime inventory.</p>'
        )
    if signature_id is None:
        out = [
            head,
            f"<p>Share of the window's {window.known:,} reports with a readable inventory whose "
            "machine has each runtime.</p>",
            '<table><thead><tr><th>Runtime</th><th class="num">Reports with it</th><th class="num">Share</th>'
            "<th>Reports without it</th></tr></thead><tbody>",
        ]
        for s in shown:
            out.append(
                f'<tr><td>{html_text(s.family.label)}</td><td class="num">{s.window_have:,}</td>'
                f'<td class="num">{_share(s.window_share)}</td>'
                f'<td><a href="{html_text(list_url(missing=s.family.key, **({"from": start} if start else {})))}">'
                "list</a></td></tr>"
            )
        return "\n".join(out) + "</tbody></table>"
    out = [
        head,
        f"<p>Of this signature's {part.known:,} reports with a readable inventory, the share whose machine "
        f"has each runtime, beside the share of all {window.known:,} such reports of the window. "
        '<span class="mark">Marked</span>: the runtime is missing clearly more often on this '
        "signature's machines than on the others.</p>",
        '<table><thead><tr><th>Runtime</th><th class="num">This signature</th><th class="num">All reports</th>'
        "<th>Absence</th><th>Without it</th></tr></thead><tbody>",
    ]
    for s in shown:
        mark = (
            '<span class="mark">over-represented</span>'
            if s.marked
            else '<span class="muted">\u2014</span>'
        )
        href = list_url(
            signature=signature_id, missing=s.family.key, **({"from": start} if start else {})
        )
        out.append(
            f'<tr><td>{html_text(s.family.label)}</td><td class="num">{_share(s.share)} '
            f'<span class="muted">({s.have:,})</span></td><td class="num">{_share(s.window_share)}</td>'
            f'<td>{mark}</td><td><a href="{html_text(href)}">reports</a></td></tr>'
        )
    return "\n".join(out) + "</tbody></table>"


def signature_page(store, signature_id: str, query) -> Page | None:
    if not _SIGNATURE_ID.fullmatch(signature_id):
        return None
    try:
        window = _window(query)
    except BadQuery as err:
        return _bad(err, "")
    now = _now()
    current, start, size, _ = _range(store, window, now)
    end = format_received(now)
    row = store.signature_row(signature_id, start, end)
    if row is None:
        return None
    before = trends.previous_range(window, now)
    previous = (
        None
        if before is None
        else store.signature_counts(
            [signature_id], format_received(before.start), format_received(before.end)
        )[signature_id]
    )
    change = trends.change(row.count, previous)
    everything = store.signature_row(signature_id, None, end)
    reports = list_url(signature=signature_id, **({"from": start} if start else {}))
    fields = [
        ("Signature ID", f'<span class="mono">{html_text(signature_id)}</span>'),
        (f"Reports ({WINDOW_LABELS[window]})", f"{row.count:,}"),
        ("Distinct senders", f"{row.senders:,}"),
        (
            "Change",
            _change(change)
            + (
                f' <span class="muted">({previous:,} in the window before)</span>'
                if previous is not None
                else ""
            ),
        ),
        (
            "First seen",
            html_text(display_time(everything.first_seen)) if everything.count else "\u2014",
        ),
        (
            "Last seen",
            html_text(display_time(everything.last_seen)) if everything.count else "\u2014",
        ),
    ]
    out = [
        _nav(""),
        f'<h1>Signature: <span class="mono u">{html_text(row.signature)}</span></h1>',
        _window_nav(signature_url(signature_id), window),
        '<dl class="fields">' + "".join(f"<dt>{k}</dt><dd>{v}</dd>" for k, v in fields) + "</dl>",
        f'<p><a href="{html_text(reports)}">This signature\u2019s reports</a> \u00b7 '
        f'<a href="{html_text(f"{PREFIX}/top?" + urlencode({"window": window}))}">Top crashes</a></p>',
        _chart(
            store,
            window,
            now,
            f"Reports of this signature per {size}, {WINDOW_LABELS[window]}",
            signature_id,
        ),
        _runtime_table(store, start, end, signature_id),
    ]
    return html_page(200, f"Signature {signature_id}", "\n".join(out))


def _filter_form(query, families) -> str:
    def field(name: str, label: str, kind: str = "text", placeholder: str = "") -> str:
        ph = f' placeholder="{html_text(placeholder)}"' if placeholder else ""
        return f'<label>{label}<input type="{kind}" name="{name}" value="{html_text(_one(query, name))}"{ph}></label>'

    def select(name: str, label: str) -> str:
        chosen = _one(query, name)
        options = ['<option value="">any</option>'] + [
            f'<option value="{f.key}"{" selected" if f.key == chosen else ""}>{html_text(f.label)}</option>'
            for f in families
        ]
        return f'<label>{label}<select name="{name}">{"".join(options)}</select></label>'

    return (
        '<form class="filters" method="get" action="'
        + PREFIX
        + '" role="search" aria-label="Filter reports">'
        + '<input type="hidden" name="filter" value="on">'
        + field("text", "Words in comment or log", "search")
        + field("signature", "Signature ID", placeholder="16 hex digits")
        + field("sender", "Sender")
        + field("from", "From (UTC)", placeholder="YYYY-MM-DD")
        + field("to", "To (UTC)", placeholder="YYYY-MM-DD")
        + select("runtime", "Has runtime")
        + select("missing", "Lacks runtime")
        + '<button type="submit">Filter</button></form>'
    )


def filtered_page(store, query, page_size: int = 50) -> Page:
    try:
        where = parse_filter(query)
    except BadQuery as err:
        return _bad(err, "Filter reports")
    fmt = _one(query, "format")
    if fmt in ("csv", "jsonl"):
        return _export(store, where, fmt)
    if fmt:
        return _bad(BadQuery("format: csv or jsonl"), "Filter reports")
    # Older pages go on from the last row shown (before=<received>,<id>), which costs what the
    # first page does however deep; page=N, an offset, still works for links made before.
    before = _before(_one(query, "before"))
    page = _one(query, "page") or "1"
    page = int(page) if before is None and re.fullmatch(r"[1-9][0-9]{0,6}", page) else 1
    rows = store.filtered_page(
        where, offset=(page - 1) * page_size, limit=page_size + 1, before=before
    )
    more, rows = len(rows) > page_size, rows[:page_size]
    kept = {name: _one(query, name) for name in FILTERS if _one(query, name)} or {"filter": "on"}
    out = [_nav("Filter reports"), "<h1>Reports</h1>", _filter_form(query, runtimes.FAMILIES)]
    if where.signature_id:
        out.append(
            f'<p><a href="{html_text(signature_url(where.signature_id))}">This signature\u2019s page</a></p>'
        )
    out.append(
        '<p class="exports">Export every report of this list: '
        f'<a href="{html_text(list_url(**kept, format="csv"))}">CSV</a> \u00b7 '
        f'<a href="{html_text(list_url(**kept, format="jsonl"))}">JSON Lines</a></p>'
    )
    if rows:
        out.append(
            "<table><thead><tr><th>Received</th><th>Report ID</th><th>Signature</th><th>Sender</th>"
            "<th>Comment</th></tr></thead><tbody>"
        )
        for r in rows:
            comment = first_line(r.comment)
            signature = (
                f'<a class="mono u" href="{html_text(signature_url(r.signature_id))}">'
                f"{html_text(r.signature)}</a>"
                if r.signature_id
                else '<span class="muted">(not yet computed)</span>'
            )
            sender = (
                f'<a class="mono u" href="{html_text(list_url(**{**kept, "sender": r.sender}))}">'
                f"{html_text(r.sender[:100])}</a>"
                if r.sender
                else '<span class="muted">unknown</span>'
            )
            out.append(
                f'<tr><td class="nowrap">{html_text(display_time(r.received))}</td>'
                f'<td class="nowrap"><a class="mono" href="{html_text(report_url("", r.id))}">{html_text(r.id)}</a></td>'
                f'<td>{signature}</td><td class="sender">{sender}</td>'
                f'<td class="u">{html_text(comment) if comment else "<span class=muted>(no comment)</span>"}</td></tr>'
            )
        out.append("</tbody></table>")
    else:
        out.append('<p class="note">No report matches these filters.</p>')
    if page > 1 or more or before is not None:
        newer = ""
        if before is not None:
            newer = f'<a href="{html_text(list_url(**kept))}">&larr; Newest</a>'
        elif page > 1:
            newer = f'<a href="{html_text(list_url(**kept, page=str(page - 1)))}">&larr; Newer</a>'
        older = (
            (
                f'<a href="{html_text(list_url(**kept, before=rows[-1].received + "," + rows[-1].id))}">'
                "Older &rarr;</a>"
            )
            if more
            else ""
        )
        where_am_i = (
            f"Page {page}" if before is None else f"Older than {html_text(display_time(before[0]))}"
        )
        out.append(
            f'<nav class="pages"><span>{newer}</span><span class="muted">{where_am_i}</span>'
            f"<span>{older}</span></nav>"
        )
    return html_page(200, "Reports", "\n".join(out))


def _before(value: str | None) -> tuple[str, str] | None:
    """A list's cursor: a stored receive time and a report ID; anything else starts at the top."""
    if not value or "," not in value:
        return None
    received, report_id = value.split(",", 1)
    if not re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z", received) or not findable_id(
        report_id
    ):
        return None
    return received, report_id


def _records(store, where: ReportFilter) -> Iterator[dict]:
    for r in store.filtered_rows(where):
        yield {
            "id": r.id,
            "received": r.received,
            "sender": r.sender,
            "signature": r.signature,
            "signature_id": r.signature_id,
            "comment": r.comment.decode("utf-8", "replace"),
        }


def _export(store, where: ReportFilter, fmt: str) -> Page:
    if fmt == "csv":
        chunks = (c.encode("utf-8") for c in export.csv_chunks(_records(store, where)))
        kind, name = "text/csv; charset=utf-8", "reports.csv"
    else:
        chunks = (c.encode("utf-8") for c in export.jsonl_chunks(_records(store, where)))
        kind, name = "application/jsonl; charset=utf-8", "reports.jsonl"
    return Page(
        200,
        kind,
        Stream(None, chunks),
        SECURITY_HEADERS + (("Content-Disposition", f'attachment; filename="{name}"'),),
    )
