"""The shared engine: reports in a PostgreSQL database that any number of server processes,
on any number of machines, use at once.

Each report is stored in one transaction, so a report is there whole or not at all, and a
report ID (a UUID the intake makes) is stored once: a second add of the same ID is refused.
Part data is kept as rows of pieces of at most 1 MiB, written a piece per statement and
read back a few pieces per query, so that no value travels or sits in memory whole. Names, file names,
content types and the sender are kept as their UTF-8 bytes: text in PostgreSQL cannot hold
a NUL character, and whatever a client sent must be kept, not refused after the fact.
"""
from __future__ import annotations

import datetime
import os
import threading
from typing import Iterator, Sequence

import psycopg
import psycopg_pool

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
    sender_key,
)
from .postgresql_triage import (
    FILL_DAYS,
    FILL_HOURS,
    FILL_SENDER_DAYS,
    FILL_SENDERS,
    SCHEMA_V2,
    SCHEMA_V3,
    SCHEMA_V4,
    PostgresTriage,
    insert_text,
)
from .sqlite import read_exactly

SCHEMA_VERSION = 4
PIECE = 1 << 20  # bytes of part data per row
# Any number so far unused by the other users of a database, held while the schema is made.
_SCHEMA_LOCK = 0x46454544

_SCHEMA = (
    "CREATE TABLE store_schema (version integer NOT NULL)",
    "INSERT INTO store_schema VALUES (1)",  # then upgraded like a store of version 1
    # IDs and receive times compare byte by byte ("C"), as in SQLite, whatever the database's
    # locale: receive times are ISO-8601 text and sort as such. seq orders reports received in
    # the same millisecond by their arrival.
    """CREATE TABLE reports (
        id         text COLLATE "C" PRIMARY KEY,
        seq        bigint GENERATED ALWAYS AS IDENTITY,
        received   text COLLATE "C" NOT NULL,
        sender     bytea,
        sender_key bytea
    )""",
    "CREATE INDEX reports_by_time ON reports (received DESC, seq DESC)",
    "CREATE INDEX reports_by_sender ON reports (sender_key, received DESC, seq DESC)",
    """CREATE TABLE parts (
        report_id    text COLLATE "C" NOT NULL REFERENCES reports (id),
        position     integer NOT NULL,
        name         bytea NOT NULL,
        filename     bytea,
        content_type bytea,
        headers      bytea NOT NULL,
        size         bigint NOT NULL,
        PRIMARY KEY (report_id, position)
    )""",
    # start: the piece's first byte within the part, so that reading needs no fixed piece size.
    """CREATE TABLE part_pieces (
        report_id text COLLATE "C" NOT NULL,
        position  integer NOT NULL,
        start     bigint NOT NULL,
        data      bytea NOT NULL,
        PRIMARY KEY (report_id, position, start),
        FOREIGN KEY (report_id, position) REFERENCES parts (report_id, position)
    )""",
)
# Logs are text and shrink to a fifth or so with lz4, which also writes and reads them faster
# than PostgreSQL's own compression or none; data that does not shrink costs about the same
# either way. Made where the server was built with lz4 (Debian's is).
_COMPRESSION = "ALTER TABLE part_pieces ALTER COLUMN data SET COMPRESSION lz4"


def _to_version_2(db) -> None:
    for statement in SCHEMA_V2:
        db.execute(statement)


def _to_version_3(db) -> None:
    """Version 3 adds the counts per signature and hour and each signature's senders' last
    receive times, kept by a trigger from then on; the rows stored before are counted here,
    a day of receive times per statement."""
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


def _to_version_4(db) -> None:
    """Version 4 adds the counts per signature and day and each signature's senders per day
    of their last report, kept by triggers from then on; what was stored before is counted
    from the hours and the senders' last receive times."""
    for statement in SCHEMA_V4:
        db.execute(statement)
    db.execute(FILL_DAYS)
    db.execute(FILL_SENDER_DAYS)


_UPGRADES: tuple = (
    _to_version_2,
    _to_version_3,
    _to_version_4,
)  # _UPGRADES[n - 1] takes a store from version n to n + 1


def _bytes(text: str | None) -> bytes | None:
    return None if text is None else text.encode("utf-8", "surrogatepass")


def _text(data: bytes | None) -> str | None:
    return None if data is None else bytes(data).decode("utf-8", "surrogatepass")


