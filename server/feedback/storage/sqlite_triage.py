"""The SQLite engine's triage: each report's signature, runtime families and sender number
in columns of its row, counts per signature and hour and per signature and day, each
sender's last report per signature and the senders per day of it kept by triggers (see
rollup.py), two covering indexes for the partial hours and the lists, and an FTS5 index of
each report's bounded text (see triage/facts.py).

The index holds no copy of the text (contentless): a report's text never changes, so an
entry is never deleted, only added once, at intake or by the first recomputation.
"""
from __future__ import annotations

import sqlite3
from typing import Iterator, Sequence

from .base import ReportFilter, SignatureRow, Triage, Triaged, sender_key
from .rollup import DAY, FAMILY_COLUMNS, HOUR, family_column, ranges, sender_days

SCHEMA_V2 = (
    "ALTER TABLE reports ADD COLUMN signature TEXT",
    "ALTER TABLE reports ADD COLUMN signature_id TEXT",
    "ALTER TABLE reports ADD COLUMN families INTEGER",
    # A sender as a number: distinct counts compare 8 bytes instead of the whole sender.
    "ALTER TABLE reports ADD COLUMN sender_no INTEGER",
    # Every count of the triage pages reads one of these two and nothing else.
    "CREATE INDEX reports_triage ON reports (received, signature_id, families, sender_no)",
    "CREATE INDEX reports_by_signature ON reports (signature_id, received, families, sender_no)",
    "CREATE VIRTUAL TABLE report_text USING fts5(body, content='', tokenize='unicode61 remove_diacritics 2')",
)


_FAMS = ", ".join(FAMILY_COLUMNS)


def _adds(row: str) -> str:
    return ", ".join(
        f"coalesce(({row}.families >> {i}) & 1, 0)" for i in range(len(FAMILY_COLUMNS))
    )


