"""The report form written the way the crash reporter's libcurl writes it, byte for byte: the
writer beside the reader in intake.py, for the tests, the benchmarks and the report
generator, so that the layout is known in one place.

libcurl's layout (curl_mime, which cpr's Multipart fills in src/report/submission.cpp): each
part opens with "--" and the boundary on a line of its own, then Content-Disposition (the
name, and the filename for file data), then Content-Type, a blank line, the data and CR LF;
the closing delimiter ends in "--" and CR LF, and nothing comes before the first delimiter.
A part's header block (the lines between the delimiter and the blank line) is what the
intake keeps byte for byte, so part_head is also what a stored part's headers must equal.
"""
from __future__ import annotations

# 24 dashes and 22 letters and digits, the shape of the boundaries libcurl 8 makes.
BOUNDARY = "------------------------Qm7x2Lr9TbV4kWc8NpHs3e"

Part = tuple[str, str | None, str, bytes]  # name, filename, content type, data


def content_type(boundary: str = BOUNDARY) -> str:
    """The request's Content-Type for a form with this boundary."""
    return f"multipart/form-data; boundary={boundary}"


def report_parts(info: bytes, rts: bytes, log: bytes = b"", comment: bytes = b"") -> list[Part]:
    """The four parts in the program's order, with its names and types: the log goes as file
    data named log.txt and is declared application/json like the two documents."""
    return [
        ("info", None, "application/json", info),
        ("rts", None, "application/json", rts),
        ("log", "log.txt", "application/json", log),
        ("comment", None, "text/plain", comment),
    ]


def part_head(name: str, filename: str | None, content_type: str, params: str = "") -> bytes:
    """A part's header block, without the blank line after it. params: more
    Content-Disposition parameters, written as given after the name and filename."""
    disposition = (
        f'form-data; name="{name}"' + (f'; filename="{filename}"' if filename else "") + params
    )
    return f"Content-Disposition: {disposition}\r\nContent-Type: {content_type}".encode()


def part_block(
    name: str, filename: str | None, content_type: str, data: bytes, params: str = ""
) -> bytes:
    """One part as it goes between two delimiters: header block, blank line, data."""
    return part_head(name, filename, content_type, params) + b"\r\n\r\n" + data


def encode(parts: list[Part], boundary: str = BOUNDARY) -> bytes:
    """The body of a form of these (name, filename, content type, data) parts, in this order."""
    return around(*(part_block(*p) for p in parts), boundary=boundary)


def around(*blocks: bytes, boundary: str = BOUNDARY) -> bytes:
    """A form body around ready-made part blocks (header lines, blank line, data), which
    may be anything a test wants to send: malformed ones included."""
    delimiter = f"--{boundary}".encode()
    return (
        b"".join(delimiter + b"\r\n" + block + b"\r\n" for block in blocks) + delimiter + b"--\r\n"
    )