class PostgresStore(PostgresTriage, Store):
    schema_version = SCHEMA_VERSION

    def __init__(self, url: str, max_connections: int = 16):
        self.url = url
        self.max_connections = max_connections
        self._forked()

    def _forked(self) -> None:
        # A pool holds threads and sockets; neither survives a fork, and closing the parent's
        # connections from a child would end them for the parent too. Each process makes its own.
        self._pid = os.getpid()
        self._pool_lock = threading.Lock()
        self._pool_made: psycopg_pool.ConnectionPool | None = None

    @classmethod
    def open(cls, url: str, create: bool = True, max_connections: int = 16) -> PostgresStore:
        """With create, the schema is made in an empty database, or upgraded; without, the
        store must be there already."""
        store = cls(url, max_connections)
        with psycopg.connect(url, autocommit=True) as db:
            version = cls._version(db)
            if version is None and not create:
                raise FileNotFoundError("no report store in that database")
            if version is None or version < SCHEMA_VERSION:
                with db.transaction():
                    # Every process of every node may be opening the store at once: one makes
                    # or upgrades it, the others find that done when they get the lock.
                    db.execute("SELECT pg_advisory_xact_lock(%s)", (_SCHEMA_LOCK,))
                    version = cls._version(db)
                    if version is None:
                        for statement in _SCHEMA:
                            db.execute(statement)
                        try:
                            with db.transaction():
                                db.execute(_COMPRESSION)
                        except psycopg.errors.FeatureNotSupported:
                            pass
                        version = 1
                    while version < SCHEMA_VERSION:
                        _UPGRADES[version - 1](db)
                        version += 1
                        db.execute("UPDATE store_schema SET version = %s", (version,))
            if version > SCHEMA_VERSION:
                raise UnknownSchema(
                    f"the report database has schema version {version}; this server knows "
                    f"versions up to {SCHEMA_VERSION}: use a newer server"
                )
        return store

    @staticmethod
    def _version(db: psycopg.Connection) -> int | None:
        # Read from the catalog as a query, which sees what other sessions committed a moment
        # ago; to_regclass() looks in this session's cache, which can be behind.
        tables = {
            r[0]
            for r in db.execute(
                "SELECT tablename FROM pg_tables WHERE schemaname = current_schema()"
                " AND tablename IN ('store_schema', 'reports')"
            )
        }
        if "store_schema" not in tables:
            if "reports" in tables:
                raise UnknownSchema(
                    "the database has a reports table but no schema version: not a report store"
                )
            return None
        row = db.execute("SELECT max(version) FROM store_schema").fetchone()
        return row[0] if row and row[0] is not None else 0

    def _pool(self) -> psycopg_pool.ConnectionPool:
        if self._pid != os.getpid():
            self._forked()
        with self._pool_lock:
            if self._pool_made is None:
                self._pool_made = psycopg_pool.ConnectionPool(
                    self.url,
                    min_size=1,
                    max_size=self.max_connections,
                    kwargs={"autocommit": True},
                    name="feedback-store",
                )
            return self._pool_made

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
        with self._pool().connection() as db, db.transaction(), db.cursor() as cur:
            # The triage goes in with the row, so that its counts are moved once, at commit.
            signature, sid, families = (
                (triage.signature, triage.signature_id, triage.families)
                if triage is not None
                else (None, None, None)
            )
            cur.execute(
                "INSERT INTO reports (id, received, sender, sender_key, signature, signature_id, families)"
                " VALUES (%s, %s, %b, %b, %s, %s, %s) ON CONFLICT (id) DO NOTHING",
                (
                    report_id,
                    format_received(received),
                    _bytes(sender),
                    sender_key(sender),
                    signature,
                    sid,
                    families,
                ),
            )
            if cur.rowcount != 1:
                raise DuplicateReport(f"report {report_id} is already stored")
            cur.executemany(
                "INSERT INTO parts (report_id, position, name, filename, content_type, headers, size)"
                " VALUES (%s, %s, %b, %b, %b, %b, %s)",
                [
                    (
                        report_id,
                        i,
                        _bytes(p.name),
                        _bytes(p.filename),
                        _bytes(p.content_type),
                        bytes(p.headers),
                        p.size,
                    )
                    for i, p in enumerate(parts)
                ],
            )
            # Parts of one piece go in one round trip (a report has four parts, so that holds a
            # few MiB at most); a larger part goes a piece at a time, each sent before the next
            # is read. A statement with the piece as a parameter beats COPY here: psycopg builds
            # COPY rows in Python.
            insert = (
                "INSERT INTO part_pieces (report_id, position, start, data) VALUES (%s, %s, %s, %b)"
            )
            small = [
                (report_id, i, 0, read_exactly(p.data, p.size))
                for i, p in enumerate(parts)
                if 0 < p.size <= PIECE
            ]
            if sum(len(row[3]) for row in small) <= 64 * 1024:
                cur.executemany(insert, small)
            else:
                # executemany pipelines the statements, and with parameters of a MiB or so
                # psycopg's pipeline stalls (both ends wait to write); one at a time does not.
                for row in small:
                    cur.execute(insert, row)
            del small
            for i, p in enumerate(parts):
                if p.size > PIECE:
                    for start in range(0, p.size, PIECE):
                        cur.execute(
                            insert,
                            (report_id, i, start, read_exactly(p.data, min(PIECE, p.size - start))),
                        )
            if triage is not None:
                insert_text(cur, report_id, triage)

    def _pieces(self, db, report_id: str, position: int) -> list[bytes]:
        return [
            bytes(r[0])
            for r in db.cursor(binary=True).execute(
                "SELECT data FROM part_pieces WHERE report_id = %s AND position = %s ORDER BY start",
                (report_id, position),
            )
        ]

    def get(self, report_id: str) -> Report | None:
        if not findable_id(report_id):
            return None
        with self._pool().connection() as db, db.transaction():
            row = db.execute(
                "SELECT id, received, sender FROM reports WHERE id = %s", (report_id,)
            ).fetchone()
            if row is None:
                return None
            parts = [
                Part(
                    _text(name),
                    _text(filename),
                    _text(content_type),
                    bytes(headers),
                    b"".join(self._pieces(db, report_id, position)),
                )
                for position, name, filename, content_type, headers in db.execute(
                    "SELECT position, name, filename, content_type, headers FROM parts"
                    " WHERE report_id = %s ORDER BY position",
                    (report_id,),
                ).fetchall()
            ]
        return Report(row[0], row[1], _text(row[2]), parts)

    def exists(self, report_id: str) -> bool:
        if not findable_id(report_id):
            return False
        with self._pool().connection() as db:
            return (
                db.execute("SELECT 1 FROM reports WHERE id = %s", (report_id,)).fetchone()
                is not None
            )

    def list_recent(self, limit: int = 20) -> list[Summary]:
        with self._pool().connection() as db:
            rows = db.execute(
                "SELECT r.id, r.received, r.sender,"
                " COALESCE((SELECT sum(p.size) FROM parts p WHERE p.report_id = r.id), 0)"
                " FROM reports r ORDER BY r.received DESC, r.seq DESC LIMIT %s",
                (limit,),
            ).fetchall()
        return [
            Summary(i, received, _text(sender), int(size)) for i, received, sender, size in rows
        ]

    # The first n bytes of a part's data, from only the pieces that hold them.
    _HEAD = (
        "(SELECT string_agg(substring(pp.data FROM 1 FOR ({n} - pp.start)::integer), ''::bytea ORDER BY pp.start)"
        " FROM part_pieces pp WHERE pp.report_id = {part}.report_id AND pp.position = {part}.position"
        " AND pp.start < {n})"
    )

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
        where = "WHERE r.sender_key = %(key)s" if sender is not None else ""
        comment = self._HEAD.format(n="%(comment)s", part="c")
        with self._pool().connection() as db:
            rows = db.execute(
                "SELECT r.id, r.received, substring(r.sender FROM 1 FOR %(sender)s), octet_length(r.sender),"
                f" (SELECT {comment} FROM parts c WHERE c.report_id = r.id AND c.name = 'comment'::bytea"
                "   ORDER BY c.position LIMIT 1)"
                f" FROM reports r {where} ORDER BY r.received DESC, r.seq DESC LIMIT %(limit)s OFFSET %(offset)s",
                {
                    "key": sender_key(sender),
                    "sender": sender_head,
                    "comment": comment_head,
                    "limit": limit,
                    "offset": offset,
                },
                binary=True,
            ).fetchall()
        return [
            Listed(
                i,
                received,
                None if head is None else bytes(head),
                size or 0,
                b"" if comment is None else bytes(comment),
            )
            for i, received, head, size, comment in rows
        ]

    def overview(
        self, report_id: str, heads: dict[str, int], sender_head: int = 4096
    ) -> Overview | None:
        if not findable_id(report_id):
            return None
        with self._pool().connection() as db, db.transaction():
            row = db.execute(
                "SELECT id, received, substring(sender FROM 1 FOR %s), octet_length(sender)"
                " FROM reports WHERE id = %s",
                (sender_head, report_id),
                binary=True,
            ).fetchone()
            if row is None:
                return None
            found_id, received, head, size = row
            parts: dict[str, PartHead] = {}
            for position, name, part_size in db.execute(
                "SELECT position, name, size FROM parts WHERE report_id = %s ORDER BY position",
                (found_id,),
            ).fetchall():
                name = _text(name)
                if name in parts:
                    continue
                want = heads.get(name, 0)
                data = b""
                if want > 0 and part_size > 0:
                    data = (
                        db.execute(
                            "SELECT "
                            + self._HEAD.format(n="%(n)s", part="p")
                            + " FROM (SELECT %(id)s::text AS report_id, %(position)s::integer AS position) p",
                            {"n": want, "id": found_id, "position": position},
                            binary=True,
                        ).fetchone()[0]
                        or b""
                    )
                parts[name] = PartHead(name, int(part_size), bytes(data))
        return Overview(found_id, received, None if head is None else bytes(head), size or 0, parts)

    def part_chunks(
        self, report_id: str, name: str, chunk: int = READ_CHUNK
    ) -> tuple[int, Iterator[bytes]] | None:
        if not findable_id(report_id) or not is_utf8(name):
            return None
        with self._pool().connection() as db:
            row = db.execute(
                "SELECT position, size FROM parts WHERE report_id = %s AND name = %s"
                " ORDER BY position LIMIT 1",
                (report_id, _bytes(name)),
            ).fetchone()
        if row is None:
            return None
        return int(row[1]), self._chunks(report_id, row[0], chunk)

    def _chunks(self, report_id: str, position: int, chunk: int) -> Iterator[bytes]:
        # A connection is taken for each query only: a slow reader holds none meanwhile.
        per_query = max(1, chunk // PIECE)
        start = 0
        while True:
            with self._pool().connection() as db:
                rows = db.execute(
                    "SELECT start, data FROM part_pieces WHERE report_id = %s AND position = %s"
                    " AND start >= %s ORDER BY start LIMIT %s",
                    (report_id, position, start, per_query),
                    binary=True,
                ).fetchall()
            if not rows:
                return
            start = rows[-1][0] + len(rows[-1][1])
            pieces = [bytes(data) for _, data in rows]
            del rows
            if chunk < PIECE:
                for at in range(0, len(pieces[0]), chunk):
                    yield pieces[0][at : at + chunk]
            else:
                yield b"".join(pieces) if len(pieces) > 1 else pieces[0]
            del pieces

    def stored_parts(self, report_id: str) -> tuple[str, str | None, list[StoredPart]] | None:
        if not findable_id(report_id):
            return None
        with self._pool().connection() as db, db.transaction():
            row = db.execute(
                "SELECT received, sender FROM reports WHERE id = %s", (report_id,)
            ).fetchone()
            if row is None:
                return None
            parts = [
                StoredPart(
                    position,
                    _text(name),
                    _text(filename),
                    _text(content_type),
                    bytes(headers),
                    int(size),
                )
                for position, name, filename, content_type, headers, size in db.execute(
                    "SELECT position, name, filename, content_type, headers, size FROM parts"
                    " WHERE report_id = %s ORDER BY position",
                    (report_id,),
                ).fetchall()
            ]
        return row[0], _text(row[1]), parts

    def data_chunks(
        self, report_id: str, position: int, chunk: int = READ_CHUNK
    ) -> Iterator[bytes]:
        if not findable_id(report_id):
            return iter(())
        return self._chunks(report_id, position, chunk)

    def report_ids(self, after: str | None = None, limit: int = 1000) -> list[str]:
        with self._pool().connection() as db:
            return [
                r[0]
                for r in db.execute(
                    "SELECT id FROM reports WHERE id > %s ORDER BY id LIMIT %s",
                    (after or "", limit),
                )
            ]

    def close(self) -> None:
        with self._pool_lock:
            if self._pool_made is not None and self._pid == os.getpid():
                self._pool_made.close()
            self._pool_made = None
