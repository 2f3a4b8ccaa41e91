#!/usr/bin/python3
"""Reference feedback server: the HTTPS peer that crash reports are delivered to.

The project's run command and end-to-end tests use it on loopback. It accepts
POST /report with a four-part multipart/form-data body, keeps every accepted
report in SQLite and answers {"uuid": "<report id>"}. Reports are read back with
the `show` and `list` subcommands, or, when the server is given a viewer secret,
in a browser under /viewer (see viewer.py).

The endpoint is open to anyone who can reach it, so every cost a request can cause
is bounded: sizes of the header block, of each header and of the body; the time a
request may take; the number of connections; and parsing that is linear in what
was sent.

Harnesses import this module: see make_server, ReportHandler.answer_report and
ReportHandler.on_request.
"""
from __future__ import annotations

import argparse
import contextlib
import datetime
import http.client
import http.server
import io
import json
import os
import re
import signal
import socket
import socketserver
import sqlite3
import ssl
import stat
import subprocess
import sys
import threading
import time
import uuid
from pathlib import Path
from typing import Iterator, NamedTuple
from urllib.parse import unquote, urlsplit

import viewer

MAX_BODY = 64 * 1024 * 1024
MAX_REQUEST_LINE = 8 * 1024  # longer gets 414
MAX_HEAD = 32 * 1024  # request line and header fields together; more gets 431
MAX_CONTENT_TYPE = 1024  # the request's Content-Type value; longer gets 431
MAX_PART_HEAD = 8 * 1024  # one part's header block; longer gets 400
MAX_PARTS = 16  # a report has four; a body cut into thousands of parts is refused early
REPORT_PATH = "/report"
REPORT_PARTS = ("info", "rts", "log", "comment")
DB_NAME = "reports.sqlite3"
BLOB_CHUNK = 1 << 20  # large part data goes to SQLite in pieces of this size
# Part data is read back for a download in pieces of this size. Each piece starts a new walk
# along the value's chain of pages, so small pieces would cost time in the square of the size.
READ_CHUNK = 4 << 20


class FormError(ValueError):
    """The body is not an acceptable report form; the message says why, for a 400 answer."""


class Part(NamedTuple):
    name: str
    filename: str | None
    content_type: str | None
    headers: bytes  # the part's header block as received, without the blank line after it
    data: bytes  # from parse_form and the store: bytes; handed to answer_report: a memoryview into the body


class Report(NamedTuple):
    id: str
    received: str
    sender: str | None
    parts: list[Part]


class Summary(NamedTuple):
    id: str
    received: str
    sender: str | None
    size: int  # bytes of part data, all parts together


class Listed(NamedTuple):
    id: str
    received: str
    sender_head: bytes | None  # the sender's first bytes (UTF-8), None when there is none
    sender_size: int  # bytes of the whole sender
    comment_head: bytes  # the comment's first bytes: enough for its first line, never all of a huge one


class PartHead(NamedTuple):
    name: str
    size: int
    head: bytes  # the data's first bytes, as many as were asked for


class Overview(NamedTuple):
    """What a page needs of one report, read without loading any large value whole."""
    id: str
    received: str
    sender_head: bytes | None
    sender_size: int
    parts: dict[str, PartHead]  # the first part of each name


class Answer(NamedTuple):
    status: int
    content_type: str
    body: bytes


# --- form parsing -------------------------------------------------------------
#
# Header parameters are parsed here rather than by the email package, whose parameter
# splitting costs time in the square of the header's length. Every loop below moves
# forward through the input, so the cost is linear in what was sent.

_TOKEN = r"[!#$%&'*+.^_`|~0-9A-Za-z-]+"
_PARAM = re.compile(r'[ \t]*;[ \t]*(?:(' + _TOKEN + r')[ \t]*=[ \t]*(?:"((?:[^"\\]|\\.)*)"|([^;" \t]*)))?[ \t]*',
                    re.S)
_QUOTED_PAIR = re.compile(r"\\(.)", re.S)


def header_params(value: str) -> tuple[str, dict[str, str]]:
    """The lower-cased value before the first ';' and the parameters after it (names
    lower-cased; quoted strings unescaped; an RFC 2231 `name*` wins over `name`).
    Raises FormError for a parameter list that does not parse or repeats a name."""
    semicolon = value.find(";")
    first = (value if semicolon < 0 else value[:semicolon]).strip(" \t").lower()
    params: dict[str, str] = {}
    extended: dict[str, str] = {}
    pos = len(value) if semicolon < 0 else semicolon
    while pos < len(value):
        match = _PARAM.match(value, pos)
        if not match or match.end() == pos:
            raise FormError("malformed header parameter")
        pos = match.end()
        if match[1] is None:
            continue  # an empty parameter, as in "form-data;; name=x" or a trailing ';'
        name = match[1].lower()
        text = _QUOTED_PAIR.sub(r"\1", match[2]) if match[2] is not None else match[3]
        target = extended if name.endswith("*") else params
        if name.rstrip("*") in target:
            raise FormError(f"header parameter {name} given twice")
        target[name.rstrip("*")] = text
    for name, text in extended.items():
        charset, quote1, rest = text.partition("'")
        _language, quote2, encoded = rest.partition("'")
        if not quote1 or not quote2:
            raise FormError(f"malformed extended parameter {name}*")
        try:
            params[name] = unquote(encoded, encoding=charset or "utf-8", errors="replace")
        except LookupError:
            raise FormError(f"unknown character set in parameter {name}*") from None
    return first, params


