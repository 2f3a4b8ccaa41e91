"""Read-only web pages over the stored reports, for the game's developers.

Served by feedback_server on the same HTTPS listener as POST /report, under /viewer.
Every page needs the secret the server was started with: either a session cookie
from the sign-in form or, for scripts, HTTP Basic credentials with the secret as the
password. Failed attempts are limited per client address. Report content comes from
the internet, so every byte of it reaches the page only through _text, which escapes
it, and only so much of it: each page is bounded in size whatever a report holds, and
the parts themselves are downloads.

This module knows nothing about HTTP framing: feedback_server hands it the method,
target, headers and body of a request and sends back the Page it returns.
"""
from __future__ import annotations

import base64
import binascii
import codecs
import hashlib
import hmac
import html
import json
import math
import os
import re
import secrets
import stat
import threading
import time
from typing import Iterator, NamedTuple
from urllib.parse import parse_qs, quote, unquote, urlencode, urlsplit

PREFIX = "/viewer"
SECRET_ENV = "FEEDBACK_VIEWER_SECRET"
MIN_SECRET = 16  # characters
MAX_SECRET = 1024  # characters
MIN_SECRET_BITS = 64  # estimated guesses needed, as a power of two
COOKIE = "__Host-feedback-viewer"  # the prefix makes browsers insist on Secure, Path=/ and no Domain
SESSION_SECONDS = 12 * 3600
SIGN_IN_BURST = 10  # failed sign-ins a client address may make at once...
SIGN_IN_EVERY = 6  # ...and then one more every this many seconds
MAX_FORM = 16 * 1024  # the sign-in form is tiny; nothing under /viewer needs a bigger body
MAX_NEXT = 8 * 1024  # a longer place to go after signing in is not ours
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


# --- the secret ---------------------------------------------------------------------------

def load_secret(secret_file: str | None, environ=os.environ) -> tuple[str | None, str]:
    """The configured secret (None: viewer off) and where it came from, for the start-up line.
    A file wins over the environment. A byte-order mark and surrounding whitespace, such as
    a final newline, are dropped. A file that other users can read or change is refused."""
    if secret_file:
        with open(secret_file, "rb") as f:
            mode = stat.S_IMODE(os.fstat(f.fileno()).st_mode)
            if mode & 0o077:
                raise ValueError(f"the viewer secret file {secret_file} is open to other users (mode {mode:04o}); "
                                 f"make it private with: chmod 600 {secret_file}")
            raw = f.read(4 * MAX_SECRET + 64)
        try:
            secret = raw.decode("utf-8-sig").strip()
        except UnicodeDecodeError:
            raise ValueError(f"the viewer secret file {secret_file} is not UTF-8 text") from None
        if not secret:
            raise ValueError(f"the viewer secret file {secret_file} is empty")
        return secret, f"the secret in {secret_file}"
    secret = environ.get(SECRET_ENV, "").lstrip("\ufeff").strip()
    return (secret, f"the secret in ${SECRET_ENV}") if secret else (None, "")


_KEYBOARD = ("`1234567890-=", "qwertyuiop[]\\", "asdfghjkl;'", "zxcvbnm,./",
             "ё1234567890", "йцукенгшщзхъ", "фывапролджэ", "ячсмитьбю.")
_KEYBOARD += tuple(row[::-1] for row in _KEYBOARD)
_COMMON = ("password", "passwort", "secret", "letmein", "welcome", "admin", "qwerty", "iloveyou", "monkey",
           "dragon", "master", "viewer", "feedback", "changeme", "default", "test", "login", "пароль", "секрет")
_PATTERNS = {
    "same": "it repeats one character",
    "step": "it runs through neighbouring characters, like abc or 987",
    "keyboard": "it follows a row of the keyboard",
    "echo": "it repeats an earlier part of itself",
    "word": "it is built on a common word",
}


def _classes(text: str) -> int:
    """How many characters an attacker must consider for each one: the classes it uses."""
    size = 0
    for test, count in ((str.islower, 26), (str.isupper, 26), (str.isdigit, 10)):
        size += count if any(c.isascii() and test(c) for c in text) else 0
    size += 33 if any(c.isascii() and not c.isalnum() for c in text) else 0
    size += 100 if any(not c.isascii() for c in text) else 0
    return size


