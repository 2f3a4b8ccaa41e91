"""The PostgreSQL engine's triage: each report's signature and runtime families in columns of
its row, counts per signature and hour and per signature and day, each sender's last
report per signature and the senders per day of it kept by triggers (see rollup.py), two indexes for the partial hours and the lists (with the
families and the sender's key included, so counting reads only the index), and a
text-search index of each report's bounded text (see triage/facts.py) in a table of its own.

Text search uses the 'simple' configuration: logs mix languages and words of code, which a
language's stemming would only mangle; it lowers letter case in any script.
"""
from __future__ import annotations

from typing import Iterator, Sequence

from .base import ReportFilter, SignatureRow, Triage, Triaged, sender_key
from .rollup import DAY, FAMILY_COLUMNS, HOUR, family_column, ranges, sender_days

SCHEMA_V2 = (
    'ALTER TABLE reports ADD COLUMN signature text, ADD COLUMN signature_id text COLLATE "C",'
    " ADD COLUMN families bigint",
    "CREATE INDEX reports_triage ON reports (received, signature_id) INCLUDE (families, sender_key)",
    "CREATE INDEX reports_by_signature ON reports (signature_id, received) INCLUDE (families, sender_key)",
    """CREATE TABLE report_text (
        report_id text COLLATE "C" PRIMARY KEY REFERENCES reports (id),
        body      tsvector NOT NULL
    )""",
    "CREATE INDEX report_text_search ON report_text USING gin (body)",
)


def _bits(row: str) -> str:
    return ", ".join(
        f"coalesce(({row}.families >> {i}) & 1, 0)" for i in range(len(FAMILY_COLUMNS))
    )


_ADD_HOUR = f"""INSERT INTO signature_hours VALUES (substr(NEW.received, 1, {HOUR}), coalesce(NEW.signature_id, ''),
            1, (NEW.families IS NOT NULL)::int, {_bits("NEW")})
        ON CONFLICT (hour, signature_id) DO UPDATE SET reports = signature_hours.reports + 1,
            known = signature_hours.known + excluded.known,
            {", ".join(f"{c} = signature_hours.{c} + excluded.{c}" for c in FAMILY_COLUMNS)};"""

# Reports without a signature yet count under '' so that a window's total is a sum too.
SCHEMA_V3 = (
    f"""CREATE TABLE signature_hours (
        hour text COLLATE "C" NOT NULL, signature_id text COLLATE "C" NOT NULL,
        reports bigint NOT NULL, known bigint NOT NULL,
        {", ".join(c + " bigint NOT NULL" for c in FAMILY_COLUMNS)},
        PRIMARY KEY (hour, signature_id))""",
    "CREATE INDEX signature_hours_by_signature ON signature_hours (signature_id, hour)",
    # Every window ends now, so a sender was seen in it exactly when its last report is after
    # the window's start: one row per signature and sender, whatever the window.
    """CREATE TABLE signature_senders (
        signature_id text COLLATE "C" NOT NULL, sender_key bytea NOT NULL, last_seen text COLLATE "C" NOT NULL,
        PRIMARY KEY (signature_id, sender_key))""",
    "CREATE INDEX signature_senders_by_time ON signature_senders (signature_id, last_seen)",
    f"""CREATE FUNCTION reports_counts() RETURNS trigger LANGUAGE plpgsql AS $$
    DECLARE
        hours_moved boolean := TG_OP <> 'UPDATE';
        sender_moved boolean := TG_OP <> 'UPDATE';
        seen text;
    BEGIN
        IF TG_OP = 'UPDATE' THEN
            hours_moved := (OLD.received, OLD.signature_id, OLD.families)
                IS DISTINCT FROM (NEW.received, NEW.signature_id, NEW.families);
            sender_moved := (OLD.received, OLD.signature_id, OLD.sender_key)
                IS DISTINCT FROM (NEW.received, NEW.signature_id, NEW.sender_key);
        END IF;
        IF TG_OP <> 'INSERT' AND hours_moved THEN
            UPDATE signature_hours SET reports = reports - 1, known = known - (OLD.families IS NOT NULL)::int,
                {", ".join(f"{c} = {c} - coalesce((OLD.families >> {i}) & 1, 0)" for i, c in enumerate(FAMILY_COLUMNS))}
            WHERE hour = substr(OLD.received, 1, {HOUR}) AND signature_id = coalesce(OLD.signature_id, '');
            DELETE FROM signature_hours WHERE hour = substr(OLD.received, 1, {HOUR})
                AND signature_id = coalesce(OLD.signature_id, '') AND reports = 0;
        END IF;
        IF TG_OP <> 'INSERT' AND sender_moved AND OLD.signature_id IS NOT NULL AND OLD.sender_key IS NOT NULL THEN
            -- The row is locked before the sender's reports are read, so a concurrent report
            -- of the same sender, committed meanwhile, is seen by the read that follows.
            PERFORM 1 FROM signature_senders WHERE signature_id = OLD.signature_id
                AND sender_key = OLD.sender_key FOR UPDATE;
            SELECT max(r.received) INTO seen FROM reports r WHERE r.sender_key = OLD.sender_key
                AND r.signature_id = OLD.signature_id;
            IF seen IS NULL THEN
                DELETE FROM signature_senders WHERE signature_id = OLD.signature_id AND sender_key = OLD.sender_key;
            ELSE
                UPDATE signature_senders SET last_seen = seen WHERE signature_id = OLD.signature_id
                    AND sender_key = OLD.sender_key;
            END IF;
        END IF;
        IF TG_OP <> 'DELETE' AND hours_moved THEN
            {_ADD_HOUR}
        END IF;
        IF TG_OP <> 'DELETE' AND sender_moved AND NEW.signature_id IS NOT NULL AND NEW.sender_key IS NOT NULL THEN
            INSERT INTO signature_senders VALUES (NEW.signature_id, NEW.sender_key, NEW.received)
            ON CONFLICT (signature_id, sender_key) DO UPDATE
                SET last_seen = greatest(signature_senders.last_seen, excluded.last_seen);
        END IF;
        RETURN NULL;
    END $$""",
    # Deferred to the commit, so that a report's transaction holds the rows of its hour and
    # signature, which every report of that hour and signature updates, only while committing
    # and not while its parts are written.
    """CREATE CONSTRAINT TRIGGER reports_counts AFTER INSERT OR DELETE OR UPDATE OF received, signature_id,
        families, sender_key ON reports DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION reports_counts()""",
)