def _boundary(content_type: str) -> bytes:
    kind, params = header_params(content_type or "")
    if kind != "multipart/form-data":
        raise FormError("content type is not multipart/form-data")
    boundary = params.get("boundary", "")
    if not boundary or len(boundary) > 70 or not boundary.isascii() or "\r" in boundary or "\n" in boundary:
        raise FormError("missing or invalid boundary")
    return boundary.encode("ascii")


def _split_form(content_type: str, body, copy: bool) -> list[Part]:
    delimiter = b"\r\n--" + _boundary(content_type)
    # libcurl starts with the first delimiter; anything before one is a preamble,
    # which multipart allows and which carries nothing.
    if body.startswith(delimiter[2:]):
        pos = len(delimiter) - 2
    else:
        pos = body.find(delimiter)
        if pos < 0:
            raise FormError("boundary not found in body")
        pos += len(delimiter)

    view = memoryview(body)
    parts = []
    while not body.startswith(b"--", pos):
        eol = body.find(b"\r\n", pos)
        if eol < 0 or body[pos:eol].strip(b" \t"):
            raise FormError("malformed boundary line")
        end = body.find(delimiter, eol + 2)
        if end < 0:
            raise FormError("body ends before the closing boundary")
        if len(parts) == MAX_PARTS:
            raise FormError(f"more than {MAX_PARTS} parts")
        parts.append(_parse_part(body, view, eol + 2, end, copy))
        pos = end + len(delimiter)
    return parts


def parse_form(content_type: str, body: bytes) -> list[Part]:
    """Split a multipart/form-data body into its parts, in the order they came."""
    return _split_form(content_type, body, copy=True)


def _parse_part(body, view: memoryview, start: int, end: int, copy: bool) -> Part:
    if body.startswith(b"\r\n", start):
        head, data_start = b"", start + 2
    else:
        split = body.find(b"\r\n\r\n", start, min(end, start + MAX_PART_HEAD + 4))
        if split < 0:
            if end - start > MAX_PART_HEAD:
                raise FormError(f"part headers larger than {MAX_PART_HEAD} bytes")
            raise FormError("part headers do not end")
        head, data_start = bytes(view[start:split]), split + 4
    data = bytes(view[data_start:end]) if copy else view[data_start:end]

    fields: dict[str, str] = {}
    for line in head.split(b"\r\n") if head else ():
        name, colon, value = line.partition(b":")
        # Folded or padded header names are legal in old mail, never sent by a form client.
        if not colon or not name or name != name.strip():
            raise FormError("malformed part header")
        key = name.decode("ascii", "replace").lower()
        if key in fields:
            raise FormError(f"part repeats the {key} header")
        fields[key] = value.strip(b" \t").decode("utf-8", "replace")

    disposition = fields.get("content-disposition")
    if disposition is None:
        raise FormError("part without Content-Disposition")
    kind, params = header_params(disposition)
    if kind != "form-data":
        raise FormError("part disposition is not form-data")
    name = params.get("name")
    if not name:
        raise FormError("part without a name")
    return Part(name, params.get("filename"), fields.get("content-type"), head, data)


def check_report(parts: list[Part]) -> None:
    """Raise FormError unless the form holds each report part exactly once."""
    names = [p.name for p in parts]
    problems = []
    missing = [n for n in REPORT_PARTS if n not in names]
    duplicate = sorted({n for n in names if names.count(n) > 1})
    extra = [n for n in names if n not in REPORT_PARTS]
    if missing:
        problems.append("missing " + ", ".join(missing))
    if duplicate:
        problems.append("repeated " + ", ".join(duplicate))
    if extra:
        problems.append("unexpected " + ", ".join(extra))
    if problems:
        raise FormError("; ".join(problems))


def sender_of(info) -> str | None:
    """The "sender" of an info document, or None when there is no usable one. Documents
    larger than viewer.JSON_READ are not read: parsing one could take many times its size
    in memory, and the program's own are a few hundred bytes."""
    if len(info) > viewer.JSON_READ:
        return None
    try:
        doc = json.loads(bytes(info))
        sender = doc.get("sender") if isinstance(doc, dict) else None
        if isinstance(sender, str):
            sender.encode("utf-8")  # JSON escapes can smuggle in lone surrogates SQLite cannot store
            return sender
    except (ValueError, RecursionError):
        pass
    return None


# --- storage ------------------------------------------------------------------

_SCHEMA = """
CREATE TABLE IF NOT EXISTS reports (
    id       TEXT PRIMARY KEY,
    received TEXT NOT NULL,
    sender   TEXT
);
CREATE TABLE IF NOT EXISTS parts (
    report_id    TEXT NOT NULL REFERENCES reports(id),
    position     INTEGER NOT NULL,
    name         TEXT NOT NULL,
    filename     TEXT,
    content_type TEXT,
    headers      BLOB NOT NULL,
    data         BLOB NOT NULL,
    PRIMARY KEY (report_id, position)
);
CREATE INDEX IF NOT EXISTS reports_by_time ON reports (received);
CREATE INDEX IF NOT EXISTS reports_by_sender ON reports (sender COLLATE NOCASE, received);
"""


