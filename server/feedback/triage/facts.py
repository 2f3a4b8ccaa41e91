"""A report's triage facts from its parts: the signature of its log, the runtime families of
its inventory as bits, and the bounded text the search index holds.

Parts are reached through open_part(name) -> (size, read_at(offset, length)) or None, so the
intake (temporary files) and a recomputation (the store) read the same bounded amounts: the
log's end for the signature, its head and tail for the index, never the whole of a large one.
"""
from __future__ import annotations

from typing import BinaryIO, Callable

from ..storage.base import Triage
from .runtimes import MAX_DOCUMENT_BYTES, family_bits, families_of
from .signature import NO_LOG, Rules, signature_id, signature_of_log

# What the text index holds of a report: so much of the comment, and of the log's head and
# tail (a log's failure is at its end, what it ran at its start).
COMMENT_INDEXED = 16 << 10
LOG_HEAD_INDEXED = 4 << 10
LOG_TAIL_INDEXED = 4 << 10

PartOpener = Callable[[str], "tuple[int, Callable[[int, int], bytes]] | None"]


def _text(data: bytes) -> str:
    # NUL padding and lone surrogates have no place in an index.
    return data.decode("utf-8", "replace").replace("\x00", " ")


def indexed_text(open_part: PartOpener, log=None) -> str:
    """log: the log part already opened, if it was."""
    pieces = []
    comment = open_part("comment")
    if comment is not None and comment[0]:
        pieces.append(_text(comment[1](0, min(comment[0], COMMENT_INDEXED))))
    log = log if log is not None else open_part("log")
    if log is not None and log[0]:
        size, read_at = log
        if size <= LOG_HEAD_INDEXED + LOG_TAIL_INDEXED:
            pieces.append(_text(read_at(0, size)))
        else:
            # A character cut at either edge decodes as U+FFFD, which the index skips.
            pieces.append(_text(read_at(0, LOG_HEAD_INDEXED)))
            pieces.append(_text(read_at(size - LOG_TAIL_INDEXED, LOG_TAIL_INDEXED)))
    return "\n".join(pieces)


def triage_of(open_part: PartOpener, rules: Rules | None = None) -> Triage:
    log = open_part("log")
    text = signature_of_log(log[1], log[0], rules) if log is not None else NO_LOG
    rts = open_part("rts")
    families = None
    if rts is not None and rts[0] <= MAX_DOCUMENT_BYTES:
        families = family_bits(families_of(rts[1](0, rts[0])))
    return Triage(text, signature_id(text), families, indexed_text(open_part, log))


def file_opener(parts) -> PartOpener:
    """open_part over the intake's parts (IncomingPart, data in seekable files). Each file's
    position is put back, so the store then reads the parts from where they start."""
    by_name = {}
    for part in parts:
        by_name.setdefault(part.name, part)

    def open_part(name: str):
        part = by_name.get(name)
        if part is None:
            return None
        data: BinaryIO = part.data
        base = data.tell()

        def read_at(offset: int, length: int) -> bytes:
            here = data.tell()
            try:
                data.seek(base + offset)
                return data.read(length)
            finally:
                data.seek(here)

        return part.size, read_at

    return open_part