# A 30-day or all-time window reads a row per signature and day instead of 24. Kept like
# the hours, by a trigger of its own deferred to the commit.
SCHEMA_V4 = (
    f"""CREATE TABLE signature_days (
        day text COLLATE "C" NOT NULL, signature_id text COLLATE "C" NOT NULL,
        reports bigint NOT NULL, known bigint NOT NULL,
        {", ".join(c + " bigint NOT NULL" for c in FAMILY_COLUMNS)},
        PRIMARY KEY (day, signature_id))""",
    "CREATE INDEX signature_days_by_signature ON signature_days (signature_id, day)",
    f"""CREATE FUNCTION reports_day_counts() RETURNS trigger LANGUAGE plpgsql AS $$
    BEGIN
        IF TG_OP = 'UPDATE' AND (OLD.received, OLD.signature_id, OLD.families)
                IS NOT DISTINCT FROM (NEW.received, NEW.signature_id, NEW.families) THEN
            RETURN NULL;
        END IF;
        IF TG_OP <> 'INSERT' THEN
            UPDATE signature_days SET reports = reports - 1, known = known - (OLD.families IS NOT NULL)::int,
                {", ".join(f"{c} = {c} - coalesce((OLD.families >> {i}) & 1, 0)" for i, c in enumerate(FAMILY_COLUMNS))}
            WHERE day = substr(OLD.received, 1, {DAY}) AND signature_id = coalesce(OLD.signature_id, '');
            DELETE FROM signature_days WHERE day = substr(OLD.received, 1, {DAY})
                AND signature_id = coalesce(OLD.signature_id, '') AND reports = 0;
        END IF;
        IF TG_OP <> 'DELETE' THEN
            INSERT INTO signature_days VALUES (substr(NEW.received, 1, {DAY}), coalesce(NEW.signature_id, ''),
                1, (NEW.families IS NOT NULL)::int, {_bits("NEW")})
            ON CONFLICT (day, signature_id) DO UPDATE SET reports = signature_days.reports + 1,
                known = signature_days.known + excluded.known,
                {", ".join(f"{c} = signature_days.{c} + excluded.{c}" for c in FAMILY_COLUMNS)};
        END IF;
        RETURN NULL;
    END $$""",
    """CREATE CONSTRAINT TRIGGER reports_day_counts AFTER INSERT OR DELETE OR UPDATE OF received, signature_id,
        families ON reports DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION reports_day_counts()""",
    # How many senders have their last report of a signature on each day: kept by a trigger
    # on signature_senders, which every path that moves a sender's last report goes through
    # (at the commit, from the deferred trigger above).
    """CREATE TABLE signature_sender_days (
        signature_id text COLLATE "C" NOT NULL, day text COLLATE "C" NOT NULL, senders bigint NOT NULL,
        PRIMARY KEY (signature_id, day))""",
    f"""CREATE FUNCTION signature_sender_days() RETURNS trigger LANGUAGE plpgsql AS $$
    BEGIN
        IF TG_OP = 'UPDATE' AND (OLD.signature_id, substr(OLD.last_seen, 1, {DAY}))
                IS NOT DISTINCT FROM (NEW.signature_id, substr(NEW.last_seen, 1, {DAY})) THEN
            RETURN NULL;
        END IF;
        IF TG_OP <> 'INSERT' THEN
            UPDATE signature_sender_days SET senders = senders - 1
            WHERE signature_id = OLD.signature_id AND day = substr(OLD.last_seen, 1, {DAY});
            DELETE FROM signature_sender_days WHERE signature_id = OLD.signature_id
                AND day = substr(OLD.last_seen, 1, {DAY}) AND senders = 0;
        END IF;
        IF TG_OP <> 'DELETE' THEN
            INSERT INTO signature_sender_days VALUES (NEW.signature_id, substr(NEW.last_seen, 1, {DAY}), 1)
            ON CONFLICT (signature_id, day) DO UPDATE SET senders = signature_sender_days.senders + 1;
        END IF;
        RETURN NULL;
    END $$""",
    """CREATE TRIGGER signature_sender_days AFTER INSERT OR DELETE OR UPDATE ON signature_senders
        FOR EACH ROW EXECUTE FUNCTION signature_sender_days()""",
)
# The days of the reports stored before, from their hours (which version 3 counted).
FILL_DAYS = f"""INSERT INTO signature_days SELECT substr(hour, 1, {DAY}), signature_id, sum(reports), sum(known),
    {", ".join(f"sum({c})" for c in FAMILY_COLUMNS)} FROM signature_hours GROUP BY 1, 2"""
