"""The SQLite engine's triage: each report's signature, runtime families and sender number
in columns of its row, two covering indexes that every count is read from, and an FTS5
index of each report's bounded text (see triage/facts.py).

The index holds no copy of the text (contentless): a report's text never changes, so an
entry is never deleted, only added once, at intake or by the first recomputation.
"""
from __future__ import annotations

import sqlite3
from typing import Iterator, Sequence

from .base import ReportFilter, SignatureRow, Triage, Triaged, sender_key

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


def sender_no(sender: str | None) -> int | None:
    key = sender_key(sender)
    return None if key is None else int.from_bytes(key[:8], "big", signed=True)


def insert_triage(db: sqlite3.Connection, report_id: str, sender: str | None, triage: Triage) -> None:
    rowid = db.execute(
        "UPDATE reports SET signature = ?, signature_id = ?, families = ?, sender_no = ? WHERE id = ?"
        " RETURNING rowid", (triage.signature, triage.signature_id, triage.families, sender_no(sender),
                             report_id)).fetchone()[0]
    db.execute("INSERT INTO report_text (rowid, body) VALUES (?, ?)", (rowid, triage.text))


def match_query(words: str) -> str | None:
    """Words as an FTS5 query that finds reports holding all of them; each is quoted, so
    nothing a person types is read as the query language."""
    terms = [w for w in words.split() if w.strip('"')]
    return " ".join('"' + w.replace('"', '""') + '"' for w in terms) or None


def _since(start: str | None) -> str:
    return start or ""  # every stored time sorts after the empty text


