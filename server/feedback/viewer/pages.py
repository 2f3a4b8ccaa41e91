"""The viewer's own pages of reports: the list (all reports, or one sender's) and the page
of one report, built from the store.

Every byte of report content reaches them through layout.html_text, and only so much of
it: each page is bounded in size whatever a report holds, and the parts themselves are
downloads.
"""
from __future__ import annotations

import codecs
import html
import json
import re
from urllib.parse import urlencode

from .layout import (
    LIST_SHORT,
    PREFIX,
    Page,
    display_time,
    first_line,
    html_page,
    html_text,
    plain_page,
    report_url,
)

# How much of a report a page holds; the downloads always have all of it.
LOG_SHOWN = 1 << 20  # bytes of the log
COMMENT_SHOWN = 64 * 1024  # bytes of the comment
RAW_SHOWN = 16 * 1024  # bytes of an info or runtimes document shown as received
JSON_READ = 1 << 20  # info and runtimes documents larger than this are not parsed
SHORT = 200  # characters of a sender, platform, reason or runtime field
RUNTIMES_SHOWN = 100  # rows of the runtimes table
SENDER_LINKED = 512  # bytes: a longer sender gets no "all reports" link, as it would not fit in one
DOWNLOADS = {"info": "info.json", "rts": "rts.json", "comment": "comment.txt", "log": "log.txt"}


def _head_text(head: bytes, size: int) -> str:
    """The first bytes of a value of size bytes as text; a character cut in two at the end
    of a head is left out rather than shown as U+FFFD."""
    return codecs.getincrementaldecoder("utf-8")("replace").decode(head, final=len(head) >= size)


def _value_text(value) -> str:
    """A JSON value as text: strings as they are, anything else as JSON."""
    return value if isinstance(value, str) else json.dumps(value, ensure_ascii=False)


def _load_json(data: bytes):
    try:
        return json.loads(data)
    except (ValueError, RecursionError):
        return None


def _size(n: int) -> str:
    if n < 1024:
        return f"{n} bytes"
    scaled, unit = (n / 1024, "KiB") if n < 1 << 20 else (n / (1 << 20), "MiB")
    return f"{n:,} bytes, {scaled:.1f} {unit}"


def _amount(n: int) -> str:
    """One of the round limits above, as people say it."""
    return f"{n >> 20} MiB" if n % (1 << 20) == 0 else f"{n >> 10} KiB"


def _download(report_id: str, name: str) -> str:
    return (
        f'<a href="{html_text(report_url("", report_id))}/{DOWNLOADS[name]}">{DOWNLOADS[name]}</a>'
    )


def _short(text: str, more: str, limit: int = SHORT) -> str:
    """A field of a report as HTML text, cut after limit characters with a note of how long
    it is and where to find the rest (more: HTML)."""
    if len(text) <= limit:
        return html_text(text)
    return (
        f'{html_text(text[:limit])}\u2026 <span class="muted cut">(cut: {len(text):,} characters in all; '
        f"{more})</span>"
    )


# --- the list and the search ---------------------------------------------------------------


