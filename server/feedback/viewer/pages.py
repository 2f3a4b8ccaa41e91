"""The viewer's pages: layout, and the list and report pages built from the store.

Report content comes from the internet, so every byte of it reaches a page only through
_text, which escapes it, and only so much of it: each page is bounded in size whatever a
report holds, and the parts themselves are downloads.
"""
from __future__ import annotations

import base64
import codecs
import hashlib
import html
import json
import re
from typing import Iterator, NamedTuple
from urllib.parse import parse_qs, quote, urlencode

PREFIX = "/viewer"
# How much of a report a page holds; the downloads always have all of it.
LOG_SHOWN = 1 << 20  # bytes of the log
COMMENT_SHOWN = 64 * 1024  # bytes of the comment
RAW_SHOWN = 16 * 1024  # bytes of an info or runtimes document shown as received
JSON_READ = 1 << 20  # info and runtimes documents larger than this are not parsed
SHORT = 200  # characters of a sender, platform, reason or runtime field
LIST_SHORT = 100  # characters of a sender or comment line in a list
RUNTIMES_SHOWN = 100  # rows of the runtimes table
SENDER_LINKED = 512  # bytes: a longer sender gets no "all reports" link, as it would not fit in one
COMMENT_HEAD = 512  # bytes of a comment read for the list, enough for a first line
DOWNLOADS = {"info": "info.json", "rts": "rts.json", "comment": "comment.txt", "log": "log.txt"}


class Stream(NamedTuple):
    """A page body sent on in pieces as they are read."""
    size: int
    chunks: Iterator[bytes]  # a generator: closed once sent


class Page(NamedTuple):
    status: int
    content_type: str
    body: bytes | Stream
    headers: tuple[tuple[str, str], ...] = ()


def is_viewer_path(path: str) -> bool:
    return path == PREFIX or path.startswith(PREFIX + "/")


def report_url(base: str, report_id: str) -> str:
    return f"{base}{PREFIX}/report/{quote(report_id, safe='')}"


# --- turning untrusted content into text ---------------------------------------------

# Control characters other than tab and line breaks become their visible pictures, so a
# NUL or an escape sequence in a log is seen rather than silently dropped by the browser.
_PICTURES = {c: 0x2400 + c for c in range(0x20) if c not in (0x09, 0x0A, 0x0D)}
_PICTURES[0x7F] = 0x2421
_SURROGATE = re.compile("[\ud800-\udfff]")  # JSON escapes can produce them; they cannot be encoded


def _decode(data: bytes | str) -> str:
    text = data.decode("utf-8", "replace") if isinstance(data, bytes) else data
    return _SURROGATE.sub("\ufffd", text).translate(_PICTURES)


def _text(data: bytes | str) -> str:
    """Untrusted content as HTML text: it can never become markup or leave an attribute."""
    return html.escape(_decode(data), quote=True)


def _head_text(head: bytes, size: int) -> str:
    """The first bytes of a value of size bytes as text; a character cut in two at the end
    of a head is left out rather than shown as U+FFFD."""
    return codecs.getincrementaldecoder("utf-8")("replace").decode(head, final=len(head) >= size)


def _value_text(value) -> str:
    """A JSON value as text: strings as they are, anything else as JSON."""
    return value if isinstance(value, str) else json.dumps(value, ensure_ascii=False)


def _params(query: str) -> dict[str, list[str]]:
    try:
        return parse_qs(query, max_num_fields=20)
    except ValueError:  # more fields than any of our forms sends: none of them is meant for us
        return {}


def _load_json(data: bytes):
    try:
        return json.loads(data)
    except (ValueError, RecursionError):
        return None


def _when(received: str) -> str:
    match = re.fullmatch(r"(\d{4}-\d\d-\d\d)T(\d\d:\d\d:\d\d)(?:\.\d+)?Z", received)
    return f"{match[1]} {match[2]} UTC" if match else received


def _first_line(comment: bytes, width: int = LIST_SHORT) -> str:
    line = next((s.strip() for s in re.split(r"\r\n|\r|\n", _decode(comment)) if s.strip()), "")
    return line if len(line) <= width else line[:width - 1] + "\u2026"


def _size(n: int) -> str:
    if n < 1024:
        return f"{n} bytes"
    scaled, unit = (n / 1024, "KiB") if n < 1 << 20 else (n / (1 << 20), "MiB")
    return f"{n:,} bytes, {scaled:.1f} {unit}"


def _amount(n: int) -> str:
    """One of the round limits above, as people say it."""
    return f"{n >> 20} MiB" if n % (1 << 20) == 0 else f"{n >> 10} KiB"


def _download(report_id: str, name: str) -> str:
    return f'<a href="{_text(report_url("", report_id))}/{DOWNLOADS[name]}">{DOWNLOADS[name]}</a>'


