"""The embedded engine: every report in one SQLite file, DIR/reports.sqlite3, in a data
folder private to the server's user.

Every call uses a short-lived connection of its own, so one store is safe to share between
threads and between the processes of one machine; SQLite does the locking. Large values
go in and come out in pieces through SQLite's blob handles: no call holds a large part
whole in memory, and reading one never keeps writers waiting longer than one piece takes.
"""
from __future__ import annotations

import contextlib
import datetime
import os
import sqlite3
import stat
import threading
from pathlib import Path
from typing import Iterator, Sequence

from .sqlite_triage import (
    FILL_DAYS,
    FILL_HOURS,
    FILL_SENDER_DAYS,
    FILL_SENDERS,
    SCHEMA_V2,
    SCHEMA_V3,
    SCHEMA_V4,
    SqliteTriage,
    insert_triage,
)
from .base import (
    READ_CHUNK,
    DuplicateReport,
    IncomingPart,
    Listed,
    Overview,
    Part,
    PartHead,
    Report,
    Store,
    StoredPart,
    Summary,
    UnknownSchema,
    findable_id,
    format_received,
    is_utf8,
)

DB_NAME = "reports.sqlite3"
# Part data goes in pieces of this size: binding a large value whole would copy it twice
# inside SQLite, while a zero blob filled in pieces is written straight to its pages.
BLOB_CHUNK = 1 << 20

# What the store's tables look like is recorded in the database (PRAGMA user_version).
# Version 0 is the layout of the first server, which recorded no version; its databases open
# as they are and are upgraded in place. Readers and writers of any version so far use the
# same tables, so opening without create (the read-only commands) upgrades nothing.
SCHEMA_VERSION = 4

_SCHEMA_V0 = (
    """CREATE TABLE IF NOT EXISTS reports (
        id       TEXT PRIMARY KEY,
        received TEXT NOT NULL,
        sender   TEXT
    )""",
    """CREATE TABLE IF NOT EXISTS parts (
        report_id    TEXT NOT NULL REFERENCES reports(id),
        position     INTEGER NOT NULL,
        name         TEXT NOT NULL,
        filename     TEXT,
        content_type TEXT,
        headers      BLOB NOT NULL,
        data         BLOB NOT NULL,
        PRIMARY KEY (report_id, position)
    )""",
    "CREATE INDEX IF NOT EXISTS reports_by_time ON reports (received)",
    # Case-insensitive for ASCII letters, which is all an installation ID has.
    "CREATE INDEX IF NOT EXISTS reports_by_sender ON reports (sender COLLATE NOCASE, received)",
)


def _to_version_1(db: sqlite3.Connection) -> None:
    """Version 1 has version 0's tables unchanged (made here for a new or half-made
    database) and a recorded version; open() also puts the file in WAL mode."""
    for statement in _SCHEMA_V0:
        db.execute(statement)


def _to_version_2(db: sqlite3.Connection) -> None:
    """Version 2 adds each report's triage (signature, runtime families, a number for its
    sender that distinct counts can use) and the text index. Reports stored before keep
    NULLs until `resign` gives them theirs: the upgrade itself reads no part."""
    for statement in SCHEMA_V2:
        db.execute(statement)


def _to_version_3(db: sqlite3.Connection) -> None:
    """Version 3 adds the counts per signature and hour and each signature's senders' last
    receive times, kept by triggers from then on; the rows stored before are counted here,
    a day of receive times per statement so that no sort holds more than a day's groups."""
    for statement in SCHEMA_V3:
        db.execute(statement)
    first, last = db.execute("SELECT min(received), max(received) FROM reports").fetchone()
    if first is not None:
        day = datetime.date.fromisoformat(first[:10])
        while day.isoformat() <= last[:10]:
            after = day + datetime.timedelta(days=1)
            db.execute(FILL_HOURS, (day.isoformat(), after.isoformat()))
            day = after
    db.execute(FILL_SENDERS)