class SqliteTriage:
    """Mixed into SqliteStore: the triage part of the Store interface."""

    def part_reader(self, report_id: str, name: str):
        with self._db() as db:
            row = db.execute("SELECT rowid, LENGTH(data) FROM parts WHERE report_id = ? AND name = ?"
                             " ORDER BY position LIMIT 1", (report_id, name)).fetchone()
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
                    found = db.execute("SELECT rowid, sender, signature_id IS NULL FROM reports WHERE id = ?",
                                       (report_id,)).fetchone()
                    if found is None:
                        continue
                    rowid, sender, fresh = found
                    db.execute("UPDATE reports SET signature = ?, signature_id = ?, families = ?, sender_no = ?"
                               " WHERE rowid = ?", (triage.signature, triage.signature_id, triage.families,
                                                    sender_no(sender), rowid))
                    if fresh:
                        db.execute("INSERT INTO report_text (rowid, body) VALUES (?, ?)", (rowid, triage.text))
                db.execute("COMMIT")
            except BaseException:
                db.rollback()
                raise

    def signature_rows(self, start: str | None, end: str, limit: int = 100) -> tuple[int, list[SignatureRow]]:
        with self._db() as db:
            total = db.execute("SELECT count(*) FROM reports WHERE received >= ? AND received < ?",
                               (_since(start), end)).fetchone()[0]
            rows = db.execute(
                "SELECT signature_id, count(*) AS n, count(DISTINCT sender_no), min(received), max(received) AS last"
                " FROM reports WHERE received >= ? AND received < ? AND signature_id IS NOT NULL"
                " GROUP BY signature_id ORDER BY n DESC, last DESC, signature_id LIMIT ?",
                (_since(start), end, limit)).fetchall()
            out = [SignatureRow(sid, self._signature_text(db, sid), n, senders, first, last)
                   for sid, n, senders, first, last in rows]
        return total, out

    @staticmethod
    def _signature_text(db, signature_id: str) -> str | None:
        row = db.execute("SELECT signature FROM reports WHERE signature_id = ? LIMIT 1", (signature_id,)).fetchone()
        return None if row is None else row[0]

    def signature_counts(self, ids: Sequence[str], start: str, end: str) -> dict[str, int]:
        out = {}
        with self._db() as db:
            for sid in ids:
                out[sid] = db.execute("SELECT count(*) FROM reports WHERE signature_id = ? AND received >= ?"
                                      " AND received < ?", (sid, start, end)).fetchone()[0]
        return out

    def signature_row(self, signature_id: str, start: str | None, end: str) -> SignatureRow | None:
        with self._db() as db:
            text = self._signature_text(db, signature_id)
            if text is None:
                return None
            n, senders, first, last = db.execute(
                "SELECT count(*), count(DISTINCT sender_no), min(received), max(received) FROM reports"
                " WHERE signature_id = ? AND received >= ? AND received < ?",
                (signature_id, _since(start), end)).fetchone()
        return SignatureRow(signature_id, text, n, senders, first, last)

    def first_received(self) -> str | None:
        with self._db() as db:
            return db.execute("SELECT min(received) FROM reports").fetchone()[0]

    def bucket_counts(self, prefix: int, start: str | None, end: str,
                      signature_id: str | None = None) -> list[tuple[str, int]]:
        where, args = ("signature_id = ? AND ", (signature_id,)) if signature_id is not None else ("", ())
        with self._db() as db:
            return db.execute(f"SELECT substr(received, 1, ?), count(*) FROM reports WHERE {where}"
                              " received >= ? AND received < ? GROUP BY 1",
                              (prefix, *args, _since(start), end)).fetchall()

    def family_sums(self, start: str | None, end: str, bits: Sequence[int],
                    signature_id: str | None = None) -> tuple[int, list[int]]:
        where, args = ("signature_id = ? AND ", (signature_id,)) if signature_id is not None else ("", ())
        sums = "".join(f", total(families & {int(b)} != 0)" for b in bits)
        with self._db() as db:
            row = db.execute(f"SELECT count(families){sums} FROM reports WHERE {where}"
                             " received >= ? AND received < ?", (*args, _since(start), end)).fetchone()
        return row[0], [int(n) for n in row[1:]]

    @staticmethod
    def _where(f: ReportFilter) -> tuple[list[str], list]:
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
            clauses.append("r.rowid IN (SELECT rowid FROM report_text WHERE report_text MATCH ?)")
            args.append(query)
        if f.runtime is not None:
            clauses.append(f"r.families & {int(f.runtime)} != 0")
        if f.missing is not None:
            clauses.append(f"r.families & {int(f.missing)} = 0")
        return clauses, args

    def _rows(self, db, f: ReportFilter, extra: str, extra_args: Sequence, tail: str, tail_args: Sequence,
              sender_head: int, comment_head: int) -> list[tuple]:
        clauses, args = self._where(f)
        if extra:
            clauses.append(extra)
            args.extend(extra_args)
        where = ("WHERE " + " AND ".join(clauses)) if clauses else ""
        found = db.execute(
            "SELECT r.rowid, r.id, r.received, typeof(r.sender) = 'text', r.signature, r.signature_id,"
            " (SELECT p.rowid FROM parts p WHERE p.report_id = r.id AND p.name = 'comment'"
            "  ORDER BY p.position LIMIT 1)"
            f" FROM reports r {where} ORDER BY r.received DESC, r.rowid DESC {tail}", (*args, *tail_args)).fetchall()
        out = []
        for rowid, report_id, received, has_sender, signature, sid, comment_row in found:
            sender = None
            if has_sender:
                size, head = self._head(db, "reports", "sender", rowid, sender_head)
                sender = head.decode("utf-8", "replace")
            comment = self._head(db, "parts", "data", comment_row, comment_head)[1] if comment_row else b""
            out.append((rowid, Triaged(report_id, received, sender, signature, sid, comment)))
        return out

    def filtered_page(self, where: ReportFilter, offset: int = 0, limit: int = 50,
                      sender_head: int = 1024, comment_head: int = 512) -> list[Triaged]:
        with self._db() as db:
            return [t for _, t in self._rows(db, where, "", (), "LIMIT ? OFFSET ?", (limit, offset),
                                             sender_head, comment_head)]

    def filtered_rows(self, where: ReportFilter, batch: int = 500, sender_head: int = 4096,
                      comment_head: int = 64 * 1024) -> Iterator[Triaged]:
        # Each batch starts after the last row sent, on a connection of the generator's own
        # (it may be read on another thread), so a slow reader holds no transaction open.
        after = None
        db = self._connect()
        try:
            while True:
                extra, extra_args = ("", ()) if after is None else \
                    ("(r.received < ? OR (r.received = ? AND r.rowid < ?))", (after[0], after[0], after[1]))
                rows = self._rows(db, where, extra, extra_args, "LIMIT ?", (batch,), sender_head, comment_head)
                for _, t in rows:
                    yield t
                if len(rows) < batch:
                    return
                after = (rows[-1][1].received, rows[-1][0])
        finally:
            db.close()