def make_private(path: Path, mode: int) -> int | None:
    """Takes group and other users' access away from path (a folder or file of ours).
    Returns the mode it had when that changed something, else None."""
    before = stat.S_IMODE(os.stat(path).st_mode)
    if before & 0o077:
        os.chmod(path, mode)
        return before
    return None


class ReportStore:
    """Reports in DIR/reports.sqlite3. Safe to share between threads and processes:
    every call uses its own short-lived connection and SQLite does the locking.
    Large values are written and read in pieces through SQLite's blob handles, so
    no call holds a large part in memory more than once, and reading one never
    keeps other writers waiting for longer than one piece takes."""

    def __init__(self, path: Path):
        self.path = Path(path)
        self.loosened: list[tuple[Path, int]] = []  # what open() made private, with the modes it had
        # SQLite lets one writer in at a time and makes the others poll with growing sleeps;
        # queueing this process's writers here instead keeps the slowest answers short.
        self._writing = threading.Lock()

    @classmethod
    def open(cls, data_dir, create: bool = True) -> ReportStore:
        """With create, the folder and the database are made (or made again) private to
        this user: the reports are other people's data."""
        path = Path(data_dir) / DB_NAME
        if not create:
            if not path.exists():
                raise FileNotFoundError(f"no report database at {path}")
            return cls(path)
        path.parent.mkdir(mode=0o700, parents=True, exist_ok=True)
        store = cls(path)
        if (before := make_private(path.parent, 0o700)) is not None:
            store.loosened.append((path.parent, before))
        os.close(os.open(path, os.O_WRONLY | os.O_CREAT, 0o600))
        if (before := make_private(path, 0o600)) is not None:
            store.loosened.append((path, before))
        with store._db() as db:
            db.executescript(_SCHEMA)
        return store

    @contextlib.contextmanager
    def _db(self):
        db = sqlite3.connect(self.path, timeout=30)
        try:
            with db:
                yield db
        finally:
            db.close()

    def add(self, parts: list[Part]) -> str:
        check_report(parts)
        report_id = str(uuid.uuid4())
        received = datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="milliseconds")
        info = next(p.data for p in parts if p.name == "info")
        sender = sender_of(info)
        with self._writing, self._db() as db:
            db.execute("INSERT INTO reports (id, received, sender) VALUES (?, ?, ?)",
                       (report_id, received.replace("+00:00", "Z"), sender))
            for i, p in enumerate(parts):
                # Binding a large value would copy it twice inside SQLite; a zero blob filled
                # in pieces is written straight to the database's pages instead.
                large = len(p.data) > BLOB_CHUNK
                row = db.execute(
                    "INSERT INTO parts (report_id, position, name, filename, content_type, headers, data)"
                    f" VALUES (?, ?, ?, ?, ?, ?, {'zeroblob(?)' if large else '?'})",
                    (report_id, i, p.name, p.filename, p.content_type, p.headers,
                     len(p.data) if large else p.data)).lastrowid
                if large:
                    data = memoryview(p.data)
                    with db.blobopen("parts", "data", row) as blob:
                        for start in range(0, len(data), BLOB_CHUNK):
                            blob.write(data[start:start + BLOB_CHUNK])
        return report_id

    def get(self, report_id: str) -> Report | None:
        with self._db() as db:
            row = db.execute("SELECT id, received, sender FROM reports WHERE id = ?", (report_id,)).fetchone()
            if row is None:
                return None
            parts = [Part(*r) for r in db.execute(
                "SELECT name, filename, content_type, headers, data FROM parts"
                " WHERE report_id = ? ORDER BY position", (report_id,))]
        return Report(*row, parts)

    def exists(self, report_id: str) -> bool:
        with self._db() as db:
            return db.execute("SELECT 1 FROM reports WHERE id = ?", (report_id,)).fetchone() is not None

    @staticmethod
    def _head(db, table: str, column: str, rowid: int, count: int) -> tuple[int, bytes]:
        """The size of one stored value and its first count bytes, reading no more than that."""
        with db.blobopen(table, column, rowid, readonly=True) as blob:
            return len(blob), blob.read(count) if count else b""

    def list_recent(self, limit: int = 20) -> list[Summary]:
        with self._db() as db:
            rows = db.execute(
                "SELECT r.id, r.received, r.sender, COALESCE(SUM(LENGTH(p.data)), 0)"
                " FROM reports r LEFT JOIN parts p ON p.report_id = r.id"
                " GROUP BY r.id ORDER BY r.received DESC, r.rowid DESC LIMIT ?", (limit,)).fetchall()
        return [Summary(*r) for r in rows]

    def page(self, offset: int = 0, limit: int = 50, sender: str | None = None,
             sender_head: int = 1024) -> list[Listed]:
        """Reports newest first, from the offset-th on; only those of one sender if given
        (in any letter case, as people paste IDs the way they find them). Of the sender and
        the comment only the first bytes are read."""
        where, args = ("WHERE r.sender = ? COLLATE NOCASE", (sender,)) if sender is not None else ("", ())
        listed = []
        with self._db() as db:
            rows = db.execute(
                "SELECT r.rowid, r.id, r.received, typeof(r.sender) = 'text',"
                " (SELECT p.rowid FROM parts p WHERE p.report_id = r.id AND p.name = 'comment'"
                "  ORDER BY p.position LIMIT 1)"
                f" FROM reports r {where} ORDER BY r.received DESC, r.rowid DESC LIMIT ? OFFSET ?",
                (*args, limit, offset)).fetchall()
            for rowid, report_id, received, has_sender, comment_row in rows:
                size, head = self._head(db, "reports", "sender", rowid, sender_head) if has_sender else (0, None)
                comment = self._head(db, "parts", "data", comment_row, viewer.COMMENT_HEAD)[1] \
                    if comment_row is not None else b""
                listed.append(Listed(report_id, received, head, size, comment))
        return listed

    def overview(self, report_id: str, heads: dict[str, int], sender_head: int = 4096) -> Overview | None:
        """One report with, of each part named in heads, its size and as many first bytes
        as heads gives for it (parts not named come with their size only)."""
        with self._db() as db:
            row = db.execute("SELECT rowid, id, received, typeof(sender) = 'text' FROM reports WHERE id = ?",
                             (report_id,)).fetchone()
            if row is None:
                return None
            rowid, found_id, received, has_sender = row
            size, head = self._head(db, "reports", "sender", rowid, sender_head) if has_sender else (0, None)
            parts: dict[str, PartHead] = {}
            for part_row, name in db.execute("SELECT rowid, name FROM parts WHERE report_id = ? ORDER BY position",
                                             (found_id,)).fetchall():
                if name not in parts:
                    parts[name] = PartHead(name, *self._head(db, "parts", "data", part_row, heads.get(name, 0)))
        return Overview(found_id, received, head, size, parts)

    def part_chunks(self, report_id: str, name: str, chunk: int = READ_CHUNK) -> tuple[int, Iterator[bytes]] | None:
        """The size of one part's data and its bytes in pieces, for sending them on as they
        are read. Each piece is read in a read transaction of its own, so a slow reader at
        the other end never holds the database."""
        with self._db() as db:
            row = db.execute("SELECT rowid FROM parts WHERE report_id = ? AND name = ? ORDER BY position LIMIT 1",
                             (report_id, name)).fetchone()
            if row is None:
                return None
            size = self._head(db, "parts", "data", row[0], 0)[0]

        def chunks() -> Iterator[bytes]:
            offset = 0
            db = sqlite3.connect(self.path, timeout=30)
            try:
                while offset < size:
                    with db.blobopen("parts", "data", row[0], readonly=True) as blob:
                        blob.seek(offset)
                        piece = blob.read(chunk)
                    if not piece:
                        break
                    offset += len(piece)
                    yield piece
            finally:
                db.close()

        return size, chunks()