def list_page(store, query: dict[str, list[str]], page_size: int = 50) -> Page:
    q = (query.get("q") or [""])[0].strip()
    sender = q or (query.get("sender") or [""])[0].strip()
    page = (query.get("page") or ["1"])[0]
    page = int(page) if re.fullmatch(r"[1-9][0-9]{0,6}", page) else 1
    # Only the search box looks for a report ID; a sender's own listing never does, so a
    # sender that is some report's ID cannot lead anywhere but to that sender's reports.
    if q and store.exists(q.lower()):
        return plain_page(303, "found", ("Location", report_url("", q.lower())))

    rows = store.page(offset=(page - 1) * page_size, limit=page_size + 1, sender=sender or None)
    more, rows = len(rows) > page_size, rows[:page_size]
    if sender:
        title = "Reports from one sender"
        heading = f'<h1>Reports from sender <span class="mono u">{html_text(sender)}</span></h1>'
        empty = (
            "No report has that ID and no report came from that sender."
            if q
            else "No report came from that sender."
        )
    else:
        title, heading, empty = "Recent reports", "<h1>Recent reports</h1>", "No reports yet."

    body = [heading]
    if rows:
        body.append(
            "<table><thead><tr><th>Received</th><th>Report ID</th><th>Sender</th>"
            "<th>Comment</th></tr></thead><tbody>"
        )
        for r in rows:
            comment = first_line(r.comment_head)
            body.append(
                f'<tr><td class="nowrap">{html_text(display_time(r.received))}</td>'
                f'<td class="nowrap"><a class="mono" href="{html_text(report_url("", r.id))}">{html_text(r.id)}</a></td>'
                f'<td class="sender">{_sender(r.sender_head, r.sender_size, LIST_SHORT)}</td>'
                f'<td class="u">{html_text(comment) if comment else "<span class=muted>(no comment)</span>"}</td></tr>'
            )
        body.append("</tbody></table>")
    else:
        body.append(f'<p class="note">{empty if page == 1 else "No reports on this page."}</p>')

    def link(n: int, label: str) -> str:
        params = {**({"sender": sender} if sender else {}), "page": str(n)}
        return f'<a href="{PREFIX}?{html_text(urlencode(params))}">{label}</a>'

    if page > 1 or more:
        body.append(
            f'<nav class="pages"><span>{link(page - 1, "&larr; Newer") if page > 1 else ""}</span>'
            f'<span class="muted">Page {page}</span>'
            f'<span>{link(page + 1, "Older &rarr;") if more else ""}</span></nav>'
        )
    return html_page(200, title, "\n".join(body), query=q or sender)


def _sender(head: bytes | None, size: int, limit: int, note: str = "", more: str = "") -> str:
    """A stored sender as HTML: a link to that sender's reports when it fits in one.
    more (HTML) says where a sender too long for the page can be read whole."""
    if head is None:
        return '<span class="muted">unknown</span>'
    text = _head_text(head, size)
    if size > SENDER_LINKED:
        return (
            f'<span class="mono u">{html_text(text[:limit])}\u2026</span> '
            f'<span class="muted cut">(cut: {_size(size)} in all{"; " + more if more else ""})</span>'
        )
    shown = html_text(text) if len(text) <= limit else html_text(text[:limit]) + "\u2026"
    return f'<a class="mono u" href="{PREFIX}?{html_text(urlencode({"sender": text}))}">{shown}</a>{note}'


# --- one report ------------------------------------------------------------------------------


