"""The viewer's routes: which page a request under /viewer gets, and who may see it.

Every page needs the secret the server was started with: either a session cookie from
the sign-in form or, for scripts, HTTP Basic credentials with the secret as the password.
The rate of sign-in attempts is limited by the front end before a request gets here (see
deploy/nginx.conf.in); this module only compares.

It knows nothing about HTTP framing: the application hands it the method, target,
headers and body of a request and sends back the Page it returns.
"""
from __future__ import annotations

import base64
import binascii
import hashlib
import hmac
import html
import re
from urllib.parse import parse_qs, quote, unquote, urlsplit

from .layout import (
    PREFIX,
    SECURITY_HEADERS,
    Page,
    Stream,
    html_page,
    html_text,
    plain_page,
    query_params,
)
from .pages import DOWNLOADS, list_page, report_page
from . import triage_pages
from .secret import SECRET_ENV, check_secret
from .sessions import Sessions, cookies, set_cookie

MAX_FORM = 16 * 1024  # the sign-in form is tiny; nothing under /viewer needs a bigger body
MAX_NEXT = 8 * 1024  # a longer place to go after signing in is not ours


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
    if (
        not value.startswith("/")
        or value.startswith("//")
        or "\\" in value
        or len(value) > MAX_NEXT
        or any(ord(c) < 0x20 or ord(c) == 0x7F for c in value)
    ):
        return PREFIX
    target = quote(value.encode("utf-8", "surrogateescape"), safe=_URL_SAFE)
    parts = urlsplit(target)
    return PREFIX if parts.scheme or parts.netloc else target


# --- the viewer --------------------------------------------------------------------------------