# Reports without a signature yet count under '' so that a window's total is a sum too.
SCHEMA_V3 = (
    f"""CREATE TABLE signature_hours (
        hour TEXT NOT NULL, signature_id TEXT NOT NULL, reports INTEGER NOT NULL, known INTEGER NOT NULL,
        {", ".join(c + " INTEGER NOT NULL" for c in FAMILY_COLUMNS)},
        PRIMARY KEY (hour, signature_id)) WITHOUT ROWID""",
    "CREATE INDEX signature_hours_by_signature ON signature_hours (signature_id, hour)",
    # Every window ends now, so a sender was seen in it exactly when its last report is after
    # the window's start: one row per signature and sender, whatever the window.
    """CREATE TABLE signature_senders (
        signature_id TEXT NOT NULL, sender_no INTEGER NOT NULL, last_seen TEXT NOT NULL,
        PRIMARY KEY (signature_id, sender_no)) WITHOUT ROWID""",
    "CREATE INDEX signature_senders_by_time ON signature_senders (signature_id, last_seen)",
    f"""CREATE TRIGGER reports_count_in AFTER INSERT ON reports BEGIN
        INSERT INTO signature_hours VALUES (substr(NEW.received, 1, {HOUR}), coalesce(NEW.signature_id, ''), 1,
            NEW.families IS NOT NULL, {_adds("NEW")})
        ON CONFLICT DO UPDATE SET reports = reports + 1, known = known + excluded.known,
            {", ".join(f"{c} = {c} + excluded.{c}" for c in FAMILY_COLUMNS)};
        INSERT INTO signature_senders SELECT NEW.signature_id, NEW.sender_no, NEW.received
            WHERE NEW.signature_id IS NOT NULL AND NEW.sender_no IS NOT NULL
        ON CONFLICT DO UPDATE SET last_seen = max(last_seen, excluded.last_seen);
    END""",
    f"""CREATE TRIGGER reports_count_out AFTER DELETE ON reports BEGIN
        UPDATE signature_hours SET reports = reports - 1, known = known - (OLD.families IS NOT NULL),
            {", ".join(f"{c} = {c} - coalesce((OLD.families >> {i}) & 1, 0)" for i, c in enumerate(FAMILY_COLUMNS))}
        WHERE hour = substr(OLD.received, 1, {HOUR}) AND signature_id = coalesce(OLD.signature_id, '');
        DELETE FROM signature_hours WHERE hour = substr(OLD.received, 1, {HOUR})
            AND signature_id = coalesce(OLD.signature_id, '') AND reports = 0;
        DELETE FROM signature_senders WHERE signature_id = OLD.signature_id AND sender_no = OLD.sender_no;
        INSERT INTO signature_senders SELECT OLD.signature_id, OLD.sender_no, max(received) FROM reports
            WHERE sender = OLD.sender COLLATE NOCASE AND signature_id = OLD.signature_id
            AND sender_no = OLD.sender_no HAVING max(received) IS NOT NULL;
    END""",
    f"""CREATE TRIGGER reports_count_move AFTER UPDATE OF received, signature_id, families ON reports
    WHEN OLD.received IS NOT NEW.received OR OLD.signature_id IS NOT NEW.signature_id
        OR OLD.families IS NOT NEW.families BEGIN
        UPDATE signature_hours SET reports = reports - 1, known = known - (OLD.families IS NOT NULL),
            {", ".join(f"{c} = {c} - coalesce((OLD.families >> {i}) & 1, 0)" for i, c in enumerate(FAMILY_COLUMNS))}
        WHERE hour = substr(OLD.received, 1, {HOUR}) AND signature_id = coalesce(OLD.signature_id, '');
        DELETE FROM signature_hours WHERE hour = substr(OLD.received, 1, {HOUR})
            AND signature_id = coalesce(OLD.signature_id, '') AND reports = 0;
        INSERT INTO signature_hours VALUES (substr(NEW.received, 1, {HOUR}), coalesce(NEW.signature_id, ''), 1,
            NEW.families IS NOT NULL, {_adds("NEW")})
        ON CONFLICT DO UPDATE SET reports = reports + 1, known = known + excluded.known,
            {", ".join(f"{c} = {c} + excluded.{c}" for c in FAMILY_COLUMNS)};
    END""",
    # A sender's last report under the old signature is looked for among that sender's
    # reports only (the sender index), so moving a report costs what the sender sent.
    """CREATE TRIGGER reports_sender_move AFTER UPDATE OF received, signature_id, sender_no ON reports
    WHEN OLD.received IS NOT NEW.received OR OLD.signature_id IS NOT NEW.signature_id
        OR OLD.sender_no IS NOT NEW.sender_no BEGIN
        DELETE FROM signature_senders WHERE signature_id = OLD.signature_id AND sender_no = OLD.sender_no;
        INSERT INTO signature_senders SELECT OLD.signature_id, OLD.sender_no, max(received) FROM reports
            WHERE sender = OLD.sender COLLATE NOCASE AND signature_id = OLD.signature_id
            AND sender_no = OLD.sender_no HAVING max(received) IS NOT NULL;
        INSERT INTO signature_senders SELECT NEW.signature_id, NEW.sender_no, NEW.received
            WHERE NEW.signature_id IS NOT NULL AND NEW.sender_no IS NOT NULL
        ON CONFLICT DO UPDATE SET last_seen = max(last_seen, excluded.last_seen);
    END""",
)


def _day_triggers() -> tuple[str, ...]:
    """The daily counts move with the report rows exactly as the hourly ones do."""
    less = ", ".join(
        f"{c} = {c} - coalesce((OLD.families >> {i}) & 1, 0)" for i, c in enumerate(FAMILY_COLUMNS)
    )
    add = f"""INSERT INTO signature_days VALUES (substr(NEW.received, 1, {DAY}), coalesce(NEW.signature_id, ''), 1,
            NEW.families IS NOT NULL, {_adds("NEW")})
        ON CONFLICT DO UPDATE SET reports = reports + 1, known = known + excluded.known,
            {", ".join(f"{c} = {c} + excluded.{c}" for c in FAMILY_COLUMNS)};"""
    remove = f"""UPDATE signature_days SET reports = reports - 1, known = known - (OLD.families IS NOT NULL), {less}
        WHERE day = substr(OLD.received, 1, {DAY}) AND signature_id = coalesce(OLD.signature_id, '');
        DELETE FROM signature_days WHERE day = substr(OLD.received, 1, {DAY})
            AND signature_id = coalesce(OLD.signature_id, '') AND reports = 0;"""
    return (
        f"CREATE TRIGGER reports_days_in AFTER INSERT ON reports BEGIN {add} END",
        f"CREATE TRIGGER reports_days_out AFTER DELETE ON reports BEGIN {remove} END",
        f"""CREATE TRIGGER reports_days_move AFTER UPDATE OF received, signature_id, families ON reports
        WHEN OLD.received IS NOT NEW.received OR OLD.signature_id IS NOT NEW.signature_id
            OR OLD.families IS NOT NEW.families BEGIN {remove} {add} END""",
    )