def _pieces(secret: str) -> list[tuple[str, int, int]]:
    """The secret split from left to right into (kind, start, length): the longest guessable
    pattern where there is one, else a character on its own ("char")."""
    lower, n = secret.lower(), len(secret)
    pieces, i = [], 0
    while i < n:
        found = [("char", 1)]
        j = i + 1
        while j < n and secret[j] == secret[i]:
            j += 1
        found.append(("same", j - i))
        if i + 1 < n and 1 <= abs(step := ord(lower[i + 1]) - ord(lower[i])) <= 2:
            j = i + 2
            while j < n and ord(lower[j]) - ord(lower[j - 1]) == step:
                j += 1
            found.append(("step", j - i))
        for row in _KEYBOARD:
            j = i + 1
            while j <= n and lower[i:j] in row:
                j += 1
            found.append(("keyboard", j - 1 - i if j - 1 - i >= 4 else 0))
        j = i + 3
        while j <= n and lower.find(lower[i:j]) < i:
            j += 1
        found.append(("echo", j - 1 - i))
        found += [("word", len(word)) for word in _COMMON if lower.startswith(word, i)]
        kind, length = max((f for f in found if f[0] == "char" or f[1] >= 3), key=lambda f: f[1])
        pieces.append((kind, i, length))
        i += length
    return pieces


def secret_strength(secret: str) -> tuple[float, str]:
    """About how many bits of guessing the secret takes, and what makes it weaker than its
    length suggests. The estimate knows repeats, runs, keyboard rows, repeated parts and a
    few common words; it cannot know every word, so a random secret is still the safe choice."""
    pool = _classes(secret)
    chars: list[str] = []
    extra = 0.0
    covered: dict[str, int] = {}
    for kind, start, length in _pieces(secret):
        if kind in ("char", "same", "step"):
            chars.append(secret[start])
        extra += {"char": 0, "same": 1 + math.log2(length), "step": 2 + math.log2(length),
                  "keyboard": math.log2(len(_KEYBOARD) * 12) + math.log2(length),
                  "echo": math.log2(max(start, 2)) + math.log2(length),
                  "word": math.log2(2 * len(_COMMON))}[kind]
        if kind != "char":
            covered[kind] = covered.get(kind, 0) + length
    distinct = len(set(chars))
    if len(chars) <= 1:
        char_bits = math.log2(pool) * len(chars)
    else:
        # An attacker who guesses which few characters are used tries far fewer strings.
        char_bits = min(len(chars) * math.log2(pool),
                        math.log2(math.comb(pool, distinct)) + len(chars) * math.log2(distinct))
    bits = char_bits + extra
    if sum(covered.values()) * 2 >= len(secret):
        reason = _PATTERNS[max(covered, key=covered.get)]
    elif distinct < 8:
        reason = f"it uses only {distinct} different characters"
    else:
        reason = "it is too short for the kinds of characters it uses"
    return bits, reason


def check_secret(secret: str) -> None:
    """Raises ValueError, saying why but never what the secret is, unless it is fit to guard
    the reports: long enough, and not guessable in fewer than 2**MIN_SECRET_BITS tries."""
    if len(secret) < MIN_SECRET:
        raise ValueError(f"the viewer secret must be at least {MIN_SECRET} characters long")
    if len(secret) > MAX_SECRET:
        raise ValueError(f"the viewer secret must be at most {MAX_SECRET} characters long")
    bits, reason = secret_strength(secret)
    if bits < MIN_SECRET_BITS:
        raise ValueError(f"the viewer secret is too easy to guess: {reason} (about {bits:.0f} bits of guessing, "
                         f"at least {MIN_SECRET_BITS} needed); make a random one, e.g. with "
                         "head -c 24 /dev/urandom | base64")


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


# --- sessions and sign-in attempts -----------------------------------------------------------