# --- HTTP ---------------------------------------------------------------------

class _Refused(Exception):
    def __init__(self, status: int, message: str, seen: bytes = b""):
        super().__init__(message)
        self.status, self.seen = status, seen


class _Reader(io.RawIOBase):
    """The connection's bytes, each read bounded by the idle timeout and by the deadline
    of what is being read: a fixed one for a request's head, one that moves with the bytes
    received for its body. A client that trickles bytes is cut off all the same."""

    def __init__(self, sock, idle: float | None):
        self.sock, self.idle = sock, idle
        self.received = 0
        self._deadline = lambda: None

    def readable(self) -> bool:
        return True

    def within(self, seconds: float) -> None:
        deadline = time.monotonic() + seconds
        self._deadline = lambda: deadline

    def at_rate(self, grace: float, rate: float) -> None:
        """From now on, the bytes must keep coming at rate bytes a second on average, after grace seconds."""
        start, base = time.monotonic(), self.received
        self._deadline = lambda: start + grace + (self.received - base) / rate

    def readinto(self, buffer) -> int:
        timeout, deadline = self.idle, self._deadline()
        if deadline is not None:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("request deadline passed")
            timeout = left if timeout is None else min(timeout, left)
        self.sock.settimeout(timeout)
        count = self.sock.recv_into(buffer)
        self.received += count
        return count


class _HeadTap:
    """Reads the header block through to the connection, keeping a copy for on_request and
    refusing it once it grows past MAX_HEAD."""

    def __init__(self, stream, budget: int):
        self.stream, self.budget, self.seen = stream, budget, bytearray()

    def readline(self, limit: int = -1) -> bytes:
        left = self.budget - len(self.seen)
        line = self.stream.readline(left + 1 if limit < 0 else min(limit, left + 1))
        self.seen += line
        if len(self.seen) > self.budget:
            # parse_request answers this with 431.
            raise http.client.HTTPException(f"request head larger than {MAX_HEAD} bytes")
        return line