# How many senders have their last report of a signature on each day: kept by triggers on
# signature_senders, which every path that moves a sender's last report goes through.
_SENDER_DAY_IN = f"""INSERT INTO signature_sender_days VALUES (NEW.signature_id, substr(NEW.last_seen, 1, {DAY}), 1)
        ON CONFLICT DO UPDATE SET senders = senders + 1;"""
_SENDER_DAY_OUT = f"""UPDATE signature_sender_days SET senders = senders - 1
        WHERE signature_id = OLD.signature_id AND day = substr(OLD.last_seen, 1, {DAY});
        DELETE FROM signature_sender_days WHERE signature_id = OLD.signature_id
            AND day = substr(OLD.last_seen, 1, {DAY}) AND senders = 0;"""

# A 30-day or all-time window reads a row per signature and day instead of 24.
SCHEMA_V4 = (
    f"""CREATE TABLE signature_days (
        day TEXT NOT NULL, signature_id TEXT NOT NULL, reports INTEGER NOT NULL, known INTEGER NOT NULL,
        {", ".join(c + " INTEGER NOT NULL" for c in FAMILY_COLUMNS)},
        PRIMARY KEY (day, signature_id)) WITHOUT ROWID""",
    "CREATE INDEX signature_days_by_signature ON signature_days (signature_id, day)",
    *_day_triggers(),
    """CREATE TABLE signature_sender_days (
        signature_id TEXT NOT NULL, day TEXT NOT NULL, senders INTEGER NOT NULL,
        PRIMARY KEY (signature_id, day)) WITHOUT ROWID""",
    f"CREATE TRIGGER senders_day_in AFTER INSERT ON signature_senders BEGIN {_SENDER_DAY_IN} END",
    f"CREATE TRIGGER senders_day_out AFTER DELETE ON signature_senders BEGIN {_SENDER_DAY_OUT} END",
    f"""CREATE TRIGGER senders_day_move AFTER UPDATE OF signature_id, last_seen ON signature_senders
    WHEN OLD.signature_id IS NOT NEW.signature_id OR substr(OLD.last_seen, 1, {DAY}) IS NOT substr(NEW.last_seen, 1, {DAY})
    BEGIN {_SENDER_DAY_OUT} {_SENDER_DAY_IN} END""",
)
# The days of the reports stored before, from their hours (which version 3 counted).
FILL_DAYS = f"""INSERT INTO signature_days SELECT substr(hour, 1, {DAY}), signature_id, sum(reports), sum(known),
    {", ".join(f"sum({c})" for c in FAMILY_COLUMNS)} FROM signature_hours GROUP BY 1, 2"""
FILL_SENDER_DAYS = f"""INSERT INTO signature_sender_days SELECT signature_id, substr(last_seen, 1, {DAY}), count(*)
    FROM signature_senders GROUP BY 1, 2"""


# The counts of the reports stored before, built once by the upgrade, a day at a time.
FILL_HOURS = f"""INSERT INTO signature_hours SELECT substr(received, 1, {HOUR}), coalesce(signature_id, ''),
    count(*), count(families), {", ".join(f"total((families >> {i}) & 1)" for i in range(len(FAMILY_COLUMNS)))}
    FROM reports WHERE received >= ? AND received < ? GROUP BY 1, 2"""