class _Sessions:
    """Signed session tokens "<expiry>.<nonce>.<mac>". The key lives only in this process,
    so restarting the server signs everybody out; signing out revokes the nonce."""

    def __init__(self, lifetime: int = SESSION_SECONDS):
        self.lifetime = lifetime
        self._key = secrets.token_bytes(32)
        self._revoked: dict[str, int] = {}
        self._lock = threading.Lock()

    def _mac(self, body: str) -> bytes:
        return hmac.new(self._key, body.encode(), hashlib.sha256).hexdigest().encode()

    def issue(self) -> str:
        body = f"{int(time.time()) + self.lifetime}.{secrets.token_urlsafe(24)}"
        return f"{body}.{self._mac(body).decode()}"

    def _check(self, token: str) -> tuple[str, int] | None:
        body, _, mac = token.rpartition(".")
        if not hmac.compare_digest(mac.encode("utf-8", "replace"), self._mac(body)):
            return None
        expires, _, nonce = body.partition(".")
        if not re.fullmatch(r"[0-9]{1,12}", expires) or int(expires) < time.time():
            return None
        with self._lock:
            return None if nonce in self._revoked else (nonce, int(expires))

    def valid(self, token: str) -> bool:
        return self._check(token) is not None

    def revoke(self, token: str) -> None:
        found = self._check(token)
        now = time.time()
        with self._lock:
            self._revoked = {n: e for n, e in self._revoked.items() if e >= now}
            if found:
                self._revoked[found[0]] = found[1]


class _Attempts:
    """Failed tries of the secret per client address: each address has burst tries at
    once, and one more every `every` seconds after that. At most `clients` addresses are
    remembered; those that have had their tries back are forgotten first."""

    def __init__(self, burst: int = SIGN_IN_BURST, every: float = SIGN_IN_EVERY, clients: int = 10_000):
        self.burst, self.every, self.clients = burst, every, clients
        self._left: dict[str, tuple[float, float]] = {}  # address -> (tries left, when counted)
        self._lock = threading.Lock()

    def _tries(self, client: str, now: float) -> float:
        left, when = self._left.get(client, (self.burst, now))
        return min(self.burst, left + (now - when) / self.every)

    def wait(self, client: str) -> int:
        """Seconds before the client may try again; 0 when it may try now."""
        with self._lock:
            tries = self._tries(client, time.monotonic())
        return 0 if tries >= 1 else math.ceil((1 - tries) * self.every)

    def failed(self, client: str) -> None:
        now = time.monotonic()
        with self._lock:
            tries = self._tries(client, now) - 1
            self._left.pop(client, None)
            self._left[client] = (tries, now)  # at the end: the most recent
            if len(self._left) > self.clients:
                self._left = {c: v for c, v in self._left.items() if self._tries(c, now) < self.burst}
                while len(self._left) > self.clients:
                    del self._left[next(iter(self._left))]


def _cookies(headers) -> list[str]:
    values = []
    for header in headers.get_all("Cookie") or ():
        for pair in header.split(";"):
            name, eq, value = pair.strip().partition("=")
            if eq and name == COOKIE:
                values.append(value.strip().strip('"'))
    return values


def _cookie(value: str, max_age: int) -> tuple[str, str]:
    return ("Set-Cookie", f"{COOKIE}={value}; Max-Age={max_age}; Path=/; Secure; HttpOnly; SameSite=Strict")


def _same_origin(headers) -> bool:
    """Whether a state-changing POST comes from one of our own pages. Browsers send Origin on
    every POST (Referer is the fallback for older ones); a cross-site form cannot forge either."""
    host = (headers.get("Host") or "").strip().lower()
    if not host:
        return False
    site = headers.get("Sec-Fetch-Site")
    if site is not None and site.strip().lower() != "same-origin":
        return False
    origin = headers.get("Origin")
    if origin is not None:
        return origin.strip().lower() == f"https://{host}"
    referer = urlsplit(headers.get("Referer") or "")
    return referer.scheme == "https" and referer.netloc.lower() == host


# Printable ASCII that may stand in a path and query as it is; everything else is percent-encoded.
_URL_SAFE = "!#$%&'()*+,/:;=?@[]~"


def _ascii_target(target: str) -> str:
    """The request target with every byte outside printable ASCII percent-encoded. The HTTP
    layer decodes targets as Latin-1, which gives back the bytes as they were sent."""
    return quote(target.encode("latin-1", "replace"), safe=_URL_SAFE)


def _local_target(value: str) -> str:
    """Where to go after signing in: any path of this server, as ASCII fit for a Location
    header (text outside ASCII, such as a decoded Cyrillic path, is percent-encoded as UTF-8)."""
    if (not value.startswith("/") or value.startswith("//") or "\\" in value or len(value) > MAX_NEXT
            or any(ord(c) < 0x20 or ord(c) == 0x7F for c in value)):
        return PREFIX
    target = quote(value.encode("utf-8", "surrogateescape"), safe=_URL_SAFE)
    parts = urlsplit(target)
    return PREFIX if parts.scheme or parts.netloc else target


# --- the viewer --------------------------------------------------------------------------------