def _to_version_4(db: sqlite3.Connection) -> None:
    """Version 4 adds the counts per signature and day and each signature's senders per day
    of their last report, kept by triggers from then on; what was stored before is counted
    from the hours and the senders' last receive times."""
    for statement in SCHEMA_V4:
        db.execute(statement)
    db.execute(FILL_DAYS)
    db.execute(FILL_SENDER_DAYS)


_UPGRADES = (
    _to_version_1,
    _to_version_2,
    _to_version_3,
    _to_version_4,
)  # _UPGRADES[n] takes a database from version n to n + 1


# Connections a forked child found open: never used there, and never closed either, as a
# close could disturb the parent's locks on the same file.
_abandoned: list[sqlite3.Connection] = []


def make_private(path: Path, mode: int) -> int | None:
    """Takes group and other users' access away from path (a folder or file of ours).
    Returns the mode it had when that changed something, else None."""
    before = stat.S_IMODE(os.stat(path).st_mode)
    if before & 0o077:
        os.chmod(path, mode)
        return before
    return None


def read_exactly(data, count: int) -> bytes:
    """count bytes of a file object, in as many reads as it takes; a short file is an error,
    so that a report is never stored with a part cut off."""
    piece = data.read(count)
    if len(piece) == count:
        return piece
    pieces = [piece]
    got = len(piece)
    while got < count:
        more = data.read(count - got)
        if not more:
            raise ValueError(f"part data ended {count - got} bytes short of its stated size")
        pieces.append(more)
        got += len(more)
    return b"".join(pieces)


class _Pending:
    """A report waiting for a thread to write it, and how that went."""

    def __init__(self, report_id, received, sender, parts, triage):
        self.report_id, self.received, self.sender, self.parts = report_id, received, sender, parts
        self.triage = triage
        self.done = False
        self.error: BaseException | None = None