def _short(text: str, more: str, limit: int = SHORT) -> str:
    """A field of a report as HTML text, cut after limit characters with a note of how long
    it is and where to find the rest (more: HTML)."""
    if len(text) <= limit:
        return _text(text)
    return (f'{_text(text[:limit])}\u2026 <span class="muted cut">(cut: {len(text):,} characters in all; '
            f"{more})</span>")


# --- page layout -----------------------------------------------------------------------

_STYLE = """
body { margin: 0; font: 15px/1.45 "DejaVu Sans", system-ui, sans-serif; color: #1c2330; background: #f3f4f6; }
header { display: flex; flex-wrap: wrap; align-items: center; gap: .6rem 1.5rem; padding: .65rem 1.5rem;
         background: #22324b; color: #fff; }
header .home { color: #fff; font-weight: bold; text-decoration: none; font-size: 1.05rem; }
header form { margin: 0; display: flex; gap: .4rem; }
header .search { flex: 1; }
header input[type=search] { flex: 1; max-width: 30rem; padding: .3rem .5rem; border: 0; border-radius: 3px; font: inherit; }
button { padding: .3rem .8rem; border: 1px solid #8a9bb8; border-radius: 3px; background: #e8ecf3; font: inherit; cursor: pointer; }
main { max-width: 76rem; margin: 1.5rem auto 3rem; padding: 0 1.5rem; }
h1 { font-size: 1.35rem; margin: 0 0 1rem; overflow-wrap: anywhere; }
h2 { font-size: 1.1rem; margin: 1.8rem 0 .6rem; }
a { color: #1d4fa8; }
table { width: 100%; border-collapse: collapse; background: #fff; border: 1px solid #d9dde4; }
th, td { padding: .4rem .65rem; border-bottom: 1px solid #e3e6eb; text-align: left; vertical-align: top; }
th { background: #e9ecf1; font-weight: 600; white-space: nowrap; }
td { overflow-wrap: anywhere; }
.nowrap { white-space: nowrap; }
td.sender { white-space: nowrap; max-width: 24rem; overflow: hidden; text-overflow: ellipsis; }
.mono { font-family: "DejaVu Sans Mono", monospace; font-size: .87rem; }
.u { unicode-bidi: isolate; }
.muted { color: #5d6676; }
dl.fields { display: grid; grid-template-columns: max-content 1fr; gap: .35rem 1.5rem; margin: 0;
            padding: .8rem 1rem; background: #fff; border: 1px solid #d9dde4; }
dl.fields dt { font-weight: 600; }
dl.fields dd { margin: 0; overflow-wrap: anywhere; }
pre { margin: 0; padding: .75rem 1rem; background: #fff; border: 1px solid #d9dde4; white-space: pre-wrap;
      overflow-wrap: anywhere; font: .87rem/1.4 "DejaVu Sans Mono", monospace; }
pre.comment { font: inherit; }
pre.log { max-height: 36rem; overflow: auto; }
.note { margin: .6rem 0; padding: .5rem .8rem; background: #fff6da; border: 1px solid #e6c66a; }
.error { background: #fde3e1; border-color: #e39a93; }
nav.pages { display: flex; justify-content: space-between; align-items: center; margin-top: 1rem; }
details { margin-top: .6rem; }
form.signin { display: grid; gap: .6rem; max-width: 24rem; padding: 1rem; background: #fff; border: 1px solid #d9dde4; }
form.signin input { padding: .35rem .5rem; font: inherit; }
""".strip()

_STYLE_HASH = base64.b64encode(hashlib.sha256(_STYLE.encode()).digest()).decode()

# No script may run on any viewer page: even if some report text slipped past escaping,
# the browser would refuse to execute it.
SECURITY_HEADERS = (
    ("Content-Security-Policy", f"default-src 'none'; style-src 'sha256-{_STYLE_HASH}'; "
                                "form-action 'self'; frame-ancestors 'none'; base-uri 'none'"),
    ("X-Content-Type-Options", "nosniff"),
    ("X-Frame-Options", "DENY"),
    # same-origin (not no-referrer) so that the browser still names our origin on the sign-in POST.
    ("Referrer-Policy", "same-origin"),
    ("Cache-Control", "no-store"),
)