class Viewer:
    """Answers every request under /viewer. store is the server's ReportStore."""

    page_size = 50

    def __init__(self, store, secret: str):
        check_secret(secret)
        self.store = store
        self._digest = hashlib.sha256(secret.encode("utf-8")).digest()
        self.sessions = _Sessions()
        self.attempts = _Attempts()

    def _is_secret(self, given: bytes) -> bool:
        # Hashing first makes the comparison independent of the lengths involved.
        return hmac.compare_digest(hashlib.sha256(given).digest(), self._digest)

    def _authorised(self, headers, client: str) -> bool | int:
        """True for a valid session or Basic credentials; False for none; for a Basic password
        from an address that has used up its tries, the seconds until it may try again."""
        if any(self.sessions.valid(token) for token in _cookies(headers)):
            return True
        scheme, _, credentials = (headers.get("Authorization") or "").strip().partition(" ")
        if scheme.lower() != "basic":
            return False
        if wait := self.attempts.wait(client):
            return wait
        try:
            decoded = base64.b64decode(credentials.strip(), validate=True)
        except (binascii.Error, ValueError):
            return False
        _, colon, password = decoded.partition(b":")
        if colon and self._is_secret(password):
            return True
        self.attempts.failed(client)
        return False

    def answer(self, method: str, target: str, headers, body: bytes, client: str = "") -> Page:
        parts = urlsplit(_ascii_target(target))
        path = parts.path
        if path == f"{PREFIX}/login":
            return self._login(method, headers, body, parts.query, client)
        if path == f"{PREFIX}/logout":
            return self._logout(method, headers)
        authorised = self._authorised(headers, client)
        if authorised is not True:
            if authorised:
                return _plain(429, f"too many failed sign-ins from your address; try again in {authorised} s",
                              ("Retry-After", str(authorised)))
            # Nothing but the sign-in form: no report, not even whether the one asked for exists.
            return self._signin_form(401, _local_target(f"{path}?{parts.query}" if parts.query else path))
        if method not in ("GET", "HEAD"):
            return _plain(405, "method not allowed", ("Allow", "GET, HEAD"))

        if path in (PREFIX, PREFIX + "/"):
            return self._list(_params(parts.query))
        files = "|".join(re.escape(f) for f in DOWNLOADS.values())
        match = re.fullmatch(re.escape(PREFIX) + rf"/report/([^/]+)(?:/({files}))?", path)
        if match:
            report_id = unquote(match[1])
            if match[2]:
                name = next(n for n, f in DOWNLOADS.items() if f == match[2])
                found = self.store.part_chunks(report_id, name)
                if found is not None:
                    return Page(200, "application/octet-stream", Stream(*found),
                                SECURITY_HEADERS + (("Content-Disposition", f'attachment; filename="{match[2]}"'),))
            else:
                page = self._report(report_id)
                if page is not None:
                    return page
            return _html(404, "Not found", "<h1>No such report</h1>"
                         f'<p>There is no report with that ID. <a href="{PREFIX}">All reports</a></p>')
        return _html(404, "Not found", f'<h1>Not found</h1><p><a href="{PREFIX}">All reports</a></p>')

    # --- signing in and out ---

    def _signin_form(self, status: int, next_target: str, message: str = "",
                     headers: tuple[tuple[str, str], ...] = ()) -> Page:
        note = f'<p class="note error">{html.escape(message)}</p>' if message else ""
        content = (
            "<h1>Sign in</h1>"
            "<p>These pages are for the game's developers. Enter the viewer secret that the feedback "
            f"server was started with (the file given with <code>--viewer-secret-file</code>, or "
            f"<code>${SECRET_ENV}</code>).</p>{note}"
            f'<form class="signin" method="post" action="{PREFIX}/login">'
            f'<input type="hidden" name="next" value="{_text(next_target)}">'
            '<label for="secret">Viewer secret</label>'
            '<input id="secret" type="password" name="secret" autocomplete="current-password" required autofocus>'
            '<button type="submit">Sign in</button></form>')
        return _html(status, "Sign in", content, signed_in=False, headers=headers)

    def _login(self, method: str, headers, body: bytes, query: str, client: str) -> Page:
        if method in ("GET", "HEAD"):
            next_target = _local_target((_params(query).get("next") or [PREFIX])[0])
            if self._authorised(headers, client) is True:
                return _plain(303, "signed in", ("Location", next_target))
            return self._signin_form(200, next_target)
        if method != "POST":
            return _plain(405, "method not allowed", ("Allow", "GET, HEAD, POST"))
        if not _same_origin(headers):
            return _plain(403, "sign-in refused: the form was not sent from this server's own page")
        if (headers.get("Content-Type") or "").split(";")[0].strip().lower() != "application/x-www-form-urlencoded":
            return _plain(400, "the sign-in form must be sent as application/x-www-form-urlencoded")
        try:
            form = parse_qs(body.decode("ascii"), keep_blank_values=True, max_num_fields=10,
                            encoding="utf-8", errors="surrogateescape")
        except (UnicodeDecodeError, ValueError):
            return _plain(400, "malformed sign-in form")
        next_target = _local_target((form.get("next") or [PREFIX])[0])
        if wait := self.attempts.wait(client):
            # The secret is not even looked at, so guessing on gains nothing.
            return self._signin_form(429, next_target, f"Too many failed sign-ins from your address. "
                                     f"Try again in {wait} seconds.", (("Retry-After", str(wait)),))
        given = (form.get("secret") or [""])[0].encode("utf-8", "surrogateescape")
        if not self._is_secret(given):
            self.attempts.failed(client)
            return self._signin_form(401, next_target, "That is not the viewer secret.")
        return _plain(303, "signed in", ("Location", next_target),
                      _cookie(self.sessions.issue(), self.sessions.lifetime))

    def _logout(self, method: str, headers) -> Page:
        if method != "POST":
            return _plain(405, "method not allowed", ("Allow", "POST"))
        if not _same_origin(headers):
            return _plain(403, "sign-out refused: the form was not sent from this server's own page")
        for token in _cookies(headers):
            self.sessions.revoke(token)
        return _plain(303, "signed out", ("Location", f"{PREFIX}/login"), _cookie("", 0))

    # --- the list and the search ---

    def _list(self, query: dict[str, list[str]]) -> Page:
        q = (query.get("q") or [""])[0].strip()
        sender = q or (query.get("sender") or [""])[0].strip()
        page = (query.get("page") or ["1"])[0]
        page = int(page) if re.fullmatch(r"[1-9][0-9]{0,6}", page) else 1
        # Only the search box looks for a report ID; a sender's own listing never does, so a
        # sender that is some report's ID cannot lead anywhere but to that sender's reports.
        if q and self.store.exists(q.lower()):
            return _plain(303, "found", ("Location", report_url("", q.lower())))

        rows = self.store.page(offset=(page - 1) * self.page_size, limit=self.page_size + 1,
                               sender=sender or None)
        more, rows = len(rows) > self.page_size, rows[:self.page_size]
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
                    f'<td class="sender">{self._sender(r.sender_head, r.sender_size, LIST_SHORT)}</td>'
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

    @staticmethod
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

    # --- one report ---

    def _report(self, report_id: str) -> Page | None:
        report = self.store.overview(report_id, {"info": JSON_READ, "rts": JSON_READ,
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
                  ("Sender", self._sender(report.sender_head, report.sender_size, SHORT,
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
            out.append(self._raw(f"The info document is {_size(info_size)}, more than this page reads, so "
                                 "platform and reason are not shown. Its beginning:", info_raw, info_size, more_info))
        elif not isinstance(info, dict):
            out.append(self._raw("The info document is not a JSON object, so platform and reason are unknown. "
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
                       f"{self._raw('', rts_raw, rts_size, more_rts)}</details>")
        elif rts_size > JSON_READ:
            out.append(self._raw(f"The runtimes document is {_size(rts_size)}, more than this page reads. "
                                 "Its beginning:", rts_raw, rts_size, more_rts))
        else:
            out.append(self._raw('The runtimes document is not a JSON object with a "vc" list of objects. '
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

    @staticmethod
    def _raw(explanation: str, head: bytes, size: int, more: str) -> str:
        """A document as received, its first RAW_SHOWN bytes at most."""
        note = f'<p class="note">{html.escape(explanation)}</p>' if explanation else ""
        if not size:
            return f'{note}<pre><span class="muted">(empty)</span></pre>'
        shown = _text(_head_text(head[:RAW_SHOWN], size))
        if size > RAW_SHOWN:
            note += f'<p class="note">Only the first {_amount(RAW_SHOWN)} of {_size(size)} is shown; {more}.</p>'
        return f"{note}<pre>{shown}</pre>"