class SqliteStore(SqliteTriage, Store):
    schema_version = SCHEMA_VERSION

    def __init__(self, path: Path, synchronous: str = "FULL"):
        if synchronous not in ("EXTRA", "FULL", "NORMAL", "OFF"):
            raise ValueError(f"unknown synchronous setting {synchronous!r}")
        self.path = Path(path)
        self.synchronous = synchronous
        self.loosened: list[
            tuple[Path, int]
        ] = []  # what open() made private, with the modes it had
        self._forked()

    def _forked(self) -> None:
        """Fresh per-process state: connections and locks are never carried across a fork."""
        _abandoned.extend(getattr(self, "_open", ()))
        self._pid = os.getpid()
        # SQLite lets one writer in at a time and makes the others poll with growing sleeps;
        # queueing this process's writers here instead keeps the slowest answers short, and
        # lets one of them commit for all that are waiting (add_report).
        self._writing = threading.Lock()
        self._queue_lock = threading.Lock()
        self._queue: list[_Pending] = []
        self._local = threading.local()
        self._open: list[sqlite3.Connection] = []
        self._open_lock = threading.Lock()

    @classmethod
    def open(cls, data_dir, create: bool = True, synchronous: str = "FULL") -> SqliteStore:
        """With create, the folder and the database are made (or made again) private to
        this user, for the reports are other people's data, and the schema is made or
        upgraded. synchronous is SQLite's setting of that name: FULL, the default, makes
        every report durable when add_report returns; see durability in the README."""
        path = Path(data_dir) / DB_NAME
        if not create:
            if not path.exists():
                raise FileNotFoundError(f"no report database at {path}")
            store = cls(path, synchronous)
            with contextlib.closing(store._connect()) as db:
                store._check_version(db)
            return store
        path.parent.mkdir(mode=0o700, parents=True, exist_ok=True)
        store = cls(path, synchronous)
        if (before := make_private(path.parent, 0o700)) is not None:
            store.loosened.append((path.parent, before))
        os.close(os.open(path, os.O_WRONLY | os.O_CREAT, 0o600))
        # SQLite gives its side files the database's mode when it makes them; ones left by a
        # process that ran while the database was open to others keep that mode.
        for candidate in (
            path,
            *(path.with_name(path.name + s) for s in ("-wal", "-shm", "-journal")),
        ):
            try:
                if (before := make_private(candidate, 0o600)) is not None:
                    store.loosened.append((candidate, before))
            except FileNotFoundError:
                pass
        with contextlib.closing(store._connect()) as db:
            if store._check_version(db) < SCHEMA_VERSION:
                store._upgrade(db)
            # Readers then never wait for the writer, nor it for them. Persistent in the file.
            if db.execute("PRAGMA journal_mode").fetchone()[0] != "wal":
                db.execute("PRAGMA journal_mode = WAL")
        return store

    @staticmethod
    def _check_version(db: sqlite3.Connection) -> int:
        version = db.execute("PRAGMA user_version").fetchone()[0]
        if version > SCHEMA_VERSION:
            raise UnknownSchema(
                f"the report database has schema version {version}; this server knows "
                f"versions up to {SCHEMA_VERSION}: use a newer server"
            )
        return version

    @staticmethod
    def _upgrade(db: sqlite3.Connection) -> None:
        # Every worker of a server opens the store when it starts: the first to get the write
        # lock upgrades, the others find the work done when they get it in turn.
        db.execute("BEGIN IMMEDIATE")
        try:
            version = SqliteStore._check_version(db)
            while version < SCHEMA_VERSION:
                _UPGRADES[version](db)
                version += 1
            db.execute(f"PRAGMA user_version = {version}")
            db.execute("COMMIT")
        except BaseException:
            db.rollback()
            raise

    def _connect(self) -> sqlite3.Connection:
        # Autocommit: reads see one statement's snapshot each, writes say where theirs begin.
        # Any thread may close it (close()); only one ever uses it at a time.
        db = sqlite3.connect(self.path, timeout=30, isolation_level=None, check_same_thread=False)
        db.execute(f"PRAGMA synchronous = {self.synchronous}")
        # A 64 MiB report passes through the write-ahead log; it need not keep that size after.
        db.execute("PRAGMA journal_size_limit = 16777216")
        return db

    @contextlib.contextmanager
    def _db(self):
        """This thread's connection. Connections are kept: when the last one to a database in
        WAL mode closes, SQLite copies the log into the database and syncs it, which costs
        more than the report that was written."""
        if self._pid != os.getpid():
            self._forked()
        db = getattr(self._local, "db", None)
        if db is None:
            db = self._local.db = self._connect()
            with self._open_lock:
                self._open.append(db)
        try:
            yield db
        finally:
            if db.in_transaction:
                db.rollback()

    def add_report(
        self,
        report_id: str,
        received: datetime.datetime | str,
        sender: str | None,
        parts: Sequence[IncomingPart],
        triage=None,
    ) -> None:
        if not findable_id(report_id):
            raise ValueError(f"report ID {report_id!r} cannot be stored")
        # Group commit: the thread that gets the write lock writes every report queued by then,
        # each in a savepoint of its own, and commits them together, so that one sync to disk
        # serves them all. Threads whose report was in its batch find it done when they get the
        # lock in turn. A report that fails is rolled back alone and raises in its own thread.
        mine = _Pending(report_id, received, sender, parts, triage)
        with self._queue_lock:
            self._queue.append(mine)
        with self._writing:
            if not mine.done:
                with self._queue_lock:
                    batch, self._queue = self._queue, []
                self._commit(batch)
        if mine.error is not None:
            raise mine.error

    def _commit(self, batch: list[_Pending]) -> None:
        try:
            with self._db() as db:
                # IMMEDIATE takes the write lock now, waiting for it under the busy timeout,
                # rather than failing at once on finding another process's write after a read.
                db.execute("BEGIN IMMEDIATE")
                for job in batch:
                    db.execute("SAVEPOINT report")
                    try:
                        self._write(db, job)
                    except Exception as error:
                        db.execute("ROLLBACK TO report")
                        job.error = error
                    db.execute("RELEASE report")
                db.execute("COMMIT")
        except BaseException as error:
            for job in batch:
                job.error = job.error or error
            raise
        finally:
            for job in batch:
                job.done = True

    @staticmethod
    def _write(db: sqlite3.Connection, job: _Pending) -> None:
        try:
            db.execute(
                "INSERT INTO reports (id, received, sender) VALUES (?, ?, ?)",
                (job.report_id, format_received(job.received), job.sender),
            )
        except sqlite3.IntegrityError:
            raise DuplicateReport(f"report {job.report_id} is already stored") from None
        for i, p in enumerate(job.parts):
            large = p.size > BLOB_CHUNK
            row = db.execute(
                "INSERT INTO parts (report_id, position, name, filename, content_type, headers, data)"
                f" VALUES (?, ?, ?, ?, ?, ?, {'zeroblob(?)' if large else '?'})",
                (
                    job.report_id,
                    i,
                    p.name,
                    p.filename,
                    p.content_type,
                    bytes(p.headers),
                    p.size if large else read_exactly(p.data, p.size),
                ),
            ).lastrowid
            if large:
                with db.blobopen("parts", "data", row) as blob:
                    for start in range(0, p.size, BLOB_CHUNK):
                        blob.write(read_exactly(p.data, min(BLOB_CHUNK, p.size - start)))
        if job.triage is not None:
            insert_triage(db, job.report_id, job.sender, job.triage)

    def get(self, report_id: str) -> Report | None:
        if not findable_id(report_id):
            return None
        with self._db() as db:
            row = db.execute(
                "SELECT id, received, sender FROM reports WHERE id = ?", (report_id,)
            ).fetchone()
            if row is None:
                return None
            parts = [
                Part(*r)
                for r in db.execute(
                    "SELECT name, filename, content_type, headers, data FROM parts"
                    " WHERE report_id = ? ORDER BY position",
                    (report_id,),
                )
            ]
        return Report(*row, parts)

    def exists(self, report_id: str) -> bool:
        if not findable_id(report_id):
            return False
        with self._db() as db:
            return (
                db.execute("SELECT 1 FROM reports WHERE id = ?", (report_id,)).fetchone()
                is not None
            )

    @staticmethod
    def _head(db, table: str, column: str, rowid: int, count: int) -> tuple[int, bytes]:
        """The size of one stored value and its first count bytes, reading no more than that."""
        with db.blobopen(table, column, rowid, readonly=True) as blob:
            return len(blob), blob.read(count) if count else b""

    def list_recent(self, limit: int = 20) -> list[Summary]:
        with self._db() as db:
            rows = db.execute(
                # Sizes of the listed reports only: LENGTH reads a value's size, not its bytes.
                "SELECT r.id, r.received, r.sender,"
                " (SELECT COALESCE(SUM(LENGTH(p.data)), 0) FROM parts p WHERE p.report_id = r.id)"
                " FROM reports r ORDER BY r.received DESC, r.rowid DESC LIMIT ?",
                (limit,),
            ).fetchall()
        return [Summary(*r) for r in rows]

    def page(
        self,
        offset: int = 0,
        limit: int = 50,
        sender: str | None = None,
        sender_head: int = 1024,
        comment_head: int = 512,
    ) -> list[Listed]:
        if sender is not None and not is_utf8(sender):
            return []  # no stored sender is that
        # In any letter case, as people paste IDs the way they find them.
        where, args = (
            ("WHERE r.sender = ? COLLATE NOCASE", (sender,)) if sender is not None else ("", ())
        )
        listed = []
        with self._db() as db:
            rows = db.execute(
                "SELECT r.rowid, r.id, r.received, typeof(r.sender) = 'text',"
                " (SELECT p.rowid FROM parts p WHERE p.report_id = r.id AND p.name = 'comment'"
                "  ORDER BY p.position LIMIT 1)"
                f" FROM reports r {where} ORDER BY r.received DESC, r.rowid DESC LIMIT ? OFFSET ?",
                (*args, limit, offset),
            ).fetchall()
            for rowid, report_id, received, has_sender, comment_row in rows:
                size, head = (
                    self._head(db, "reports", "sender", rowid, sender_head)
                    if has_sender
                    else (0, None)
                )
                comment = (
                    self._head(db, "parts", "data", comment_row, comment_head)[1]
                    if comment_row is not None
                    else b""
                )
                listed.append(Listed(report_id, received, head, size, comment))
        return listed

    def overview(
        self, report_id: str, heads: dict[str, int], sender_head: int = 4096
    ) -> Overview | None:
        if not findable_id(report_id):
            return None
        with self._db() as db:
            row = db.execute(
                "SELECT rowid, id, received, typeof(sender) = 'text' FROM reports WHERE id = ?",
                (report_id,),
            ).fetchone()
            if row is None:
                return None
            rowid, found_id, received, has_sender = row
            size, head = (
                self._head(db, "reports", "sender", rowid, sender_head) if has_sender else (0, None)
            )
            parts: dict[str, PartHead] = {}
            for part_row, name in db.execute(
                "SELECT rowid, name FROM parts WHERE report_id = ? ORDER BY position", (found_id,)
            ).fetchall():
                if name not in parts:
                    parts[name] = PartHead(
                        name, *self._head(db, "parts", "data", part_row, heads.get(name, 0))
                    )
        return Overview(found_id, received, head, size, parts)

    def part_chunks(
        self, report_id: str, name: str, chunk: int = READ_CHUNK
    ) -> tuple[int, Iterator[bytes]] | None:
        if not findable_id(report_id) or not is_utf8(name):
            return None
        with self._db() as db:
            row = db.execute(
                "SELECT rowid FROM parts WHERE report_id = ? AND name = ? ORDER BY position LIMIT 1",
                (report_id, name),
            ).fetchone()
            if row is None:
                return None
            size = self._head(db, "parts", "data", row[0], 0)[0]

        return size, self._chunks(row[0], size, chunk)

    def stored_parts(self, report_id: str) -> tuple[str, str | None, list[StoredPart]] | None:
        if not findable_id(report_id):
            return None
        with self._db() as db:
            row = db.execute(
                "SELECT received, sender FROM reports WHERE id = ?", (report_id,)
            ).fetchone()
            if row is None:
                return None
            parts = [
                StoredPart(*r)
                for r in db.execute(
                    "SELECT position, name, filename, content_type, headers, LENGTH(data) FROM parts"
                    " WHERE report_id = ? ORDER BY position",
                    (report_id,),
                )
            ]
        return row[0], row[1], parts

    def data_chunks(
        self, report_id: str, position: int, chunk: int = READ_CHUNK
    ) -> Iterator[bytes]:
        if not findable_id(report_id):
            return iter(())
        with self._db() as db:
            row = db.execute(
                "SELECT rowid, LENGTH(data) FROM parts WHERE report_id = ? AND position = ?",
                (report_id, position),
            ).fetchone()
        if row is None:
            return iter(())
        return self._chunks(row[0], row[1], chunk)

    def _chunks(self, rowid: int, size: int, chunk: int) -> Iterator[bytes]:
        # Each piece is read in a read transaction of its own (the blob handle's), and pieces
        # are large: each one starts a new walk along the value's chain of pages, so small
        # pieces would cost time in the square of the size. The connection is the generator's
        # own, as it may be read on another thread.
        offset = 0
        db = self._connect()
        try:
            while offset < size:
                with db.blobopen("parts", "data", rowid, readonly=True) as blob:
                    blob.seek(offset)
                    piece = blob.read(chunk)
                if not piece:
                    break
                offset += len(piece)
                yield piece
        finally:
            db.close()

    def report_ids(self, after: str | None = None, limit: int = 1000) -> list[str]:
        with self._db() as db:
            return [
                r[0]
                for r in db.execute(
                    "SELECT id FROM reports WHERE id > ? ORDER BY id LIMIT ?", (after or "", limit)
                )
            ]

    def close(self) -> None:
        with self._open_lock:
            for db in self._open:
                db.close()
            self._open.clear()
        self._local = threading.local()