FILL_SENDER_DAYS = f"""INSERT INTO signature_sender_days SELECT signature_id, substr(last_seen, 1, {DAY}), count(*)
    FROM signature_senders GROUP BY 1, 2"""
# A signature's senders of a window (rollup.sender_days): %(s)s its ID, %(a)s and %(d)s the bounds.
SENDERS = """(SELECT coalesce(sum(senders), 0) FROM signature_sender_days WHERE signature_id = %(s)s
    AND day >= %(d)s) + (SELECT count(*) FROM signature_senders WHERE signature_id = %(s)s
    AND last_seen >= %(a)s AND last_seen < %(d)s)"""

FILL_HOURS = f"""INSERT INTO signature_hours SELECT substr(received, 1, {HOUR}), coalesce(signature_id, ''),
    count(*), count(families), {", ".join(f"count(*) FILTER (WHERE (families >> {i}) & 1 = 1)" for i in range(len(FAMILY_COLUMNS)))}
    FROM reports WHERE received >= %s AND received < %s GROUP BY 1, 2"""
FILL_SENDERS = """INSERT INTO signature_senders SELECT signature_id, sender_key, max(received) FROM reports
    WHERE signature_id IS NOT NULL AND sender_key IS NOT NULL GROUP BY 1, 2"""


def insert_triage(cur, report_id: str, triage: Triage) -> None:
    cur.execute(
        "UPDATE reports SET signature = %s, signature_id = %s, families = %s WHERE id = %s",
        (triage.signature, triage.signature_id, triage.families, report_id),
    )
    insert_text(cur, report_id, triage)


def insert_text(cur, report_id: str, triage: Triage) -> None:
    cur.execute(
        "INSERT INTO report_text (report_id, body) VALUES (%s, to_tsvector('simple', %s))"
        " ON CONFLICT (report_id) DO NOTHING",
        (report_id, triage.text),
    )


SEARCH_SORTED = 2000  # matches of a text search that are sorted; with more, read in time order
# Up to this many matches a search read in time order tests each row against a hashed set of
# them, which the index gives without reading their entries; with more (a word in most
# reports) each row's own entry is tested, few rows being read before the page is full.
SEARCH_SET = 50000


