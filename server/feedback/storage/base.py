"""The one interface every storage engine offers, and the records it deals in.

The intake hands a report over with its parts as open files, so that no engine has to
hold a large part in memory; the viewer and the command line read back sizes, first
bytes and pieces, never a whole large value at once. An engine commits a report before
add_report returns: the intake answers 200 only after that.
"""
from __future__ import annotations

import abc
import datetime
import hashlib
from typing import BinaryIO, Iterator, NamedTuple, Sequence

# Part data is read back for a download in pieces of this size.
READ_CHUNK = 4 << 20


class IncomingPart(NamedTuple):
    """One form part as the intake received it, data not yet stored."""

    name: str
    filename: str | None
    content_type: str | None
    headers: bytes  # the part's header block as received, without the blank line after it
    size: int  # bytes of data
    data: BinaryIO  # positioned at the data's start; read in pieces


class Part(NamedTuple):
    """One stored part, whole (for `show`, tests and the copy between engines)."""

    name: str
    filename: str | None
    content_type: str | None
    headers: bytes
    data: bytes


class StoredPart(NamedTuple):
    """One stored part without its data, for reading a report part by part."""

    position: int
    name: str
    filename: str | None
    content_type: str | None
    headers: bytes
    size: int


class Report(NamedTuple):
    id: str
    received: str  # UTC, ISO-8601 with milliseconds and a Z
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


def format_received(when: datetime.datetime | str) -> str:
    """The stored form of a receive time: UTC, milliseconds, a final Z. A string is a stored
    form already, from another store, and stays as it is."""
    if isinstance(when, str):
        return when
    return (
        when.astimezone(datetime.timezone.utc)
        .isoformat(timespec="milliseconds")
        .replace("+00:00", "Z")
    )


def is_utf8(text: str) -> bool:
    """Whether text can be written as UTF-8: a lone surrogate, as a decoder's escapes can
    leave in it, cannot."""
    try:
        text.encode("utf-8")
    except UnicodeEncodeError:
        return False
    return True


def findable_id(text: str) -> bool:
    """Whether text can be a stored report ID on every engine: IDs are looked up with what
    people type or paste, which need not be UTF-8 and may hold a NUL (PostgreSQL's text
    cannot). One that cannot be stored is simply not found."""
    return "\x00" not in text and is_utf8(text)


def sender_key(sender: str | None) -> bytes | None:
    """What a sender is found by in any letter case: the SHA-256 of its UTF-8 bytes with
    ASCII letters lowered, as SQLite's NOCASE compares them (senders are installation IDs
    in hex). Computed here so that every engine matches the same senders whatever its
    locale, and a digest so that an index entry stays small however long the sender is."""
    if sender is None:
        return None
    return hashlib.sha256(sender.encode("utf-8").lower()).digest()


class Triage(NamedTuple):
    """What the triage pages know of a report, computed at intake (or by a recomputation)."""

    signature: str
    signature_id: str
    families: int | None  # runtime families as bits (triage.runtimes.family_bits), None: unknown
    text: str  # what the text search finds it by: its comment and the head and tail of its log


class ReportFilter(NamedTuple):
    """The report list's filters; None leaves one out. Times are stored receive times
    (ISO-8601 text), start inclusive and end exclusive; runtime and missing are family bits."""

    signature_id: str | None = None
    start: str | None = None
    end: str | None = None
    sender: str | None = None
    text: str | None = None
    runtime: int | None = None
    missing: int | None = None


class Triaged(NamedTuple):
    """One report of a filtered list."""

    id: str
    received: str
    sender: str | None  # its first bytes (up to the head asked for) as text
    signature: str | None  # None until a recomputation gives stored reports theirs
    signature_id: str | None
    comment: bytes  # the comment's first bytes


class SignatureRow(NamedTuple):
    """One signature over a window: reports, distinct senders, first and last receive time."""

    signature_id: str
    signature: str
    count: int
    senders: int
    first_seen: str
    last_seen: str


class DuplicateReport(ValueError):
    """add_report was given an ID that is already stored; nothing of the new one was kept."""


class UnknownSchema(RuntimeError):
    """The database was made by a newer version of this server, or is not a report store."""


