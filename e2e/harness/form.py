"""The multipart form of a report, split the way the tests look at it: each part's header
block and data exactly as they came on the wire. Strict on purpose: it reads what a form
client such as libcurl writes, and says what is wrong with anything else."""
from __future__ import annotations

import re
from typing import NamedTuple

REPORT_PARTS = ("info", "rts", "log", "comment")


class FormError(ValueError):
    pass


class Part(NamedTuple):
    name: str
    filename: str | None
    content_type: str | None
    headers: bytes  # the part's header block as sent, without the blank line after it
    data: bytes


def boundary_of(content_type: str) -> bytes:
    kind, _, params = content_type.partition(";")
    if kind.strip().lower() != "multipart/form-data":
        raise FormError(f"not a multipart form: {content_type!r}")
    found = re.search(r'(?:^|;)\s*boundary=(?:"([^"]+)"|([^;\s]+))', params, re.I)
    if not found:
        raise FormError("no boundary")
    return (found[1] or found[2]).encode("latin-1")


def _field(head: str, header: str, param: str) -> str | None:
    line = next(
        (line for line in head.split("\r\n") if line.lower().startswith(header.lower() + ":")), None
    )
    if line is None:
        return None
    if not param:
        return line.split(":", 1)[1].strip()
    found = re.search(rf';\s*{param}="([^"]*)"', line)
    return found[1] if found else None


def parse_form(content_type: str, body: bytes) -> list[Part]:
    """The parts in the order they came. The body must start with the first delimiter and
    end with the closing one and its line end, as form clients send it."""
    delimiter = b"--" + boundary_of(content_type)
    if not body.startswith(delimiter + b"\r\n"):
        raise FormError("the body does not start with the boundary")
    closing = b"\r\n" + delimiter + b"--\r\n"
    if not body.endswith(closing):
        raise FormError("the body does not end with the closing boundary")
    pieces = body[len(delimiter) + 2 : len(body) - len(closing)].split(
        b"\r\n" + delimiter + b"\r\n"
    )
    parts = []
    for piece in pieces:
        head, blank, data = piece.partition(b"\r\n\r\n")
        if not blank:
            raise FormError("a part's header block does not end")
        text = head.decode("utf-8", "replace")
        disposition = _field(text, "Content-Disposition", "")
        if disposition is None or not disposition.lower().startswith("form-data"):
            raise FormError("a part without form-data disposition")
        name = _field(text, "Content-Disposition", "name")
        if not name:
            raise FormError("a part without a name")
        parts.append(
            Part(
                name,
                _field(text, "Content-Disposition", "filename"),
                _field(text, "Content-Type", ""),
                head,
                data,
            )
        )
    return parts


def check_report(parts: list[Part]) -> None:
    """Refuses a form unless it holds each of the report's four parts exactly once."""
    names = sorted(part.name for part in parts)
    if names != sorted(REPORT_PARTS):
        raise FormError(f"expected the parts {', '.join(REPORT_PARTS)}; got {', '.join(names)}")