def _since(start: str | None) -> str:
    return start or ""


def _desc(text: str | None) -> tuple:
    """A sort key that orders receive times newest first."""
    return tuple(-ord(c) for c in text or "")


class PostgresTriage:
    """Mixed into PostgresStore: the triage part of the Store interface."""

    def part_reader(self, report_id: str, name: str):
        with self._pool().connection() as db:
            row = db.execute(
                "SELECT position, size FROM parts WHERE report_id = %s AND name = %s"
                " ORDER BY position LIMIT 1",
                (report_id, name.encode()),
            ).fetchone()
        if row is None:
            return None
        position, size = row

        def read_at(offset: int, length: int) -> bytes:
            with self._pool().connection() as db:
                pieces = db.execute(
                    "SELECT substring(data FROM (greatest(%(o)s - start, 0) + 1)::integer FOR %(n)s::integer)"
                    " FROM part_pieces WHERE report_id = %(id)s AND position = %(p)s"
                    " AND start < %(o)s + %(n)s AND start + octet_length(data) > %(o)s ORDER BY start",
                    {"o": offset, "n": length, "id": report_id, "p": position},
                    binary=True,
                ).fetchall()
            return b"".join(bytes(p[0]) for p in pieces)[:length]

        return int(size), read_at

    def save_triage(self, rows: Sequence[tuple[str, Triage]]) -> None:
        with self._pool().connection() as db, db.transaction(), db.cursor() as cur:
            for report_id, triage in rows:
                insert_triage(cur, report_id, triage)

    # Every count below is the window's whole days from signature_days, the whole hours beside
    # them from signature_hours and its partial hours from the reports index (rollup.ranges);
    # first and last seen are one index seek each. The ranges are disjoint and each report is
    # in its day, its hour and its row from the same commit on, so a report committed between
    # two reads is counted once or not yet, never twice.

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
    ) -> list[tuple]:
        """The rows of `rolled` (a select list over a table of counts, {key} its day or hour)
        and of `counted` (over the reports) for each range of the window, in one statement."""
        selects, params = [], []
        for source, lo, hi in ranges(start, end, by_day):
            if source == "reports":
                selects.append(
                    f"(SELECT {counted} FROM reports WHERE {one} received >= %s AND received < %s {tail})"
                )
            else:
                table, key = (
                    ("signature_days", "day") if source == "days" else ("signature_hours", "hour")
                )
                selects.append(
                    f"(SELECT {rolled.format(key=key)} FROM {table} WHERE {one} {key} >= %s"
                    f" AND {key} < %s {tail})"
                )
            params += [*args, lo, hi]
        return db.execute(" UNION ALL ".join(selects), params).fetchall()

    def _counts(
        self, db, start: str | None, end: str, ids: Sequence[str] | None = None
    ) -> dict[str, int]:
        some, args = ("signature_id = ANY(%s) AND ", (list(ids),)) if ids is not None else ("", ())
        out: dict[str, int] = {}
        for sid, n in self._read(
            db,
            start,
            end,
            "signature_id, sum(reports)",
            "coalesce(signature_id, ''), count(*)",
            some,
            args,
            "GROUP BY 1",
        ):
            out[sid] = out.get(sid, 0) + int(n)
        return out

    @staticmethod
    def _seen(db, signature_id: str, start: str | None, end: str) -> tuple[str | None, str | None]:
        return tuple(
            db.execute(
                "SELECT (SELECT min(received) FROM reports WHERE signature_id = %(s)s AND received >= %(a)s"
                " AND received < %(b)s), (SELECT max(received) FROM reports WHERE signature_id = %(s)s"
                " AND received >= %(a)s AND received < %(b)s)",
                {"s": signature_id, "a": _since(start), "b": end},
            ).fetchone()
        )

    @staticmethod
    def _senders(db, signature_id: str, start: str | None) -> int:
        since, day = sender_days(start)
        return int(
            db.execute("SELECT " + SENDERS, {"s": signature_id, "a": since, "d": day}).fetchone()[0]
        )

    def signature_rows(
        self, start: str | None, end: str, limit: int = 100
    ) -> tuple[int, list[SignatureRow]]:
        with self._pool().connection() as db:
            counts = self._counts(db, start, end)
            total = sum(counts.values())
            ranked = sorted(((n, sid) for sid, n in counts.items() if sid and n > 0), reverse=True)
            # The order breaks ties by last seen, which is read only for the rows that can still
            # make the cut.
            cut = ranked[limit - 1][0] if len(ranked) >= limit else 0
            candidates = {sid: n for n, sid in ranked if n >= cut}
            # One statement for every candidate's seeks: a round trip each would cost more.
            found = (
                db.execute(
                    "SELECT s.id, (SELECT signature FROM reports WHERE signature_id = s.id LIMIT 1),"
                    " (SELECT min(received) FROM reports WHERE signature_id = s.id AND received >= %(a)s"
                    "  AND received < %(b)s),"
                    " (SELECT max(received) FROM reports WHERE signature_id = s.id AND received >= %(a)s"
                    "  AND received < %(b)s),"
                    " "
                    + SENDERS.replace("%(s)s", "s.id")
                    + " FROM unnest(%(ids)s::text[]) AS s(id)",
                    {
                        "a": sender_days(start)[0],
                        "d": sender_days(start)[1],
                        "b": end,
                        "ids": list(candidates),
                    },
                ).fetchall()
                if candidates
                else []
            )
            rows = sorted(
                (
                    (candidates[sid], last, sid, first, text, senders)
                    for sid, text, first, last, senders in found
                ),
                key=lambda r: (-r[0], _desc(r[1]), r[2]),
            )[:limit]
            out = [
                SignatureRow(sid, text or "", n, int(senders), first, last)
                for n, last, sid, first, text, senders in rows
            ]
        return total, out

    def signature_counts(self, ids: Sequence[str], start: str, end: str) -> dict[str, int]:
        if not ids:
            return {}
        with self._pool().connection() as db:
            found = self._counts(db, start, end, ids)
        return {sid: found.get(sid, 0) for sid in ids}

    def signature_row(self, signature_id: str, start: str | None, end: str) -> SignatureRow | None:
        with self._pool().connection() as db:
            text = db.execute(
                "SELECT signature FROM reports WHERE signature_id = %s LIMIT 1", (signature_id,)
            ).fetchone()
            if text is None:
                return None
            n = self._counts(db, start, end, [signature_id]).get(signature_id, 0)
            first, last = self._seen(db, signature_id, start, end)
            senders = self._senders(db, signature_id, start) if n else 0
        return SignatureRow(signature_id, text[0], n, senders, first, last)

    def first_received(self) -> str | None:
        with self._pool().connection() as db:
            return db.execute("SELECT min(received) FROM reports").fetchone()[0]

    def bucket_counts(
        self, prefix: int, start: str | None, end: str, signature_id: str | None = None
    ) -> list[tuple[str, int]]:
        one, args = (
            ("signature_id = %s AND ", (signature_id,)) if signature_id is not None else ("", ())
        )
        with self._pool().connection() as db:
            if prefix > HOUR:
                return [
                    (k, int(n))
                    for k, n in db.execute(
                        f"SELECT substr(received, 1, %s), count(*) FROM reports WHERE {one}"
                        " received >= %s AND received < %s GROUP BY 1",
                        (prefix, *args, _since(start), end),
                    ).fetchall()
                ]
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
                out[key] = out.get(key, 0) + int(n)
        return [(k, n) for k, n in out.items() if n]

    def family_sums(
        self, start: str | None, end: str, bits: Sequence[int], signature_id: str | None = None
    ) -> tuple[int, list[int]]:
        one, args = (
            ("signature_id = %s AND ", (signature_id,)) if signature_id is not None else ("", ())
        )
        columns = [family_column(int(b)) for b in bits]
        sums = "".join(f", count(*) FILTER (WHERE families & {int(b)} != 0)" for b in bits)
        with self._pool().connection() as db:
            if None in columns:
                row = db.execute(
                    f"SELECT count(families){sums} FROM reports WHERE {one}"
                    " received >= %s AND received < %s",
                    (*args, _since(start), end),
                ).fetchone()
                return int(row[0]), [int(n) for n in row[1:]]
            known, have = 0, [0] * len(columns)
            for row in self._read(
                db,
                start,
                end,
                f"coalesce(sum(known), 0){''.join(f', coalesce(sum({c}), 0)' for c in columns)}",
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
            # Few matches ("sorted"): the index finds them and they are sorted. More: the list
            # is read newest first along the time index and stops at the page's end, each row
            # tested against the set of matches ("set": the OR keeps the planner from making
            # it a join, so it is hashed once) or, when that set would be most of the store,
            # against its own entry ("row": unpacking an entry costs far more than a probe of
            # the set, but few rows are read). A page reads at most SEARCH_SORTED matches, or
            # SEARCH_SET ids and about limit * reports / matches rows.
            matches = "r.id IN (SELECT t.report_id FROM report_text t WHERE t.body @@ plainto_tsquery('simple', %s))"
            clauses.append(
                "(SELECT t.body FROM report_text t WHERE t.report_id = r.id)"
                " @@ plainto_tsquery('simple', %s)"
                if read == "row"
                else f"({matches} OR false)"
                if read == "set"
                else matches
            )
            args.append(f.text.replace("\x00", " "))
        if f.runtime is not None:
            clauses.append(f"r.families & {int(f.runtime)} != 0")
        if f.missing is not None:
            clauses.append(f"r.families & {int(f.missing)} = 0")
        return clauses, args

    def _rows(
        self,
        f: ReportFilter,
        extra: str,
        extra_args: Sequence,
        tail: str,
        tail_args: Sequence,
        sender_head: int,
        comment_head: int,
    ) -> list[tuple]:
        comment = self._HEAD.format(n="%s", part="c")
        with self._pool().connection() as db, db.transaction():
            read = "sorted"
            if f.text is not None and f.text.split():
                # The matches from the index only: the planner would rather read the table
                # (its estimate of a word's reports is rough), unpacking every row's entry to
                # test it. The set is hashed whatever the estimate says, being bounded by the
                # count.
                db.execute("SET LOCAL enable_seqscan = off")
                db.execute("SET LOCAL work_mem = '64MB'")
                n = db.execute(
                    "SELECT count(*) FROM (SELECT 1 FROM report_text WHERE body @@"
                    " plainto_tsquery('simple', %s) LIMIT %s) m",
                    (f.text.replace("\x00", " "), max(SEARCH_SORTED, SEARCH_SET) + 1),
                ).fetchone()[0]
                read = "sorted" if n <= SEARCH_SORTED else "set" if n <= SEARCH_SET else "row"
            clauses, args = self._where(f, read)
            if extra:
                clauses.append(extra)
                args.extend(extra_args)
            where = ("WHERE " + " AND ".join(clauses)) if clauses else ""
            found = db.execute(
                "SELECT r.seq, r.id, r.received, substring(r.sender FROM 1 FOR %s), r.signature, r.signature_id,"
                f" (SELECT {comment} FROM parts c WHERE c.report_id = r.id AND c.name = 'comment'::bytea"
                "   ORDER BY c.position LIMIT 1)"
                f" FROM reports r {where} ORDER BY r.received DESC, r.seq DESC {tail}",
                (sender_head, comment_head, comment_head, *args, *tail_args),
                binary=True,
            ).fetchall()
        return [
            (
                seq,
                Triaged(
                    report_id,
                    received,
                    None if sender is None else bytes(sender).decode("utf-8", "replace"),
                    signature,
                    sid,
                    b"" if c is None else bytes(c),
                ),
            )
            for seq, report_id, received, sender, signature, sid, c in found
        ]

    def filtered_page(
        self,
        where: ReportFilter,
        offset: int = 0,
        limit: int = 50,
        sender_head: int = 1024,
        comment_head: int = 512,
        before: tuple[str, str] | None = None,
    ) -> list[Triaged]:
        extra, extra_args = "", ()
        if before is not None:
            with self._pool().connection() as db:
                found = db.execute(
                    "SELECT seq FROM reports WHERE received = %s AND id = %s", before
                ).fetchone()
            # A row gone or never there: everything older than its time still follows it.
            extra, extra_args = (
                ("r.received < %s", (before[0],))
                if found is None
                else ("(r.received, r.seq) < (%s, %s)", (before[0], found[0]))
            )
            offset = 0
        return [
            t
            for _, t in self._rows(
                where,
                extra,
                extra_args,
                "LIMIT %s OFFSET %s",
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
        # A connection is held for one batch's query only: a slow reader holds none meanwhile.
        after = None
        while True:
            extra, extra_args = (
                ("", ()) if after is None else ("(r.received, r.seq) < (%s, %s)", after)
            )
            rows = self._rows(
                where, extra, extra_args, "LIMIT %s", (batch,), sender_head, comment_head
            )
            for _, t in rows:
                yield t
            if len(rows) < batch:
                return
            after = (rows[-1][1].received, rows[-1][0])