def _html(status: int, title: str, content: str, *, signed_in: bool = True, query: str = "",
          headers: tuple[tuple[str, str], ...] = ()) -> Page:
    bar = ""
    if signed_in:
        bar = (f'<form class="search" method="get" action="{PREFIX}" role="search">'
               f'<input type="search" name="q" value="{_text(query)}" aria-label="Report ID or sender"'
               ' placeholder="Report ID or sender (installation ID)">'
               '<button type="submit">Search</button></form>'
               f'<form method="post" action="{PREFIX}/logout"><button type="submit">Sign out</button></form>')
    document = (
        '<!DOCTYPE html>\n<html lang="en"><head><meta charset="utf-8">'
        '<meta name="viewport" content="width=device-width, initial-scale=1">'
        f"<title>{html.escape(title)} \u2013 feedback reports</title><style>{_STYLE}</style></head>\n"
        f'<body><header><a class="home" href="{PREFIX}">Feedback reports</a>{bar}</header>\n'
        f"<main>\n{content}\n</main></body></html>\n")
    return Page(status, "text/html; charset=utf-8", document.encode("utf-8"), SECURITY_HEADERS + headers)


def _plain(status: int, text: str, *headers: tuple[str, str]) -> Page:
    return Page(status, "text/plain; charset=utf-8", text.encode() + b"\n", SECURITY_HEADERS + headers)



# --- the list and the search ---------------------------------------------------------------

def list_page(store, query: dict[str, list[str]], page_size: int = 50) -> Page:
    q = (query.get("q") or [""])[0].strip()
    sender = q or (query.get("sender") or [""])[0].strip()
    page = (query.get("page") or ["1"])[0]
    page = int(page) if re.fullmatch(r"[1-9][0-9]{0,6}", page) else 1
    # Only the search box looks for a report ID; a sender's own listing never does, so a
    # sender that is some report's ID cannot lead anywhere but to that sender's reports.
    if q and store.exists(q.lower()):
        return _plain(303, "found", ("Location", report_url("", q.lower())))

    rows = store.page(offset=(page - 1) * page_size, limit=page_size + 1,
                           sender=sender or None)
    more, rows = len(rows) > page_size, rows[:page_size]
    if sender:
        title = "Reports from one sender"
        heading = f'<h1>Reports from sender <span class="mono u">{_text(sender)}</span></h1>'
        empty = ("No report has that ID and no report came from that sender." if q
                 else "No report came from that sender.")
    else:
        title, heading, empty = "Recent reports", "<h1>Recent reports</h1>", "No reports yet."

    body = [heading]
    if rows:
        body.append('<table><thead><tr><th>Received</th><th>Report ID</th><th>Sender</th>'
                    '<th>Comment</th></tr></thead><tbody>')
        for r in rows:
            comment = _first_line(r.comment_head)
            body.append(
                f'<tr><td class="nowrap">{_text(_when(r.received))}</td>'
                f'<td class="nowrap"><a class="mono" href="{_text(report_url("", r.id))}">{_text(r.id)}</a></td>'
                f'<td class="sender">{_sender(r.sender_head, r.sender_size, LIST_SHORT)}</td>'
                f'<td class="u">{_text(comment) if comment else "<span class=muted>(no comment)</span>"}</td></tr>')
        body.append("</tbody></table>")
    else:
        body.append(f'<p class="note">{empty if page == 1 else "No reports on this page."}</p>')

    def link(n: int, label: str) -> str:
        params = {**({"sender": sender} if sender else {}), "page": str(n)}
        return f'<a href="{PREFIX}?{_text(urlencode(params))}">{label}</a>'

    if page > 1 or more:
        body.append(f'<nav class="pages"><span>{link(page - 1, "&larr; Newer") if page > 1 else ""}</span>'
                    f'<span class="muted">Page {page}</span>'
                    f'<span>{link(page + 1, "Older &rarr;") if more else ""}</span></nav>')
    return _html(200, title, "\n".join(body), query=q or sender)

def _sender(head: bytes | None, size: int, limit: int, note: str = "", more: str = "") -> str:
    """A stored sender as HTML: a link to that sender's reports when it fits in one.
    more (HTML) says where a sender too long for the page can be read whole."""
    if head is None:
        return '<span class="muted">unknown</span>'
    text = _head_text(head, size)
    if size > SENDER_LINKED:
        return (f'<span class="mono u">{_text(text[:limit])}\u2026</span> '
                f'<span class="muted cut">(cut: {_size(size)} in all{"; " + more if more else ""})</span>')
    shown = _text(text) if len(text) <= limit else _text(text[:limit]) + "\u2026"
    return f'<a class="mono u" href="{PREFIX}?{_text(urlencode({"sender": text}))}">{shown}</a>{note}'

# --- one report ------------------------------------------------------------------------------