class ReportHandler(http.server.BaseHTTPRequestHandler):
    """Answers one connection. Harnesses subclass it and override answer_report,
    on_request, max_body or the time limits."""

    protocol_version = "HTTP/1.1"  # libcurl keeps the connection alive; errors still close it
    server_version = "feedback-server/1"
    sys_version = ""
    timeout = 30  # seconds any one read or write may wait before the connection is dropped
    head_timeout = 30  # seconds for the TLS handshake, and for each request line and header block
    body_grace = 60  # a body may take this many seconds...
    body_rate = 8 * 1024  # ...plus one for every this many bytes received
    max_body = MAX_BODY

    def on_request(self, raw_head: bytes, body: bytes) -> None:
        """Called for every request before it is answered. raw_head is the request line
        and headers up to and including the blank line, body the body as it came over
        the wire (chunk framing included); for a body that is refused unread, only what
        was read. Does nothing here."""

    def answer_report(self, parts: list[Part]) -> Answer:
        """Answer for a well-formed report: store it and hand back its id. The parts'
        data are memoryviews into the received body (bytes(part.data) makes a copy)."""
        report_id = self.server.store.add(parts)
        return Answer(200, "application/json", json.dumps({"uuid": report_id}).encode())

    def setup(self) -> None:
        self.refused = False  # whether the connection ends with a refusal, its request perhaps unread
        super().setup()
        self.rfile.close()
        self.reader = _Reader(self.connection, self.timeout)
        self.rfile = io.BufferedReader(self.reader, 64 * 1024)

    def handle_one_request(self) -> None:
        server = self.server
        self.reader.within(self.head_timeout)
        try:
            # Waiting here for a kept-alive connection's next request is not a request in flight:
            # drain() does not wait for it. A request that comes all the same is answered.
            if not self.rfile.peek(1):
                self.close_connection = True
                return
        except (TimeoutError, OSError):
            self.close_connection = True
            return
        with server.in_flight():
            try:
                self._one_request()
            except TimeoutError:
                self.close_connection = True

    def _one_request(self) -> None:
        self.raw_requestline = self.rfile.readline(MAX_REQUEST_LINE + 1)
        if len(self.raw_requestline) > MAX_REQUEST_LINE:
            self.requestline, self.request_version, self.command = "", "", ""
            return self.send_error(414, None, f"request line longer than {MAX_REQUEST_LINE} bytes")
        if not self.raw_requestline.endswith(b"\n"):
            self.close_connection = True  # the client went away mid-line
            return
        if not self.parse_request():
            return
        self.do_POST()  # every method takes this path; see __getattr__
        self.wfile.flush()

    def parse_request(self) -> bool:
        tap = _HeadTap(self.rfile, MAX_HEAD - len(self.raw_requestline))
        self.rfile, real = tap, self.rfile
        try:
            return super().parse_request()
        finally:
            self.rfile = real
            self.raw_head = bytes(self.raw_requestline + tap.seen)

    def send_error(self, code: int, message: str | None = None, explain: str | None = None) -> None:
        # The base class answers with an HTML page; every refusal here is a short text.
        self._reply(code, explain or message or http.HTTPStatus(code).phrase)

    def do_POST(self) -> None:
        path = urlsplit(self.path).path
        pages = self.server.viewer if viewer.is_viewer_path(path) else None
        is_report = pages is None and path == REPORT_PATH and self.command == "POST"
        if is_report:
            content_types = self.headers.get_all("Content-Type") or []
            if any(len(value) > MAX_CONTENT_TYPE for value in content_types):
                self.on_request(self.raw_head, b"")
                return self._reply(431, f"Content-Type longer than {MAX_CONTENT_TYPE} bytes")
        try:
            body, raw = self._read_body(viewer.MAX_FORM if pages is not None else self.max_body)
        except _Refused as refused:
            self.on_request(self.raw_head, refused.seen)
            return self._reply(refused.status, str(refused))
        self.on_request(self.raw_head, raw)
        del raw

        if pages is not None:
            try:
                page = pages.answer(self.command, self.path, self.headers, bytes(body),
                                    client=str(self.client_address[0]))
            except Exception:
                self._reply(500, "internal error")
                raise
            return self._send(Answer(page.status, page.content_type, page.body), *page.headers)
        if path != REPORT_PATH:
            return self._reply(404, "not found")
        if self.command != "POST":
            return self._reply(405, "method not allowed", ("Allow", "POST"))
        try:
            if len(content_types) != 1:
                raise FormError("expected one Content-Type header")
            parts = _split_form(content_types[0], body, copy=False)
            check_report(parts)
        except FormError as err:
            return self._reply(400, f"bad form: {err}")
        del body  # the parts keep the one copy alive for as long as they need it
        with self.server.last_step() as allowed:
            if not allowed:
                # The server is stopping and its grace period is over: store nothing, so that
                # the client's retry cannot make a duplicate.
                self.close_connection = True
                return
            try:
                answer = self.answer_report(parts)
            except Exception:
                self._reply(500, "internal error")
                raise  # so handle_error reports it
            del parts
            self._send(answer)

    def __getattr__(self, name: str):
        # Every method takes the same path, so any method other than POST gets 405
        # (not the base class's 501) and still reaches on_request.
        if name.startswith("do_"):
            return self.do_POST
        raise AttributeError(name)

    def _read_body(self, limit: int) -> tuple[bytes, bytes]:
        """The body, and the body as it came over the wire: the same object unless it was chunked."""
        lengths = self.headers.get_all("Content-Length") or []
        codings = self.headers.get_all("Transfer-Encoding") or []
        self.reader.at_rate(self.body_grace, self.body_rate)
        if codings:
            # Both framings at once is the classic request-smuggling shape; refuse it.
            if lengths:
                raise _Refused(400, "both Content-Length and Transfer-Encoding")
            if [c.strip().lower() for c in codings] != ["chunked"]:
                raise _Refused(501, "only chunked transfer coding is supported")
            return self._read_chunked(limit)
        if not lengths:
            if self.command == "POST":
                raise _Refused(411, "Content-Length required")
            return b"", b""
        if len(lengths) != 1 or not re.fullmatch(r"[0-9]{1,19}", lengths[0].strip()):
            raise _Refused(400, "bad Content-Length")
        length = int(lengths[0])
        if length > limit:
            raise _Refused(413, f"body larger than {limit} bytes")
        body = self.rfile.read(length)
        if len(body) < length:
            raise _Refused(400, "body shorter than Content-Length", body)
        return body, body

    def _read_chunked(self, limit: int) -> tuple[bytearray, bytes]:
        # The wire bytes are kept only for a harness that looks at them.
        keep = type(self).on_request is not ReportHandler.on_request
        wire = bytearray()
        body = bytearray()

        def readline() -> bytes:
            line = self.rfile.readline(1024)
            if keep:
                wire.extend(line)
            return line

        def refused(status: int, message: str) -> _Refused:
            return _Refused(status, message, bytes(wire))

        while True:
            line = readline()
            size = line.split(b";", 1)[0].strip()
            if not line.endswith(b"\n") or not re.fullmatch(rb"[0-9A-Fa-f]{1,16}", size):
                raise refused(400, "bad chunk size line")
            size = int(size, 16)
            if size == 0:
                break
            if len(body) + size > limit:
                raise refused(413, f"body larger than {limit} bytes")
            start = len(body)
            body.extend(self.rfile.read(size))
            end = self.rfile.read(2)
            if keep:
                wire.extend(body[start:])
                wire.extend(end)
            if len(body) - start < size or end != b"\r\n":
                raise refused(400, "truncated chunk")
        for _ in range(100):  # trailer fields are read and dropped; bounded so they cannot go on forever
            line = readline()
            if line in (b"\r\n", b"\n"):
                return body, bytes(wire)
            if not line.endswith(b"\n"):
                break
        raise refused(400, "bad chunked trailer")

    def _reply(self, status: int, text: str, *headers: tuple[str, str]) -> None:
        self._send(Answer(status, "text/plain; charset=utf-8", text.encode() + b"\n"), *headers)

    def _send(self, answer: Answer, *headers: tuple[str, str]) -> None:
        """answer.body is bytes, or a viewer.Stream that is sent piece by piece."""
        self.connection.settimeout(self.timeout)  # reads may have left a shorter one behind
        body = answer.body
        stream = body if isinstance(body, viewer.Stream) else None
        try:
            self.send_response(answer.status)
            self.send_header("Content-Type", answer.content_type)
            self.send_header("Content-Length", str(stream.size if stream else len(body)))
            for name, value in headers:
                self.send_header(name, value)
            if answer.status >= 400 or self.server.stopping:
                # The body may be partly unread; closing is the only way to resynchronise.
                self.send_header("Connection", "close")
                self.refused = answer.status >= 400
            self.end_headers()
            if self.command == "HEAD":
                return
            if stream is None:
                self.wfile.write(body)
                return
            sent = 0
            for piece in stream.chunks:
                self.wfile.write(piece)
                sent += len(piece)
            if sent != stream.size:
                self.close_connection = True  # the length promised was not kept; end the framing
        finally:
            if stream is not None:
                stream.chunks.close()

    def log_message(self, format: str, *args) -> None:
        # Per-request chatter would drown the harness output; real failures reach handle_error.
        pass