FILL_SENDERS = """INSERT INTO signature_senders SELECT signature_id, sender_no, max(received) FROM reports
    WHERE signature_id IS NOT NULL AND sender_no IS NOT NULL GROUP BY 1, 2"""


def sender_no(sender: str | None) -> int | None:
    key = sender_key(sender)
    return None if key is None else int.from_bytes(key[:8], "big", signed=True)


def insert_triage(
    db: sqlite3.Connection, report_id: str, sender: str | None, triage: Triage
) -> None:
    rowid = db.execute(
        "UPDATE reports SET signature = ?, signature_id = ?, families = ?, sender_no = ? WHERE id = ?"
        " RETURNING rowid",
        (triage.signature, triage.signature_id, triage.families, sender_no(sender), report_id),
    ).fetchone()[0]
    db.execute("INSERT INTO report_text (rowid, body) VALUES (?, ?)", (rowid, triage.text))


SEARCH_SORTED = 2000  # matches of a text search that are sorted; with more, read in time order
# A search read in time order tests each row against the set of matches, unless the word is
# in at least this share of the newest SEARCH_SAMPLE reports: then the set would be a large
# part of the store, and looking each row up in the index on its own (some thousand times
# the cost of a match put in the set) ends sooner, the page filling within a few rows.
SEARCH_DENSE = 0.2
SEARCH_SAMPLE = 5000


def match_query(words: str) -> str | None:
    """Words as an FTS5 query that finds reports holding all of them; each is quoted, so
    nothing a person types is read as the query language."""
    terms = [w for w in words.split() if w.strip('"')]
    return " ".join('"' + w.replace('"', '""') + '"' for w in terms) or None


def _since(start: str | None) -> str:
    return start or ""  # every stored time sorts after the empty text


def _desc(text: str | None) -> tuple:
    """A sort key that orders receive times newest first."""
    return tuple(-ord(c) for c in text or "")


