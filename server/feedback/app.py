"""The WSGI application: POST /report into the store, and the viewer under /viewer.

It runs in the application server's workers behind the front end, which has already
checked the request's framing and size and buffered its body; what is left here is the
report service's own: the form, the answer after the store committed, and the viewer.
A 200 goes out only once add_report has returned, that is once the report is committed.
"""
from __future__ import annotations

import datetime
import http
import json
import sys
import traceback
import uuid

from . import intake
from .triage.facts import file_opener, triage_of
from .viewer import MAX_FORM, Page, Stream, Viewer, is_viewer_path

REPORT_PATH = "/report"
MAX_BODY = 64 * 1024 * 1024
READ_PIECE = 64 * 1024


class _Headers:
    """The request's header fields from a WSGI environ, as the viewer reads them."""

    def __init__(self, environ):
        self.environ = environ

    def get(self, name: str, default=None):
        key = name.upper().replace("-", "_")
        if key not in ("CONTENT_TYPE", "CONTENT_LENGTH"):
            key = "HTTP_" + key
        return self.environ.get(key, default)

    def get_all(self, name: str):
        value = self.get(name)
        return None if value is None else [value]


def _plain(status: int, text: str, *headers: tuple[str, str]) -> Page:
    return Page(status, "text/plain; charset=utf-8", text.encode() + b"\n", headers)


def _reason(status: int) -> str:
    return f"{status} {http.HTTPStatus(status).phrase}"


class Application:
    """One per worker. store: a feedback.storage Store; viewer: a Viewer, or None when the
    viewer is off; spool_dir: where large parts wait on disk until they are stored."""

    def __init__(
        self,
        store,
        viewer: Viewer | None = None,
        spool_dir=None,
        max_body: int = MAX_BODY,
        rules=None,
    ):
        self.store, self.viewer, self.spool_dir, self.max_body = store, viewer, spool_dir, max_body
        self.rules = rules  # signature rules (triage.signature.Rules); None for the defaults

    def __call__(self, environ, start_response):
        try:
            page = self._answer(environ)
        except Exception:
            traceback.print_exc(file=sys.stderr)
            page = _plain(500, "internal error")
        # What is left of a refused body is read and dropped (nginx has it all already, and
        # bounded): a socket closed with bytes unread is reset, and the reset can overtake
        # the answer on its way to nginx.
        while environ["wsgi.input"].read(READ_PIECE):
            pass
        headers = [("Content-Type", page.content_type)]
        body = page.body
        if isinstance(body, Stream):
            if (
                body.size is not None
            ):  # else sent chunked: an export's length is known only at its end
                headers.append(("Content-Length", str(body.size)))
            start_response(_reason(page.status), headers + list(page.headers))
            return (
                body.chunks
            )  # a generator: the server closes it once sent, or when the client left
        headers.append(("Content-Length", str(len(body))))
        start_response(_reason(page.status), headers + list(page.headers))
        return [body]

    def _answer(self, environ) -> Page:
        path = environ.get("PATH_INFO", "")
        method = environ["REQUEST_METHOD"]
        if is_viewer_path(path):
            if self.viewer is None:
                return _plain(404, "not found")
            body = _read_small(environ, MAX_FORM)
            if body is None:
                return _plain(413, f"body larger than {MAX_FORM} bytes")
            target = environ.get("RAW_URI") or (
                path + ("?" + environ["QUERY_STRING"] if environ.get("QUERY_STRING") else "")
            )
            return self.viewer.answer(method, target, _Headers(environ), body)
        if path != REPORT_PATH:
            return _plain(404, "not found")
        if method != "POST":
            return _plain(405, "method not allowed", ("Allow", "POST"))
        return self._report(environ)

    def _report(self, environ) -> Page:
        content_type = environ.get("CONTENT_TYPE", "")
        if len(content_type) > intake.MAX_CONTENT_TYPE:
            return _plain(431, f"Content-Type longer than {intake.MAX_CONTENT_TYPE} bytes")
        length = environ.get("CONTENT_LENGTH")
        if not length:
            return _plain(411, "Content-Length required")
        if not length.isdigit():
            return _plain(400, "bad Content-Length")
        length = int(length)
        if length > self.max_body:
            return _plain(413, f"body larger than {self.max_body} bytes")
        stream = environ["wsgi.input"]
        try:
            with intake.read_form(content_type, stream.read, length, self.spool_dir) as parts:
                report_id = str(uuid.uuid4())
                received = datetime.datetime.now(datetime.timezone.utc)
                self.store.add_report(
                    report_id, received, intake.sender_of(parts), parts, self._triage(parts)
                )
        except intake.FormError as err:
            return _plain(400, f"bad form: {err}")
        return Page(200, "application/json", json.dumps({"uuid": report_id}).encode())

    def _triage(self, parts):
        """The report's signature, runtimes and indexed text, read from the spooled parts
        before the store reads them. A fault here must not lose the report: it is then
        stored without, and `resign` gives it its triage later."""
        try:
            return triage_of(file_opener(parts), self.rules)
        except Exception:
            traceback.print_exc(file=sys.stderr)
            for part in parts:
                part.data.seek(0)
            return None


def _read_small(environ, limit: int) -> bytes | None:
    """The whole body of a viewer request, or None when it is over limit."""
    length = environ.get("CONTENT_LENGTH") or "0"
    if not length.isdigit():
        return None
    if int(length) > limit:
        return None
    return environ["wsgi.input"].read(int(length)) if int(length) else b""