class FeedbackServer(http.server.ThreadingHTTPServer):
    """The listener. One thread per connection, at most max_connections of them and at
    most max_per_client from one address; connections over either cap are closed at once."""

    max_connections = 32
    max_per_client = 16
    request_queue_size = 128  # a burst of reporters waits in the kernel rather than being refused

    def __init__(self, address, handler_class, store: ReportStore, ssl_context: ssl.SSLContext,
                 pages: viewer.Viewer | None = None):
        self.store, self.ssl_context, self.viewer = store, ssl_context, pages
        self.stopping = False  # set when stopping begins: answers say Connection: close
        self._closing = False  # set when the grace period is over: no report is stored any more
        self._state = threading.Condition()
        self._open: dict[str, int] = {}  # connections per client address
        self._busy = 0  # requests between their first byte and their answer
        self._committing = 0  # requests between storing a report and sending its answer
        if ":" in address[0]:
            self.address_family = socket.AF_INET6
        super().__init__(address, handler_class)

    def server_bind(self) -> None:
        # HTTPServer would resolve the host's FQDN, which can stall start-up and is never used.
        socketserver.TCPServer.server_bind(self)
        self.server_name, self.server_port = self.server_address[:2]

    @property
    def connections(self) -> int:
        with self._state:
            return sum(self._open.values())

    def process_request(self, request, client_address) -> None:
        client = str(client_address[0])
        with self._state:
            if (sum(self._open.values()) >= self.max_connections
                    or self._open.get(client, 0) >= self.max_per_client):
                refused = True
            else:
                refused = False
                self._open[client] = self._open.get(client, 0) + 1
        if refused:
            self.shutdown_request(request)
            return
        try:
            super().process_request(request, client_address)
        except BaseException:
            self._closed(client)
            raise

    def process_request_thread(self, request, client_address) -> None:
        try:
            super().process_request_thread(request, client_address)
        finally:
            self._closed(str(client_address[0]))

    def _closed(self, client: str) -> None:
        with self._state:
            self._open[client] -= 1
            if not self._open[client]:
                del self._open[client]

    def finish_request(self, request, client_address) -> None:
        # The handshake runs here, in the connection's own thread, so a slow or broken
        # client cannot hold up accept(). The timeout is a deadline for the whole handshake.
        request.settimeout(self.RequestHandlerClass.head_timeout)
        try:
            conn = self.ssl_context.wrap_socket(request, server_side=True)
        except OSError:
            return
        with conn:
            handler = self.RequestHandlerClass(conn, client_address, self)
            if handler.refused:
                _linger(conn)

    def handle_error(self, request, client_address) -> None:
        if isinstance(sys.exc_info()[1], (ConnectionError, TimeoutError, ssl.SSLError)):
            return  # the client went away; nothing to fix on this side
        super().handle_error(request, client_address)

    @contextlib.contextmanager
    def in_flight(self):
        with self._state:
            self._busy += 1
        try:
            yield
        finally:
            with self._state:
                self._busy -= 1
                self._state.notify_all()

    @contextlib.contextmanager
    def last_step(self):
        """Storing a report and sending its answer: yields False once the grace period is
        over, and otherwise keeps drain() waiting until the answer is out."""
        with self._state:
            allowed = not self._closing
            self._committing += allowed
        try:
            yield allowed
        finally:
            if allowed:
                with self._state:
                    self._committing -= 1
                    self._state.notify_all()

    def stop_listening(self) -> None:
        """Closes the listening socket, so that new connections are refused, without
        waiting for the open ones as server_close does."""
        socketserver.TCPServer.server_close(self)

    def drain(self, grace: float) -> int:
        """Call once serve_forever has returned and stop_listening has been called:
        waits up to grace seconds for the requests in flight to be answered, then lets no
        more reports be stored and waits for the answers of those already stored. Returns
        how many requests were left unanswered."""
        end = time.monotonic() + grace
        with self._state:
            self.stopping = True
            while self._busy and (left := end - time.monotonic()) > 0:
                self._state.wait(left)
            self._closing = True
            # Sending an answer of a few hundred bytes waits at most one write timeout.
            end = time.monotonic() + self.RequestHandlerClass.timeout + 5
            while self._committing and (left := end - time.monotonic()) > 0:
                self._state.wait(left)
            return self._busy


