"""The PostgreSQL engine's triage: each report's signature and runtime families in columns of
its row, two indexes that every count is read from (with the families and the sender's key
included, so counting reads only the index), and a text-search index of each report's
bounded text (see triage/facts.py) in a table of its own.

Text search uses the 'simple' configuration: logs mix languages and words of code, which a
language's stemming would only mangle; it lowers letter case in any script.
"""
from __future__ import annotations

from typing import Iterator, Sequence

from .base import ReportFilter, SignatureRow, Triage, Triaged, sender_key

SCHEMA_V2 = (
    "ALTER TABLE reports ADD COLUMN signature text, ADD COLUMN signature_id text COLLATE \"C\","
    " ADD COLUMN families bigint",
    "CREATE INDEX reports_triage ON reports (received, signature_id) INCLUDE (families, sender_key)",
    "CREATE INDEX reports_by_signature ON reports (signature_id, received) INCLUDE (families, sender_key)",
    """CREATE TABLE report_text (
        report_id text COLLATE "C" PRIMARY KEY REFERENCES reports (id),
        body      tsvector NOT NULL
    )""",
    "CREATE INDEX report_text_search ON report_text USING gin (body)",
)


def insert_triage(cur, report_id: str, triage: Triage) -> None:
    cur.execute("UPDATE reports SET signature = %s, signature_id = %s, families = %s WHERE id = %s",
                (triage.signature, triage.signature_id, triage.families, report_id))
    cur.execute("INSERT INTO report_text (report_id, body) VALUES (%s, to_tsvector('simple', %s))"
                " ON CONFLICT (report_id) DO NOTHING", (report_id, triage.text))


def _since(start: str | None) -> str:
    return start or ""