class SqliteTriage:
    """Mixed into SqliteStore: the triage part of the Store interface."""

    def part_reader(self, report_id: str, name: str):
        with self._db() as db:
            row = db.execute(
                "SELECT rowid, LENGTH(data) FROM parts WHERE report_id = ? AND name = ?"
                " ORDER BY position LIMIT 1",
                (report_id, name),
            ).fetchone()
        if row is None:
            return None
        rowid, size = row

        def read_at(offset: int, length: int) -> bytes:
            with self._db() as db, db.blobopen("parts", "data", rowid, readonly=True) as blob:
                blob.seek(offset)
                return blob.read(length)

        return size, read_at

    def save_triage(self, rows: Sequence[tuple[str, Triage]]) -> None:
        with self._writing, self._db() as db:
            db.execute("BEGIN IMMEDIATE")
            try:
                for report_id, triage in rows:
                    found = db.execute(
                        "SELECT rowid, sender, signature_id IS NULL FROM reports WHERE id = ?",
                        (report_id,),
                    ).fetchone()
                    if found is None:
                        continue
                    rowid, sender, fresh = found
                    db.execute(
                        "UPDATE reports SET signature = ?, signature_id = ?, families = ?, sender_no = ?"
                        " WHERE rowid = ?",
                        (
                            triage.signature,
                            triage.signature_id,
                            triage.families,
                            sender_no(sender),
                            rowid,
                        ),
                    )
                    if fresh:
                        db.execute(
                            "INSERT INTO report_text (rowid, body) VALUES (?, ?)",
                            (rowid, triage.text),
                        )
                db.execute("COMMIT")
            except BaseException:
                db.rollback()
                raise

    # Every count below is the window's whole days from signature_days, the whole hours beside
    # them from signature_hours and its partial hours from the reports index (rollup.ranges),
    # read in one transaction; first and last seen are one index seek each.

    @staticmethod
    def _read(
        db,
        start: str | None,
        end: str,
        rolled: str,
        counted: str,
        one: str = "",
        args: Sequence = (),
        tail: str = "",
        by_day: bool = True,
    ) -> Iterator[tuple]:
        """The rows of `rolled` (a select list over a table of counts, {key} its day or hour)
        and of `counted` (over the reports) for each range of the window."""
        for source, lo, hi in ranges(start, end, by_day):
            if source == "reports":
                sql = f"SELECT {counted} FROM reports WHERE {one} received >= ? AND received < ? {tail}"
            else:
                table, key = (
                    ("signature_days", "day") if source == "days" else ("signature_hours", "hour")
                )
                sql = f"SELECT {rolled.format(key=key)} FROM {table} WHERE {one} {key} >= ? AND {key} < ? {tail}"
            yield from db.execute(sql, (*args, lo, hi))

    def _counts(
        self, db, start: str | None, end: str, signature_id: str | None = None
    ) -> dict[str, int]:
        one, args = (
            ("signature_id = ? AND ", (signature_id,)) if signature_id is not None else ("", ())
        )
        out: dict[str, int] = {}
        for sid, n in self._read(
            db,
            start,
            end,
            "signature_id, sum(reports)",
            "coalesce(signature_id, ''), count(*)",
            one,
            args,
            "GROUP BY 1",
        ):
            out[sid] = out.get(sid, 0) + n
        return out

    @staticmethod
    def _seen(db, signature_id: str, start: str | None, end: str) -> tuple[str | None, str | None]:
        first = db.execute(
            "SELECT min(received) FROM reports WHERE signature_id = ? AND received >= ?"
            " AND received < ?",
            (signature_id, _since(start), end),
        ).fetchone()[0]
        last = db.execute(
            "SELECT max(received) FROM reports WHERE signature_id = ? AND received >= ?"
            " AND received < ?",
            (signature_id, _since(start), end),
        ).fetchone()[0]
        return first, last

    @staticmethod
    def _senders(db, signature_id: str, start: str | None) -> int:
        since, day = sender_days(start)
        return int(
            db.execute(
                "SELECT (SELECT total(senders) FROM signature_sender_days WHERE signature_id = ?1"
                " AND day >= ?3) + (SELECT count(*) FROM signature_senders WHERE signature_id = ?1"
                " AND last_seen >= ?2 AND last_seen < ?3)",
                (signature_id, since, day),
            ).fetchone()[0]
        )

    def signature_rows(
        self, start: str | None, end: str, limit: int = 100
    ) -> tuple[int, list[SignatureRow]]:
        with self._db() as db:
            db.execute("BEGIN")  # one snapshot for the hours and the edges
            counts = self._counts(db, start, end)
            total = sum(counts.values())
            ranked = sorted(((n, sid) for sid, n in counts.items() if sid and n > 0), reverse=True)
            # The order breaks ties by last seen, which is read only for the rows that can still
            # make the cut.
            cut = ranked[limit - 1][0] if len(ranked) >= limit else 0
            rows = []
            for n, sid in ranked:
                if n < cut:
                    break
                first, last = self._seen(db, sid, start, end)
                rows.append((n, last, sid, first))
            rows.sort(key=lambda r: (-r[0], _desc(r[1]), r[2]))
            out = [
                SignatureRow(
                    sid,
                    self._signature_text(db, sid),
                    n,
                    self._senders(db, sid, start),
                    first,
                    last,
                )
                for n, last, sid, first in rows[:limit]
            ]
        return total, out

    @staticmethod
    def _signature_text(db, signature_id: str) -> str | None:
        row = db.execute(
            "SELECT signature FROM reports WHERE signature_id = ? LIMIT 1", (signature_id,)
        ).fetchone()
        return None if row is None else row[0]

    def signature_counts(self, ids: Sequence[str], start: str, end: str) -> dict[str, int]:
        out = {}
        with self._db() as db:
            db.execute("BEGIN")
            for sid in ids:
                out[sid] = self._counts(db, start, end, sid).get(sid, 0)
        return out

    def signature_row(self, signature_id: str, start: str | None, end: str) -> SignatureRow | None:
        with self._db() as db:
            db.execute("BEGIN")
            text = self._signature_text(db, signature_id)
            if text is None:
                return None
            n = self._counts(db, start, end, signature_id).get(signature_id, 0)
            first, last = self._seen(db, signature_id, start, end)
            senders = self._senders(db, signature_id, start) if n else 0
        return SignatureRow(signature_id, text, n, senders, first, last)

    def first_received(self) -> str | None:
        with self._db() as db:
            return db.execute("SELECT min(received) FROM reports").fetchone()[0]

    def bucket_counts(
        self, prefix: int, start: str | None, end: str, signature_id: str | None = None
    ) -> list[tuple[str, int]]:
        one, args = (
            ("signature_id = ? AND ", (signature_id,)) if signature_id is not None else ("", ())
        )
        with self._db() as db:
            if prefix > HOUR:
                return db.execute(
                    f"SELECT substr(received, 1, ?), count(*) FROM reports WHERE {one}"
                    " received >= ? AND received < ? GROUP BY 1",
                    (prefix, *args, _since(start), end),
                ).fetchall()
            db.execute("BEGIN")
            out: dict[str, int] = {}
            prefix = int(prefix)
            for key, n in self._read(
                db,
                start,
                end,
                f"substr({{key}}, 1, {prefix}), sum(reports)",
                f"substr(received, 1, {prefix}), count(*)",
                one,
                args,
                "GROUP BY 1",
                by_day=prefix <= DAY,
            ):
                out[key] = out.get(key, 0) + n
        return [(k, n) for k, n in out.items() if n]

    def family_sums(
        self, start: str | None, end: str, bits: Sequence[int], signature_id: str | None = None
    ) -> tuple[int, list[int]]:
        one, args = (
            ("signature_id = ? AND ", (signature_id,)) if signature_id is not None else ("", ())
        )
        columns = [family_column(int(b)) for b in bits]
        sums = "".join(f", total(families & {int(b)} != 0)" for b in bits)
        with self._db() as db:
            if None in columns:
                row = db.execute(
                    f"SELECT count(families){sums} FROM reports WHERE {one}"
                    " received >= ? AND received < ?",
                    (*args, _since(start), end),
                ).fetchone()
                return row[0], [int(n) for n in row[1:]]
            db.execute("BEGIN")
            known, have = 0, [0] * len(columns)
            for row in self._read(
                db,
                start,
                end,
                f"total(known){''.join(f', total({c})' for c in columns)}",
                f"count(families){sums}",
                one,
                args,
            ):
                known += int(row[0])
                have = [a + int(b) for a, b in zip(have, row[1:])]
        return known, have

    @staticmethod
    def _where(f: ReportFilter, read: str = "sorted") -> tuple[list[str], list]:
        clauses, args = [], []
        if f.signature_id is not None:
            clauses.append("r.signature_id = ?")
            args.append(f.signature_id)
        if f.start is not None:
            clauses.append("r.received >= ?")
            args.append(f.start)
        if f.end is not None:
            clauses.append("r.received < ?")
            args.append(f.end)
        if f.sender is not None:
            clauses.append("r.sender = ? COLLATE NOCASE")
            args.append(f.sender)
        if f.text is not None and (query := match_query(f.text)) is not None:
            # Few matches ("sorted"): each is looked up and they are sorted. More: the list is
            # read newest first along the time index and stops at the page's end, each row
            # tested against the set of matches ("set"; the + keeps SQLite from looking each
            # one up) or, when the word is in a large share of the newest reports, looked up
            # in the index by its rowid ("row"). A page reads at most SEARCH_SORTED rows, or
            # the matches and about limit * reports / matches rows, or about limit /
            # SEARCH_DENSE rows each looked up.
            clauses.append(
                "EXISTS (SELECT 1 FROM report_text WHERE report_text.rowid = r.rowid"
                " AND report_text MATCH ?)"
                if read == "row"
                else ("+" if read == "set" else "")
                + "r.rowid IN (SELECT rowid FROM report_text WHERE report_text MATCH ?)"
            )
            args.append(query)
        if f.runtime is not None:
            clauses.append(f"r.families & {int(f.runtime)} != 0")
        if f.missing is not None:
            clauses.append(f"r.families & {int(f.missing)} = 0")
        return clauses, args

    def _rows(
        self,
        db,
        f: ReportFilter,
        extra: str,
        extra_args: Sequence,
        tail: str,
        tail_args: Sequence,
        sender_head: int,
        comment_head: int,
    ) -> list[tuple]:
        read = "sorted"
        if f.text is not None and (query := match_query(f.text)) is not None:
            if (
                db.execute(
                    "SELECT count(*) FROM (SELECT rowid FROM report_text WHERE report_text MATCH ?"
                    " LIMIT ?)",
                    (query, SEARCH_SORTED + 1),
                ).fetchone()[0]
                > SEARCH_SORTED
            ):
                # The index seeks to a rowid, so the sample costs its own matches only; the
                # newest rowids are the newest reports as the intake stores them.
                top = db.execute("SELECT max(rowid) FROM reports").fetchone()[0] or 0
                recent = db.execute(
                    "SELECT count(*) FROM report_text WHERE report_text MATCH ? AND rowid > ?",
                    (query, top - SEARCH_SAMPLE),
                ).fetchone()[0]
                read = "row" if recent >= SEARCH_DENSE * min(top, SEARCH_SAMPLE) else "set"
        clauses, args = self._where(f, read)
        if extra:
            clauses.append(extra)
            args.extend(extra_args)
        where = ("WHERE " + " AND ".join(clauses)) if clauses else ""
        found = db.execute(
            "SELECT r.rowid, r.id, r.received, typeof(r.sender) = 'text', r.signature, r.signature_id,"
            " (SELECT p.rowid FROM parts p WHERE p.report_id = r.id AND p.name = 'comment'"
            "  ORDER BY p.position LIMIT 1)"
            f" FROM reports r {where} ORDER BY r.received DESC, r.rowid DESC {tail}",
            (*args, *tail_args),
        ).fetchall()
        out = []
        for rowid, report_id, received, has_sender, signature, sid, comment_row in found:
            sender = None
            if has_sender:
                size, head = self._head(db, "reports", "sender", rowid, sender_head)
                sender = head.decode("utf-8", "replace")
            comment = (
                self._head(db, "parts", "data", comment_row, comment_head)[1]
                if comment_row
                else b""
            )
            out.append((rowid, Triaged(report_id, received, sender, signature, sid, comment)))
        return out

    def filtered_page(
        self,
        where: ReportFilter,
        offset: int = 0,
        limit: int = 50,
        sender_head: int = 1024,
        comment_head: int = 512,
        before: tuple[str, str] | None = None,
    ) -> list[Triaged]:
        with self._db() as db:
            extra, extra_args = "", ()
            if before is not None:
                found = db.execute(
                    "SELECT rowid FROM reports WHERE received = ? AND id = ?", before
                ).fetchone()
                # A row gone or never there: everything older than its time still follows it.
                extra, extra_args = (
                    ("r.received < ?", (before[0],))
                    if found is None
                    else (
                        "r.received <= ? AND (r.received < ? OR r.rowid < ?)",
                        (before[0], before[0], found[0]),
                    )
                )
                offset = 0
            return [
                t
                for _, t in self._rows(
                    db,
                    where,
                    extra,
                    extra_args,
                    "LIMIT ? OFFSET ?",
                    (limit, offset),
                    sender_head,
                    comment_head,
                )
            ]

    def filtered_rows(
        self,
        where: ReportFilter,
        batch: int = 500,
        sender_head: int = 4096,
        comment_head: int = 64 * 1024,
    ) -> Iterator[Triaged]:
        # Each batch starts after the last row sent, on a connection of the generator's own
        # (it may be read on another thread), so a slow reader holds no transaction open.
        after = None
        db = self._connect()
        try:
            while True:
                extra, extra_args = (
                    ("", ())
                    if after is None
                    else (
                        "r.received <= ? AND (r.received < ? OR r.rowid < ?)",
                        (after[0], after[0], after[1]),
                    )
                )
                rows = self._rows(
                    db, where, extra, extra_args, "LIMIT ?", (batch,), sender_head, comment_head
                )
                for _, t in rows:
                    yield t
                if len(rows) < batch:
                    return
                after = (rows[-1][1].received, rows[-1][0])
        finally:
            db.close()
