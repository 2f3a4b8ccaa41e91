"""Exports of a filtered report list, streamed as text chunks: CSV for spreadsheets and
JSON Lines for scripts.

A report's comment, sender and log line are the player's text: a CSV cell that begins like
a formula would run as one when the file is opened in a spreadsheet, so such a cell gets a
leading apostrophe, which spreadsheets take as "this is text" and do not show.
"""
from __future__ import annotations

import csv
import io
import json
from typing import Any, Iterable, Iterator, Mapping, Sequence

COLUMNS = ("id", "received", "sender", "signature", "signature_id", "comment")
# Characters a spreadsheet starts a formula (or a DDE call) with, the full-width forms that
# some of them fold to the ASCII ones, and the control characters that may precede one.
FORMULA_STARTS = frozenset("=+-@\t\r\n\uff1d\uff0b\uff0d\uff20")
# Rows gathered into one chunk: few enough to start sending at once, enough to keep the
# number of writes down.
ROWS_PER_CHUNK = 200
# Excel reads a CSV file as UTF-8 only when it starts with a byte-order mark; the game's
# players write in Russian.
CSV_BOM = "\ufeff"


def text_of(value: Any) -> str:
    if value is None:
        return ""
    if isinstance(value, (bytes, bytearray, memoryview)):
        return bytes(value).decode("utf-8", "replace")
    return str(value)


def neutralise_cell(value: Any) -> str:
    text = text_of(value)
    return "'" + text if text and text[0] in FORMULA_STARTS else text


def _row(record: Mapping[str, Any] | Sequence[Any], columns: Sequence[str]) -> list[str]:
    if isinstance(record, Mapping):
        return [neutralise_cell(record.get(c)) for c in columns]
    return [neutralise_cell(v) for v in record]


def csv_chunks(
    records: Iterable[Mapping[str, Any] | Sequence[Any]],
    columns: Sequence[str] = COLUMNS,
    bom: bool = True,
) -> Iterator[str]:
    """The CSV text (RFC 4180: commas, double quotes, CR LF) of the records, a header row
    first, in chunks of ROWS_PER_CHUNK rows. A record is a mapping by column name or a
    sequence in column order; None is an empty cell, bytes are read as UTF-8."""
    buffer = io.StringIO()
    writer = csv.writer(buffer, lineterminator="\r\n")
    if bom:
        buffer.write(CSV_BOM)
    writer.writerow(columns)
    pending = 1
    for record in records:
        writer.writerow(_row(record, columns))
        pending += 1
        if pending >= ROWS_PER_CHUNK:
            yield buffer.getvalue()
            buffer.seek(0)
            buffer.truncate()
            pending = 0
    if pending:
        yield buffer.getvalue()


def jsonl_chunks(records: Iterable[Mapping[str, Any]]) -> Iterator[str]:
    """One JSON object per line, in chunks of ROWS_PER_CHUNK lines. Bytes are read as UTF-8;
    other keys of a record than COLUMNS are kept too."""
    lines = []
    for record in records:
        plain = {
            k: (text_of(v) if isinstance(v, (bytes, bytearray, memoryview)) else v)
            for k, v in record.items()
        }
        for column in COLUMNS:
            plain.setdefault(column, None)
        lines.append(json.dumps(plain, ensure_ascii=False, separators=(",", ":")))
        if len(lines) >= ROWS_PER_CHUNK:
            yield "\n".join(lines) + "\n"
            lines = []
    if lines:
        yield "\n".join(lines) + "\n"