def report_page(store, report_id: str) -> Page | None:
    report = store.overview(
        report_id, {"info": JSON_READ, "rts": JSON_READ, "comment": COMMENT_SHOWN, "log": LOG_SHOWN}
    )
    if report is None:
        return None
    empty = (0, b"")

    def part(name: str) -> tuple[int, bytes]:
        found = report.parts.get(name)
        return (found.size, found.head) if found else empty

    (info_size, info_raw), (rts_size, rts_raw) = part("info"), part("rts")
    (comment_size, comment), (log_size, log) = part("comment"), part("log")
    more_info = _download(report.id, "info") + " has all of it"
    more_rts = _download(report.id, "rts") + " has all of it"

    info = _load_json(info_raw) if info_size <= JSON_READ else None
    fields = [
        ("Received", html_text(display_time(report.received))),
        ("Report ID", f'<span class="mono">{html_text(report.id)}</span>'),
        (
            "Sender",
            _sender(
                report.sender_head,
                report.sender_size,
                SHORT,
                ' <span class="muted">(all reports from this sender)</span>',
                more_info,
            ),
        ),
    ]
    if isinstance(info, dict):
        for key, label in (("platform", "Platform"), ("reason", "Reason")):
            fields.append(
                (
                    label,
                    f'<span class="u">{_short(_value_text(info[key]), more_info)}</span>'
                    if key in info
                    else '<span class="muted">not given</span>',
                )
            )
    out = [
        f'<h1>Report <span class="mono">{html_text(report.id)}</span></h1>',
        '<dl class="fields">' + "".join(f"<dt>{k}</dt><dd>{v}</dd>" for k, v in fields) + "</dl>",
        '<p class="downloads">Every part as received: '
        + " \u00b7 ".join(_download(report.id, name) for name in DOWNLOADS)
        + "</p>",
    ]
    if info_size > JSON_READ:
        out.append(
            _raw(
                f"The info document is {_size(info_size)}, more than this page reads, so "
                "platform and reason are not shown. Its beginning:",
                info_raw,
                info_size,
                more_info,
            )
        )
    elif not isinstance(info, dict):
        out.append(
            _raw(
                "The info document is not a JSON object, so platform and reason are unknown. "
                "As it was received:",
                info_raw,
                info_size,
                more_info,
            )
        )

    out.append("<h2>Installed runtimes</h2>")
    rts = _load_json(rts_raw) if rts_size <= JSON_READ else None
    runtimes = rts.get("vc") if isinstance(rts, dict) else None
    if isinstance(runtimes, list) and all(isinstance(r, dict) for r in runtimes):
        if runtimes:
            out.append(
                "<table><thead><tr><th>Name</th><th>Revision</th><th>Architecture</th>"
                "<th>Product code</th></tr></thead><tbody>"
            )
            for r in runtimes[:RUNTIMES_SHOWN]:
                cells = [
                    _short(_value_text(r[k]), more_rts)
                    if r.get(k) not in (None, "")
                    else '<span class="muted">\u2014</span>'
                    for k in ("name", "revision", "arch", "guid")
                ]
                out.append(
                    f'<tr><td class="u">{cells[0]}</td><td class="u">{cells[1]}</td>'
                    f'<td class="u">{cells[2]}</td><td class="mono u">{cells[3]}</td></tr>'
                )
            out.append("</tbody></table>")
            if len(runtimes) > RUNTIMES_SHOWN:
                out.append(
                    f'<p class="note">Only the first {RUNTIMES_SHOWN} of {len(runtimes):,} runtimes '
                    f"are shown; {more_rts}.</p>"
                )
        else:
            out.append('<p class="muted">None of the known runtimes is installed.</p>')
        out.append(
            "<details><summary>The runtimes document as received</summary>"
            f"{_raw('', rts_raw, rts_size, more_rts)}</details>"
        )
    elif rts_size > JSON_READ:
        out.append(
            _raw(
                f"The runtimes document is {_size(rts_size)}, more than this page reads. "
                "Its beginning:",
                rts_raw,
                rts_size,
                more_rts,
            )
        )
    else:
        out.append(
            _raw(
                'The runtimes document is not a JSON object with a "vc" list of objects. '
                "As it was received:",
                rts_raw,
                rts_size,
                more_rts,
            )
        )

    out.append("<h2>Comment</h2>")
    if comment_size > COMMENT_SHOWN:
        out.append(
            f'<p class="note">Only the first {_amount(COMMENT_SHOWN)} of the comment ({_size(comment_size)}) '
            f'is shown; {_download(report.id, "comment")} has all of it.</p>'
        )
    out.append(
        f'<pre class="comment u">{html_text(_head_text(comment, comment_size))}</pre>'
        if comment.strip()
        else '<p class="muted">The player left no comment.</p>'
    )

    log_url = report_url("", report.id) + "/log.txt"
    out.append(
        f'<h2>Log <span class="muted">({_size(log_size)})</span></h2>'
        f'<p><a href="{html_text(log_url)}" download="log.txt">Download log.txt</a> '
        '<span class="muted">(exactly as received)</span></p>'
    )
    if log_size > LOG_SHOWN:
        out.append(
            f'<p class="note">Only the first {_amount(LOG_SHOWN)} is shown here; the download has all of it.</p>'
        )
    out.append(
        f'<pre class="log">{html_text(_head_text(log, log_size))}</pre>'
        if log_size
        else '<p class="muted">The log is empty.</p>'
    )
    return html_page(200, f"Report {report.id}", "\n".join(out))


def _raw(explanation: str, head: bytes, size: int, more: str) -> str:
    """A document as received, its first RAW_SHOWN bytes at most."""
    note = f'<p class="note">{html.escape(explanation)}</p>' if explanation else ""
    if not size:
        return f'{note}<pre><span class="muted">(empty)</span></pre>'
    shown = html_text(_head_text(head[:RAW_SHOWN], size))
    if size > RAW_SHOWN:
        note += f'<p class="note">Only the first {_amount(RAW_SHOWN)} of {_size(size)} is shown; {more}.</p>'
    return f"{note}<pre>{shown}</pre>"