def _linger(conn: ssl.SSLSocket, most: int = 1 << 20, seconds: float = 2) -> None:
    """Closing a connection with bytes still unread makes the kernel reset it, which can
    take the refusal just sent along with it. So the sending side is closed first, and what
    the client still sends is read and dropped for a moment (bounded in bytes and time)."""
    try:
        conn.shutdown(socket.SHUT_WR)  # from here on the socket reads raw bytes
        end = time.monotonic() + seconds
        while most > 0 and (left := end - time.monotonic()) > 0:
            conn.settimeout(min(left, 0.5))
            data = conn.recv(65536)
            if not data:
                break
            most -= len(data)
    except OSError:
        pass


def ensure_certificate(data_dir) -> tuple[Path, Path]:
    """DIR/cert.pem and DIR/key.pem, made once as a self-signed pair for localhost/127.0.0.1."""
    data_dir = Path(data_dir)
    cert, key = data_dir / "cert.pem", data_dir / "key.pem"
    if cert.exists() and key.exists():
        return cert, key
    data_dir.mkdir(mode=0o700, parents=True, exist_ok=True)
    tmp_cert, tmp_key = data_dir / f".cert.{os.getpid()}.tmp", data_dir / f".key.{os.getpid()}.tmp"
    done = subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-sha256", "-days", "3650",
         "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1",
         "-keyout", str(tmp_key), "-out", str(tmp_cert)],
        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if done.returncode != 0:
        raise RuntimeError(f"openssl could not create a certificate: {done.stderr.strip()}")
    os.chmod(tmp_key, 0o600)
    # Renamed into place only when complete, so an interrupted run never leaves half a pair behind.
    os.replace(tmp_key, key)
    os.replace(tmp_cert, cert)
    return cert, key


def make_server(host: str, port: int, data_dir, cert=None, key=None,
                handler_class: type[ReportHandler] = ReportHandler,
                viewer_secret: str | None = None) -> FeedbackServer:
    """A bound, listening server; call serve_forever() (in a thread if need be), then
    shutdown() and server_close(). port 0 picks a free port: see server_address.
    With a viewer_secret the report pages under /viewer are on; without one they answer 404.
    The data folder and its database are made private to this user."""
    if (cert is None) != (key is None):
        raise ValueError("give both cert and key, or neither")
    if viewer_secret is not None:
        viewer.check_secret(viewer_secret)  # first, so that a refused secret leaves nothing behind
    store = ReportStore.open(data_dir)
    if cert is None:
        cert, key = ensure_certificate(data_dir)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.load_cert_chain(cert, key)
    pages = viewer.Viewer(store, viewer_secret) if viewer_secret is not None else None
    return FeedbackServer((host, port), handler_class, store, context, pages)


# --- command line -------------------------------------------------------------

# Report content is untrusted: control characters could drive the terminal, and direction
# controls could make a line read differently from what it holds.
_CONTROLS = {c: f"\\x{c:02x}" for c in (*range(0x20), *range(0x7F, 0xA0)) if c not in (0x09, 0x0A)}
_CONTROLS.update({c: f"\\u{c:04x}" for c in (0x061C, 0x200E, 0x200F, *range(0x202A, 0x202F),
                                             *range(0x2066, 0x206A))})