def report_page(store, report_id: str) -> Page | None:
    report = store.overview(report_id, {"info": JSON_READ, "rts": JSON_READ,
                                             "comment": COMMENT_SHOWN, "log": LOG_SHOWN})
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
    fields = [("Received", _text(_when(report.received))),
              ("Report ID", f'<span class="mono">{_text(report.id)}</span>'),
              ("Sender", _sender(report.sender_head, report.sender_size, SHORT,
                                      ' <span class="muted">(all reports from this sender)</span>', more_info))]
    if isinstance(info, dict):
        for key, label in (("platform", "Platform"), ("reason", "Reason")):
            fields.append((label, f'<span class="u">{_short(_value_text(info[key]), more_info)}</span>'
                           if key in info else '<span class="muted">not given</span>'))
    out = [f'<h1>Report <span class="mono">{_text(report.id)}</span></h1>',
           '<dl class="fields">' + "".join(f"<dt>{k}</dt><dd>{v}</dd>" for k, v in fields) + "</dl>",
           '<p class="downloads">Every part as received: '
           + " \u00b7 ".join(_download(report.id, name) for name in DOWNLOADS) + "</p>"]
    if info_size > JSON_READ:
        out.append(_raw(f"The info document is {_size(info_size)}, more than this page reads, so "
                             "platform and reason are not shown. Its beginning:", info_raw, info_size, more_info))
    elif not isinstance(info, dict):
        out.append(_raw("The info document is not a JSON object, so platform and reason are unknown. "
                             "As it was received:", info_raw, info_size, more_info))

    out.append("<h2>Installed runtimes</h2>")
    rts = _load_json(rts_raw) if rts_size <= JSON_READ else None
    runtimes = rts.get("vc") if isinstance(rts, dict) else None
    if isinstance(runtimes, list) and all(isinstance(r, dict) for r in runtimes):
        if runtimes:
            out.append('<table><thead><tr><th>Name</th><th>Revision</th><th>Architecture</th>'
                       '<th>Product code</th></tr></thead><tbody>')
            for r in runtimes[:RUNTIMES_SHOWN]:
                cells = [_short(_value_text(r[k]), more_rts) if r.get(k) not in (None, "")
                         else '<span class="muted">\u2014</span>' for k in ("name", "revision", "arch", "guid")]
                out.append(f'<tr><td class="u">{cells[0]}</td><td class="u">{cells[1]}</td>'
                           f'<td class="u">{cells[2]}</td><td class="mono u">{cells[3]}</td></tr>')
            out.append("</tbody></table>")
            if len(runtimes) > RUNTIMES_SHOWN:
                out.append(f'<p class="note">Only the first {RUNTIMES_SHOWN} of {len(runtimes):,} runtimes '
                           f"are shown; {more_rts}.</p>")
        else:
            out.append('<p class="muted">None of the known runtimes is installed.</p>')
        out.append("<details><summary>The runtimes document as received</summary>"
                   f"{_raw('', rts_raw, rts_size, more_rts)}</details>")
    elif rts_size > JSON_READ:
        out.append(_raw(f"The runtimes document is {_size(rts_size)}, more than this page reads. "
                             "Its beginning:", rts_raw, rts_size, more_rts))
    else:
        out.append(_raw('The runtimes document is not a JSON object with a "vc" list of objects. '
                             "As it was received:", rts_raw, rts_size, more_rts))

    out.append("<h2>Comment</h2>")
    if comment_size > COMMENT_SHOWN:
        out.append(f'<p class="note">Only the first {_amount(COMMENT_SHOWN)} of the comment ({_size(comment_size)}) '
                   f'is shown; {_download(report.id, "comment")} has all of it.</p>')
    out.append(f'<pre class="comment u">{_text(_head_text(comment, comment_size))}</pre>' if comment.strip()
               else '<p class="muted">The player left no comment.</p>')

    log_url = report_url("", report.id) + "/log.txt"
    out.append(f'<h2>Log <span class="muted">({_size(log_size)})</span></h2>'
               f'<p><a href="{_text(log_url)}" download="log.txt">Download log.txt</a> '
               '<span class="muted">(exactly as received)</span></p>')
    if log_size > LOG_SHOWN:
        out.append(f'<p class="note">Only the first {_amount(LOG_SHOWN)} is shown here; the download has all of it.</p>')
    out.append(f'<pre class="log">{_text(_head_text(log, log_size))}</pre>' if log_size
               else '<p class="muted">The log is empty.</p>')
    return _html(200, f"Report {report.id}", "\n".join(out))

def _raw(explanation: str, head: bytes, size: int, more: str) -> str:
    """A document as received, its first RAW_SHOWN bytes at most."""
    note = f'<p class="note">{html.escape(explanation)}</p>' if explanation else ""
    if not size:
        return f'{note}<pre><span class="muted">(empty)</span></pre>'
    shown = _text(_head_text(head[:RAW_SHOWN], size))
    if size > RAW_SHOWN:
        note += f'<p class="note">Only the first {_amount(RAW_SHOWN)} of {_size(size)} is shown; {more}.</p>'
    return f"{note}<pre>{shown}</pre>"