class Viewer:
    """Answers every request under /viewer. store is a feedback.storage Store; sessions the
    Sessions shared by the server's workers."""

    page_size = 50

    def __init__(self, store, secret: str, sessions: Sessions | None = None):
        check_secret(secret)
        self.store = store
        self._digest = hashlib.sha256(secret.encode("utf-8")).digest()
        self.sessions = sessions or Sessions()

    def _is_secret(self, given: bytes) -> bool:
        # Hashing first makes the comparison independent of the lengths involved.
        return hmac.compare_digest(hashlib.sha256(given).digest(), self._digest)

    def _authorised(self, headers) -> str:
        """ "session" for a valid session; "basic" for valid Basic credentials; "stale" for a
        session cookie that is no longer valid; "" for nothing usable. Basic credentials
        are compared only on requests without our cookie: the front end limits the rate of
        exactly those (a cookie of any value lifts its limit, so it must not also open the
        way to a comparison)."""
        tokens = cookies(headers)
        if tokens:
            return "session" if any(self.sessions.valid(token) for token in tokens) else "stale"
        scheme, _, credentials = (headers.get("Authorization") or "").strip().partition(" ")
        if scheme.lower() != "basic":
            return ""
        try:
            decoded = base64.b64decode(credentials.strip(), validate=True)
        except (binascii.Error, ValueError):
            return ""
        _, colon, password = decoded.partition(b":")
        return "basic" if colon and self._is_secret(password) else ""

    def answer(self, method: str, target: str, headers, body: bytes, client: str = "") -> Page:
        parts = urlsplit(_ascii_target(target))
        path = parts.path
        if path == f"{PREFIX}/login":
            return self._login(method, headers, body, parts.query)
        if path == f"{PREFIX}/logout":
            return self._logout(method, headers)
        authorised = self._authorised(headers)
        if authorised not in ("session", "basic"):
            # Nothing but the sign-in form: no report, not even whether the one asked for exists.
            # A stale cookie beside Basic credentials is dropped, so that the next request's
            # credentials are compared (a script's cookie jar outlives a server restart).
            drop = (
                (set_cookie("", 0),)
                if authorised == "stale" and headers.get("Authorization")
                else ()
            )
            return self._signin_form(
                401, _local_target(f"{path}?{parts.query}" if parts.query else path), headers=drop
            )
        page = self._page(method, path, parts.query)
        if authorised == "basic":
            # A script that keeps this cookie reads on without its credentials being compared
            # again, and so outside the front end's limit on them.
            page = page._replace(
                headers=page.headers + (set_cookie(self.sessions.issue(), self.sessions.lifetime),)
            )
        return page

    def _page(self, method: str, path: str, query: str) -> Page:
        if method not in ("GET", "HEAD"):
            return plain_page(405, "method not allowed", ("Allow", "GET, HEAD"))
        if path in (PREFIX, PREFIX + "/"):
            params = query_params(query)
            if triage_pages.has_triage_filter(params):
                return triage_pages.filtered_page(self.store, params, self.page_size)
            return list_page(self.store, params, self.page_size)
        if path == f"{PREFIX}/top":
            return triage_pages.top_page(self.store, query_params(query))
        match = re.fullmatch(re.escape(PREFIX) + r"/signature/([^/]+)", path)
        if match:
            page = triage_pages.signature_page(self.store, unquote(match[1]), query_params(query))
            if page is not None:
                return page
            return html_page(
                404,
                "Not found",
                "<h1>No such signature</h1>"
                f'<p>No report has that signature. <a href="{PREFIX}/top">Top crashes</a></p>',
            )
        files = "|".join(re.escape(f) for f in DOWNLOADS.values())
        match = re.fullmatch(re.escape(PREFIX) + rf"/report/([^/]+)(?:/({files}))?", path)
        if match:
            report_id = unquote(match[1])
            if match[2]:
                name = next(n for n, f in DOWNLOADS.items() if f == match[2])
                found = self.store.part_chunks(report_id, name)
                if found is not None:
                    return Page(
                        200,
                        "application/octet-stream",
                        Stream(*found),
                        SECURITY_HEADERS
                        + (("Content-Disposition", f'attachment; filename="{match[2]}"'),),
                    )
            else:
                page = report_page(self.store, report_id)
                if page is not None:
                    return page
            return html_page(
                404,
                "Not found",
                "<h1>No such report</h1>"
                f'<p>There is no report with that ID. <a href="{PREFIX}">All reports</a></p>',
            )
        return html_page(
            404, "Not found", f'<h1>Not found</h1><p><a href="{PREFIX}">All reports</a></p>'
        )

    # --- signing in and out ---

    def _signin_form(
        self,
        status: int,
        next_target: str,
        message: str = "",
        headers: tuple[tuple[str, str], ...] = (),
    ) -> Page:
        note = f'<p class="note error">{html.escape(message)}</p>' if message else ""
        content = (
            "<h1>Sign in</h1>"
            "<p>These pages are for the game's developers. Enter the viewer secret that the feedback "
            f"server was started with (the file given with <code>--viewer-secret-file</code>, or "
            f"<code>${SECRET_ENV}</code>).</p>{note}"
            f'<form class="signin" method="post" action="{PREFIX}/login">'
            f'<input type="hidden" name="next" value="{html_text(next_target)}">'
            '<label for="secret">Viewer secret</label>'
            '<input id="secret" type="password" name="secret" autocomplete="current-password" required autofocus>'
            '<button type="submit">Sign in</button></form>'
        )
        return html_page(status, "Sign in", content, signed_in=False, headers=headers)

    def _login(self, method: str, headers, body: bytes, query: str) -> Page:
        if method in ("GET", "HEAD"):
            next_target = _local_target((query_params(query).get("next") or [PREFIX])[0])
            if self._authorised(headers) in ("session", "basic"):
                return plain_page(303, "signed in", ("Location", next_target))
            return self._signin_form(200, next_target)
        if method != "POST":
            return plain_page(405, "method not allowed", ("Allow", "GET, HEAD, POST"))
        if not _same_origin(headers):
            return plain_page(
                403, "sign-in refused: the form was not sent from this server's own page"
            )
        if (headers.get("Content-Type") or "").split(";")[
            0
        ].strip().lower() != "application/x-www-form-urlencoded":
            return plain_page(
                400, "the sign-in form must be sent as application/x-www-form-urlencoded"
            )
        try:
            form = parse_qs(
                body.decode("ascii"),
                keep_blank_values=True,
                max_num_fields=10,
                encoding="utf-8",
                errors="surrogateescape",
            )
        except (UnicodeDecodeError, ValueError):
            return plain_page(400, "malformed sign-in form")
        next_target = _local_target((form.get("next") or [PREFIX])[0])
        given = (form.get("secret") or [""])[0].encode("utf-8", "surrogateescape")
        if not self._is_secret(given):
            return self._signin_form(401, next_target, "That is not the viewer secret.")
        return plain_page(
            303,
            "signed in",
            ("Location", next_target),
            set_cookie(self.sessions.issue(), self.sessions.lifetime),
        )

    def _logout(self, method: str, headers) -> Page:
        if method != "POST":
            return plain_page(405, "method not allowed", ("Allow", "POST"))
        if not _same_origin(headers):
            return plain_page(
                403, "sign-out refused: the form was not sent from this server's own page"
            )
        for token in cookies(headers):
            self.sessions.revoke(token)
        return plain_page(303, "signed out", ("Location", f"{PREFIX}/login"), set_cookie("", 0))