class Store(abc.ABC):
    """A report store. Safe to use from several threads; several processes, on several
    machines for an engine that allows it, may open the same store at once."""

    schema_version: int

    @abc.abstractmethod
    def add_report(
        self,
        report_id: str,
        received: datetime.datetime | str,
        sender: str | None,
        parts: Sequence[IncomingPart],
        triage: Triage | None = None,
    ) -> None:
        """Stores one report with its parts in the order given, and commits before returning.
        received is a time, or a receive time as another store gave it, kept as it is.
        Raises DuplicateReport when the ID is taken, ValueError when a part's data ends before
        its size; either way nothing of this report is stored. triage, when given, is stored
        with it (signature, runtime families, text index)."""

    @abc.abstractmethod
    def get(self, report_id: str) -> Report | None:
        """One report whole, or None."""

    @abc.abstractmethod
    def exists(self, report_id: str) -> bool:
        ...

    @abc.abstractmethod
    def list_recent(self, limit: int = 20) -> list[Summary]:
        """The newest reports first."""

    @abc.abstractmethod
    def page(
        self,
        offset: int = 0,
        limit: int = 50,
        sender: str | None = None,
        sender_head: int = 1024,
        comment_head: int = 512,
    ) -> list[Listed]:
        """Reports newest first, from the offset-th on; only those of one sender if given
        (in any letter case). Of the sender and the comment only the first bytes are read."""

    @abc.abstractmethod
    def overview(
        self, report_id: str, heads: dict[str, int], sender_head: int = 4096
    ) -> Overview | None:
        """One report with, of each part named in heads, its size and as many first bytes
        as heads gives for it (parts not named come with their size only)."""

    @abc.abstractmethod
    def part_chunks(
        self, report_id: str, name: str, chunk: int = READ_CHUNK
    ) -> tuple[int, Iterator[bytes]] | None:
        """The size of the first part of that name and its bytes in pieces, each read on its
        own so that a slow reader at the other end never holds the store."""

    @abc.abstractmethod
    def stored_parts(self, report_id: str) -> tuple[str, str | None, list[StoredPart]] | None:
        """A report's receive time and sender, and its parts in order without their data."""

    @abc.abstractmethod
    def data_chunks(
        self, report_id: str, position: int, chunk: int = READ_CHUNK
    ) -> Iterator[bytes]:
        """The data of the report's part at that position, in pieces (nothing if there is none)."""

    @abc.abstractmethod
    def report_ids(self, after: str | None = None, limit: int = 1000) -> list[str]:
        """Report IDs in ascending order, after the given one: for copying a whole store
        in batches."""

    @abc.abstractmethod
    def close(self) -> None:
        ...

    # --- triage: what the top-crashes, signature and filtered list pages read ---------------
    # Every query is bounded: counts come from counts kept per signature and hour and from
    # indexes that hold the few columns counted, never from a report's parts, so what they
    # read grows neither with a log's size nor with the reports of a window.

    def part_reader(self, report_id: str, name: str):
        """(size, read_at(offset, length)) of the first part of that name, or None: for
        reading a log's end without reading the log."""
        raise NotImplementedError

    def save_triage(self, rows: Sequence[tuple[str, Triage]]) -> None:
        """Stores the triage of each report ID in one transaction. A report's text goes into
        the index only when it had no triage before: its parts, hence its text, never change."""
        raise NotImplementedError

    def signature_rows(
        self, start: str | None, end: str, limit: int = 100
    ) -> tuple[int, list[SignatureRow]]:
        """Reports received in [start, end) (start None: from the first) in all, and the
        signatures with the most of them, most first. Distinct senders are those whose last
        report of the signature is at or after start: the senders of the window when it ends
        after the last stored report, as every window of the pages (ending now) does."""
        raise NotImplementedError

    def signature_counts(self, ids: Sequence[str], start: str, end: str) -> dict[str, int]:
        """Reports of each of those signatures in [start, end)."""
        raise NotImplementedError

    def signature_row(self, signature_id: str, start: str | None, end: str) -> SignatureRow | None:
        """One signature over a window (count 0 when it has no report there), None when the
        store has never seen it; senders as signature_rows counts them."""
        raise NotImplementedError

    def first_received(self) -> str | None:
        raise NotImplementedError

    def bucket_counts(
        self, prefix: int, start: str | None, end: str, signature_id: str | None = None
    ) -> list[tuple[str, int]]:
        """Reports per substr(received, 1, prefix) in [start, end), of one signature or all."""
        raise NotImplementedError

    def family_sums(
        self, start: str | None, end: str, bits: Sequence[int], signature_id: str | None = None
    ) -> tuple[int, list[int]]:
        """Of the reports in [start, end) with a known inventory (of one signature or all):
        how many, and how many have each of the given family bits."""
        raise NotImplementedError

    def filtered_page(
        self,
        where: ReportFilter,
        offset: int = 0,
        limit: int = 50,
        sender_head: int = 1024,
        comment_head: int = 512,
        before: tuple[str, str] | None = None,
    ) -> list[Triaged]:
        """The filtered list, newest first, from the offset-th on, or with before (the receive
        time and ID of a row shown last) from the row after that one: a deep page then costs
        what the first does."""
        raise NotImplementedError

    def filtered_rows(
        self,
        where: ReportFilter,
        batch: int = 500,
        sender_head: int = 4096,
        comment_head: int = 64 * 1024,
    ) -> Iterator[Triaged]:
        """Every report of the filtered list, newest first, read a batch at a time."""
        raise NotImplementedError
