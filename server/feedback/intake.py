"""The report form: a POST /report body turned into its four parts, each on its way to disk.

The body is read in pieces through falcon's buffered multipart reader (the delimiter search
runs in bytes.find over 64 KiB pieces) and every part's data goes to a temporary file, so
no part is held whole in memory whatever its size. What is the report service's own stays
here: the form must hold info, rts, log and comment exactly once; each part's header block
is kept byte for byte; header parameters are read by a scanner that moves forward only, so
the cost is linear in what was sent (the email package's parameter parsing is quadratic).
"""
from __future__ import annotations

import contextlib
import json
import re
import tempfile
from typing import BinaryIO, Iterator
from urllib.parse import unquote

from falcon.util.reader import BufferedReader, DelimiterError

from .storage.base import IncomingPart

MAX_CONTENT_TYPE = 1024  # the request's Content-Type value; longer gets 431
MAX_PART_HEAD = 8 * 1024  # one part's header block; longer gets 400
MAX_PARTS = 16  # a report has four; a body cut into thousands of parts is refused early
MAX_BOUNDARY_LINE = 1024  # the rest of a delimiter line: optional blanks, then CR LF
SPOOLED = 1 << 20  # part data up to this size stays in memory, beyond it goes to a file
JSON_READ = 1 << 20  # an info document larger than this is not parsed for its sender
REPORT_PARTS = ("info", "rts", "log", "comment")


class FormError(ValueError):
    """The body is not an acceptable report form; the message says why, for a 400 answer."""


_TOKEN = r"[!#$%&'*+.^_`|~0-9A-Za-z-]+"
_PARAM = re.compile(
    r"[ \t]*;[ \t]*(?:(" + _TOKEN + r')[ \t]*=[ \t]*(?:"((?:[^"\\]|\\.)*)"|([^;" \t]*)))?[ \t]*',
    re.S,
)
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


def boundary_of(content_type: str) -> bytes:
    if len(content_type) > MAX_CONTENT_TYPE:
        raise FormError(f"Content-Type longer than {MAX_CONTENT_TYPE} bytes")
    kind, params = header_params(content_type or "")
    if kind != "multipart/form-data":
        raise FormError("content type is not multipart/form-data")
    boundary = params.get("boundary", "")
    if (
        not boundary
        or len(boundary) > 70
        or not boundary.isascii()
        or "\r" in boundary
        or "\n" in boundary
    ):
        raise FormError("missing or invalid boundary")
    return boundary.encode("ascii")


def _describe(head: bytes) -> tuple[str, str | None, str | None]:
    """The name, filename and content type of a part from its header block."""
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
    return name, params.get("filename"), fields.get("content-type")


def _spool(spool_dir) -> BinaryIO:
    return tempfile.SpooledTemporaryFile(max_size=SPOOLED, dir=spool_dir)


@contextlib.contextmanager
def read_form(content_type: str, read, length: int, spool_dir=None) -> Iterator[list[IncomingPart]]:
    """The parts of a multipart/form-data body of length bytes, read with read(n), in the
    order they came, each data file positioned at its start. The files are gone when the
    block ends. Raises FormError for a body that is not a well-formed form."""
    boundary = boundary_of(content_type)
    reader = BufferedReader(read, length)
    files: list[BinaryIO] = []
    try:
        yield _split(reader, b"--" + boundary, files, spool_dir)
    finally:
        for f in files:
            f.close()


def _split(
    reader: BufferedReader, dash_boundary: bytes, files: list, spool_dir
) -> list[IncomingPart]:
    # libcurl starts with the first delimiter; anything before one is a preamble, which
    # multipart allows and which carries nothing.
    try:
        reader.pipe_until(dash_boundary, consume_delimiter=True)
    except DelimiterError:
        raise FormError("boundary not found in body") from None
    delimiter = b"\r\n" + dash_boundary
    parts: list[IncomingPart] = []
    while reader.peek(2) != b"--":
        try:
            rest = reader.read_until(b"\r\n", MAX_BOUNDARY_LINE, consume_delimiter=True)
        except DelimiterError:
            rest = b"?"
        if rest.strip(b" \t"):
            raise FormError("malformed boundary line")
        if len(parts) == MAX_PARTS:
            raise FormError(f"more than {MAX_PARTS} parts")
        if reader.peek(2) == b"\r\n":
            head = reader.read(2)[:0]
        else:
            try:
                head = reader.read_until(b"\r\n\r\n", MAX_PART_HEAD, consume_delimiter=True)
            except DelimiterError:
                if len(reader.peek(MAX_PART_HEAD + 4)) > MAX_PART_HEAD + 3:
                    raise FormError(f"part headers larger than {MAX_PART_HEAD} bytes") from None
                raise FormError("part headers do not end") from None
        name, filename, part_type = _describe(head)
        data = _spool(spool_dir)
        files.append(data)
        try:
            reader.pipe_until(delimiter, data, consume_delimiter=True)
        except DelimiterError:
            raise FormError("body ends before the closing boundary") from None
        size = data.tell()
        data.seek(0)
        parts.append(IncomingPart(name, filename, part_type, head, size, data))
    check_report(parts)
    return parts


def check_report(parts) -> None:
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


def sender_of(parts: list[IncomingPart]) -> str | None:
    """The "sender" of the info document, or None when there is no usable one. Documents
    larger than JSON_READ are not read: parsing one could take many times its size in
    memory, and the program's own are a few hundred bytes."""
    info = next(p for p in parts if p.name == "info")
    if info.size > JSON_READ:
        return None
    info.data.seek(0)
    data = info.data.read()
    info.data.seek(0)
    try:
        doc = json.loads(data)
        sender = doc.get("sender") if isinstance(doc, dict) else None
        if isinstance(sender, str):
            sender.encode("utf-8")  # JSON escapes can smuggle in lone surrogates no store can keep
            return sender
    except (ValueError, RecursionError):
        pass
    return None
