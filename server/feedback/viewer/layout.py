"""What every viewer page shares: the frame of a page with its style and security headers,
plain-text answers, the viewer's addresses, and turning untrusted content into HTML text.

Report content comes from the internet, so every byte of it reaches a page only through
html_text, which escapes it.
"""
from __future__ import annotations

import base64
import hashlib
import html
import re
from typing import Iterator, NamedTuple
from urllib.parse import parse_qs, quote

PREFIX = "/viewer"
LIST_SHORT = 100  # characters of a sender or comment line in a list


class Stream(NamedTuple):
    """A page body sent on in pieces as they are read."""

    size: int | None  # None: not known before the end (sent chunked)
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


def html_text(data: bytes | str) -> str:
    """Untrusted content as HTML text: it can never become markup or leave an attribute."""
    return html.escape(_decode(data), quote=True)


def query_params(query: str) -> dict[str, list[str]]:
    """A page's query parameters; none at all for a query with more than any page takes."""
    try:
        return parse_qs(query, max_num_fields=20)
    except ValueError:  # more fields than any of our forms sends: none of them is meant for us
        return {}


def display_time(received: str) -> str:
    """A stored receive time as people read it, to the second; anything else as it is."""
    match = re.fullmatch(r"(\d{4}-\d\d-\d\d)T(\d\d:\d\d:\d\d)(?:\.\d+)?Z", received)
    return f"{match[1]} {match[2]} UTC" if match else received


def first_line(comment: bytes, width: int = LIST_SHORT) -> str:
    """The first non-blank line of a comment's head as plain text (not yet HTML), cut to width."""
    line = next((s.strip() for s in re.split(r"\r\n|\r|\n", _decode(comment)) if s.strip()), "")
    return line if len(line) <= width else line[: width - 1] + "\u2026"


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
header .nav { color: #fff; }
nav.triage { display: flex; flex-wrap: wrap; gap: .4rem 1.2rem; margin: 0 0 1rem; }
nav.triage a[aria-current] { font-weight: bold; color: #1c2330; text-decoration: none; }
a:focus-visible, button:focus-visible, input:focus-visible, select:focus-visible { outline: 3px solid #f0a500; outline-offset: 2px; }
svg.chart { display: block; max-width: 100%; height: auto; background: #fff; border: 1px solid #d9dde4; }
svg.chart .bar { fill: #3d6fc4; }
svg.chart text { font: 11px "DejaVu Sans", sans-serif; fill: #1c2330; }
svg.chart line { stroke: #c9ced8; }
td.num, th.num { text-align: right; white-space: nowrap; }
.up { color: #b3261e; font-weight: 600; }
.down { color: #1e7b34; }
.new { color: #fff; background: #b3261e; padding: 0 .35rem; border-radius: 3px; font-weight: 600; }
.mark { color: #b3261e; font-weight: 600; }
form.filters { display: flex; flex-wrap: wrap; gap: .6rem 1rem; align-items: end; padding: .8rem 1rem;
               margin-bottom: 1rem; background: #fff; border: 1px solid #d9dde4; }
form.filters label { display: grid; gap: .2rem; font-size: .9rem; }
form.filters input, form.filters select { padding: .3rem .45rem; font: inherit; }
p.exports { margin: .6rem 0; }
""".strip()

_STYLE_HASH = base64.b64encode(hashlib.sha256(_STYLE.encode()).digest()).decode()

# No script may run on any viewer page: even if some report text slipped past escaping,
# the browser would refuse to execute it.
SECURITY_HEADERS = (
    (
        "Content-Security-Policy",
        f"default-src 'none'; style-src 'sha256-{_STYLE_HASH}'; "
        "form-action 'self'; frame-ancestors 'none'; base-uri 'none'",
    ),
    ("X-Content-Type-Options", "nosniff"),
    ("X-Frame-Options", "DENY"),
    # same-origin (not no-referrer) so that the browser still names our origin on the sign-in POST.
    ("Referrer-Policy", "same-origin"),
    ("Cache-Control", "no-store"),
)


def html_page(
    status: int,
    title: str,
    content: str,
    *,
    signed_in: bool = True,
    query: str = "",
    headers: tuple[tuple[str, str], ...] = (),
) -> Page:
    """A whole page around content (HTML): the header bar, with search and sign-out once
    signed in (query: what the search box shows), and the style the headers allow."""
    bar = top = ""
    if signed_in:
        top = f'<a class="nav" href="{PREFIX}/top">Top crashes</a>'
        bar = (
            f'<form class="search" method="get" action="{PREFIX}" role="search">'
            f'<input type="search" name="q" value="{html_text(query)}" aria-label="Report ID or sender"'
            ' placeholder="Report ID or sender (installation ID)">'
            '<button type="submit">Search</button></form>'
            f'<form method="post" action="{PREFIX}/logout"><button type="submit">Sign out</button></form>'
        )
    document = (
        '<!DOCTYPE html>\n<html lang="en"><head><meta charset="utf-8">'
        '<meta name="viewport" content="width=device-width, initial-scale=1">'
        f"<title>{html.escape(title)} \u2013 feedback reports</title><style>{_STYLE}</style></head>\n"
        f'<body><header><a class="home" href="{PREFIX}">Feedback reports</a>'
        f"{top}{bar}</header>\n"
        f"<main>\n{content}\n</main></body></html>\n"
    )
    return Page(
        status, "text/html; charset=utf-8", document.encode("utf-8"), SECURITY_HEADERS + headers
    )


def plain_page(status: int, text: str, *headers: tuple[str, str]) -> Page:
    """A short plain-text answer (redirects, refusals) with the same security headers."""
    return Page(
        status, "text/plain; charset=utf-8", text.encode() + b"\n", SECURITY_HEADERS + headers
    )