class PostgresTriage:
    """Mixed into PostgresStore: the triage part of the Store interface."""

    def part_reader(self, report_id: str, name: str):
        with self._pool().connection() as db:
            row = db.execute("SELECT position, size FROM parts WHERE report_id = %s AND name = %s"
                             " ORDER BY position LIMIT 1", (report_id, name.encode())).fetchone()
        if row is None:
            return None
        position, size = row

        def read_at(offset: int, length: int) -> bytes:
            with self._pool().connection() as db:
                pieces = db.execute(
                    "SELECT substring(data FROM (greatest(%(o)s - start, 0) + 1)::integer FOR %(n)s::integer)"
                    " FROM part_pieces WHERE report_id = %(id)s AND position = %(p)s"
                    " AND start < %(o)s + %(n)s AND start + octet_length(data) > %(o)s ORDER BY start",
                    {"o": offset, "n": length, "id": report_id, "p": position}, binary=True).fetchall()
            return b"".join(bytes(p[0]) for p in pieces)[:length]
        return int(size), read_at

    def save_triage(self, rows: Sequence[tuple[str, Triage]]) -> None:
        with self._pool().connection() as db, db.transaction(), db.cursor() as cur:
            for report_id, triage in rows:
                insert_triage(cur, report_id, triage)

    def signature_rows(self, start: str | None, end: str, limit: int = 100) -> tuple[int, list[SignatureRow]]:
        with self._pool().connection() as db:
            total = db.execute("SELECT count(*) FROM reports WHERE received >= %s AND received < %s",
                               (_since(start), end)).fetchone()[0]
            rows = db.execute(
                "SELECT signature_id, count(*) AS n, count(DISTINCT sender_key), min(received), max(received) AS last"
                " FROM reports WHERE received >= %s AND received < %s AND signature_id IS NOT NULL"
                " GROUP BY signature_id ORDER BY n DESC, last DESC, signature_id LIMIT %s",
                (_since(start), end, limit)).fetchall()
            texts = dict(db.execute(
                "SELECT s.id, (SELECT signature FROM reports WHERE signature_id = s.id LIMIT 1)"
                " FROM unnest(%s::text[]) AS s(id)", ([r[0] for r in rows],)).fetchall()) if rows else {}
        return total, [SignatureRow(sid, texts.get(sid) or "", n, senders, first, last)
                       for sid, n, senders, first, last in rows]

    def signature_counts(self, ids: Sequence[str], start: str, end: str) -> dict[str, int]:
        if not ids:
            return {}
        with self._pool().connection() as db:
            found = dict(db.execute(
                "SELECT signature_id, count(*) FROM reports WHERE signature_id = ANY(%s)"
                " AND received >= %s AND received < %s GROUP BY signature_id", (list(ids), start, end)).fetchall())
        return {sid: found.get(sid, 0) for sid in ids}

    def signature_row(self, signature_id: str, start: str | None, end: str) -> SignatureRow | None:
        with self._pool().connection() as db:
            text = db.execute("SELECT signature FROM reports WHERE signature_id = %s LIMIT 1",
                              (signature_id,)).fetchone()
            if text is None:
                return None
            n, senders, first, last = db.execute(
                "SELECT count(*), count(DISTINCT sender_key), min(received), max(received) FROM reports"
                " WHERE signature_id = %s AND received >= %s AND received < %s",
                (signature_id, _since(start), end)).fetchone()
        return SignatureRow(signature_id, text[0], n, senders, first, last)

    def first_received(self) -> str | None:
        with self._pool().connection() as db:
            return db.execute("SELECT min(received) FROM reports").fetchone()[0]

    def bucket_counts(self, prefix: int, start: str | None, end: str,
                      signature_id: str | None = None) -> list[tuple[str, int]]:
        where, args = ("signature_id = %s AND ", (signature_id,)) if signature_id is not None else ("", ())
        with self._pool().connection() as db:
            return [(k, int(n)) for k, n in db.execute(
                f"SELECT substr(received, 1, %s), count(*) FROM reports WHERE {where}"
                " received >= %s AND received < %s GROUP BY 1", (prefix, *args, _since(start), end)).fetchall()]

    def family_sums(self, start: str | None, end: str, bits: Sequence[int],
                    signature_id: str | None = None) -> tuple[int, list[int]]:
        where, args = ("signature_id = %s AND ", (signature_id,)) if signature_id is not None else ("", ())
        sums = "".join(f", count(*) FILTER (WHERE families & {int(b)} != 0)" for b in bits)
        with self._pool().connection() as db:
            row = db.execute(f"SELECT count(families){sums} FROM reports WHERE {where}"
                             " received >= %s AND received < %s", (*args, _since(start), end)).fetchone()
        return int(row[0]), [int(n) for n in row[1:]]

    @staticmethod
    def _where(f: ReportFilter) -> tuple[list[str], list]:
        clauses, args = [], []
        if f.signature_id is not None:
            clauses.append("r.signature_id = %s")
            args.append(f.signature_id)
        if f.start is not None:
            clauses.append("r.received >= %s")
            args.append(f.start)
        if f.end is not None:
            clauses.append("r.received < %s")
            args.append(f.end)
        if f.sender is not None:
            clauses.append("r.sender_key = %s")
            args.append(sender_key(f.sender))
        if f.text is not None and f.text.split():
            clauses.append("r.id IN (SELECT t.report_id FROM report_text t"
                           " WHERE t.body @@ plainto_tsquery('simple', %s))")
            args.append(f.text.replace("\x00", " "))
        if f.runtime is not None:
            clauses.append(f"r.families & {int(f.runtime)} != 0")
        if f.missing is not None:
            clauses.append(f"r.families & {int(f.missing)} = 0")
        return clauses, args

    def _rows(self, f: ReportFilter, extra: str, extra_args: Sequence, tail: str, tail_args: Sequence,
              sender_head: int, comment_head: int) -> list[tuple]:
        clauses, args = self._where(f)
        if extra:
            clauses.append(extra)
            args.extend(extra_args)
        where = ("WHERE " + " AND ".join(clauses)) if clauses else ""
        comment = self._HEAD.format(n="%s", part="c")
        with self._pool().connection() as db:
            found = db.execute(
                "SELECT r.seq, r.id, r.received, substring(r.sender FROM 1 FOR %s), r.signature, r.signature_id,"
                f" (SELECT {comment} FROM parts c WHERE c.report_id = r.id AND c.name = 'comment'::bytea"
                "   ORDER BY c.position LIMIT 1)"
                f" FROM reports r {where} ORDER BY r.received DESC, r.seq DESC {tail}",
                (sender_head, comment_head, comment_head, *args, *tail_args), binary=True).fetchall()
        return [(seq, Triaged(report_id, received,
                              None if sender is None else bytes(sender).decode("utf-8", "replace"),
                              signature, sid, b"" if c is None else bytes(c)))
                for seq, report_id, received, sender, signature, sid, c in found]

    def filtered_page(self, where: ReportFilter, offset: int = 0, limit: int = 50,
                      sender_head: int = 1024, comment_head: int = 512) -> list[Triaged]:
        return [t for _, t in self._rows(where, "", (), "LIMIT %s OFFSET %s", (limit, offset),
                                         sender_head, comment_head)]

    def filtered_rows(self, where: ReportFilter, batch: int = 500, sender_head: int = 4096,
                      comment_head: int = 64 * 1024) -> Iterator[Triaged]:
        # A connection is held for one batch's query only: a slow reader holds none meanwhile.
        after = None
        while True:
            extra, extra_args = ("", ()) if after is None else ("(r.received, r.seq) < (%s, %s)", after)
            rows = self._rows(where, extra, extra_args, "LIMIT %s", (batch,), sender_head, comment_head)
            for _, t in rows:
                yield t
            if len(rows) < batch:
                return
            after = (rows[-1][1].received, rows[-1][0])