def _printable(text: str) -> str:
    return text.replace("\r\n", "\n").translate(_CONTROLS)


def _show_data(data: bytes) -> str:
    if not data:
        return "(empty)"
    try:
        return _printable(data.decode("utf-8"))
    except UnicodeDecodeError:
        return "(not UTF-8: undecodable bytes shown as \\xNN)\n" + _printable(data.decode("utf-8", "backslashreplace"))


def _base_url(host: str, port: int) -> str:
    return f"https://[{host}]:{port}" if ":" in host else f"https://{host}:{port}"


def _cmd_serve(args) -> int:
    secret, source = viewer.load_secret(args.viewer_secret_file)
    server = make_server(args.host, args.port, args.data, args.cert, args.key, viewer_secret=secret)
    for path, before in server.store.loosened:
        print(f"feedback_server: {path} was open to other users (mode {before:04o}); made it private",
              file=sys.stderr, flush=True)

    def stop(signum, frame):
        if server.stopping:
            # A second signal: the operator does not want to wait for the grace period.
            print("feedback_server: stopped at once; requests in flight were cut off", file=sys.stderr)
            os._exit(1)
        # shutdown() waits for serve_forever, which runs on this very thread.
        server.stopping = True
        threading.Thread(target=server.shutdown, daemon=True).start()

    if threading.current_thread() is threading.main_thread():
        signal.signal(signal.SIGTERM, stop)
        signal.signal(signal.SIGINT, stop)
    base = _base_url(args.host, server.server_address[1])
    print(f"listening on {base}", flush=True)
    if server.viewer is not None:
        print(f"report viewer: {base}{viewer.PREFIX} (sign in with {source})", flush=True)
    else:
        print(f"report viewer: off (start with --viewer-secret-file FILE or ${viewer.SECRET_ENV} to turn it on)",
              flush=True)
    try:
        server.serve_forever(poll_interval=0.2)
    finally:
        server.stop_listening()
    left = server.drain(args.grace)
    if left:
        print(f"feedback_server: stopped with {left} request(s) unfinished after {args.grace:g} s; "
              "none of them was stored", file=sys.stderr)
    return 0


def _cmd_show(args) -> int:
    report = ReportStore.open(args.data, create=False).get(args.id)
    if report is None:
        print(f"no report with id {_printable(args.id)}", file=sys.stderr)
        return 1
    print(f"id:       {report.id}")
    print(f"received: {report.received}")
    print(f"sender:   {'-' if report.sender is None else _printable(report.sender)}")
    for i, part in enumerate(report.parts, 1):
        print(f"\n--- part {i}: {_printable(part.name)}  content-type: {_printable(part.content_type or '-')}"
              f"  filename: {_printable(part.filename or '-')}  size: {len(part.data)} bytes")
        print(_show_data(part.data))
    return 0


def _cmd_url(args) -> int:
    print(viewer.report_url(_base_url(args.host, args.port), args.id))
    return 0


def _cmd_list(args) -> int:
    reports = ReportStore.open(args.data, create=False).list_recent(args.limit)
    for r in reports:
        print(f"{r.received}  {r.id}  {'-' if r.sender is None else _printable(r.sender)}  {r.size} bytes")
    if not reports:
        print("no reports")
    return 0


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="feedback_server.py", description=__doc__.split("\n\n")[0])
    commands = parser.add_subparsers(dest="command", required=True)
    serve = commands.add_parser("serve", help="accept reports over HTTPS")
    serve.add_argument("--host", default="127.0.0.1")
    serve.add_argument("--port", type=int, default=47443, help="0 picks a free port")
    serve.add_argument("--cert", help="PEM certificate (default DIR/cert.pem, made if missing)")
    serve.add_argument("--key", help="PEM private key (default DIR/key.pem, made if missing)")
    serve.add_argument("--viewer-secret-file", metavar="FILE",
                       help=f"turn on the report viewer with the secret in FILE (else ${viewer.SECRET_ENV})")
    serve.add_argument("--grace", type=float, default=20, metavar="SECONDS",
                       help="on SIGTERM, how long requests in flight may take to finish (default 20)")
    show = commands.add_parser("show", help="print one report")
    show.add_argument("id")
    listing = commands.add_parser("list", help="print the most recent reports, newest first")
    listing.add_argument("--limit", type=int, default=20)
    for sub in (serve, show, listing):
        sub.add_argument("--data", required=True, metavar="DIR", help="where reports (and default keys) live")
    url = commands.add_parser("url", help="print the viewer address of one report")
    url.add_argument("--host", default="127.0.0.1")
    url.add_argument("--port", type=int, default=47443)
    url.add_argument("id")
    args = parser.parse_args(argv)

    if args.command != "serve" and hasattr(sys.stdout, "reconfigure"):
        sys.stdout.reconfigure(errors="backslashreplace")
    commands = {"serve": _cmd_serve, "show": _cmd_show, "list": _cmd_list, "url": _cmd_url}
    try:
        return commands[args.command](args)
    except (OSError, RuntimeError, ValueError, sqlite3.Error) as err:
        print(f"feedback_server: {err}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
