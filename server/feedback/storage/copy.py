"""Copying every report of one store into another, such as a data folder's SQLite database
into the PostgreSQL that several servers will share.

The copy goes in batches of report IDs, one report at a time and each part in pieces, so its
memory does not grow with the store or with a report's size. Each report is added in one
transaction of the destination and a report already there is skipped: a copy that was
stopped is finished by running it again, and a second run after a complete one copies
nothing. Reports that a running server adds to the source while a copy is under way may be
missed by that run (IDs are random, so a new one can sort before where the run is); a run
after the server has been stopped picks them up.
"""
from __future__ import annotations

from typing import Callable, Iterator, NamedTuple

from pathlib import Path

from .base import DuplicateReport, IncomingPart, Store


class Copied(NamedTuple):
    copied: int  # reports added to the destination by this run
    skipped: int  # reports the destination had already


class _ChunkReader:
    """A file object over an iterator of byte pieces: what add_report reads part data from."""

    def __init__(self, chunks: Iterator[bytes]):
        self._chunks = chunks
        self._left = memoryview(b"")

    def read(self, count: int = -1) -> bytes:
        if not self._left:
            self._left = memoryview(next(self._chunks, b""))
        if count < 0 or count >= len(self._left):
            piece, self._left = bytes(self._left), memoryview(b"")
        else:
            piece, self._left = bytes(self._left[:count]), self._left[count:]
        return piece


def copy_report(src: Store, dst: Store, report_id: str) -> bool:
    """Copies one report with its ID, receive time, sender and parts as they are stored.
    False when the destination has it already, or the source no longer does."""
    found = src.stored_parts(report_id)
    if found is None:
        return False
    received, sender, parts = found
    incoming = [
        IncomingPart(
            p.name,
            p.filename,
            p.content_type,
            p.headers,
            p.size,
            _ChunkReader(src.data_chunks(report_id, p.position)),
        )
        for p in parts
    ]
    try:
        dst.add_report(report_id, received, sender, incoming)
    except DuplicateReport:
        return False
    return True


def copy_store(
    src: Store, dst: Store, batch: int = 200, progress: Callable[[Copied], None] | None = None
) -> Copied:
    """Copies every report of src that dst does not have; returns how many it copied and
    skipped. progress, if given, is called after each batch with the counts so far."""
    copied = skipped = 0
    after = None
    while True:
        ids = src.report_ids(after, batch)
        if not ids:
            break
        for report_id in ids:
            if not dst.exists(report_id) and copy_report(src, dst, report_id):
                copied += 1
            else:
                skipped += 1
        after = ids[-1]
        if progress is not None:
            progress(Copied(copied, skipped))
    return Copied(copied, skipped)


def migrate(
    data_dir: str | Path,
    database_url: str,
    batch: int = 200,
    progress: Callable[[Copied], None] | None = None,
) -> Copied:
    """Copies the reports of a data folder's SQLite store into the PostgreSQL store at
    database_url, making its schema if the database is empty. The data folder is only read:
    it must hold a store, and it is not upgraded or otherwise changed."""
    from . import open_store

    src = open_store(data_dir, create=False)
    try:
        dst = open_store(None, database_url)
        try:
            return copy_store(src, dst, batch, progress)
        finally:
            dst.close()
    finally:
        src.close()
