"""The counts the triage pages read from the engines' daily and hourly counts, senders'
last receive times and senders per day of their last report equal a count from scratch
over the stored reports, for windows that start and end on and off an hour's or a day's
edge: after intake, after a recomputation moves reports to other signatures and runtimes,
after a store of version 2 or 3 is upgraded, and after several processes add reports to
one hour and signature at once."""
from __future__ import annotations

import contextlib
import datetime as dt
import io
import multiprocessing
import sqlite3

import psycopg
import pytest

import triage_seed as seed
from feedback.storage import open_store
from feedback.storage.base import IncomingPart, Triage, format_received
from feedback.storage.sqlite import SqliteStore
from feedback.triage.facts import triage_of
from feedback.triage.runtimes import FAMILIES, family_bit
from feedback.triage.signature import signature_id

NOW = dt.datetime(2026, 12, 15, 12, 20, tzinfo=dt.timezone.utc)
END = format_received(NOW)
BITS = [family_bit(f.key) for f in FAMILIES]
# Window starts: inside an hour, on an hour's first millisecond, within the last hour, in a
# day's last hour, on a day's first millisecond, none.
STARTS = (
    [
        format_received(NOW - dt.timedelta(hours=h))
        for h in (0.1, 1.55, 5.05, 12.4, 24, 26, 36.5, 47.5, 300)
    ]
    + [format_received(NOW.replace(minute=0) - dt.timedelta(hours=h)) for h in (0, 5, 27)]
    + [format_received(NOW.replace(hour=0, minute=0) - dt.timedelta(days=d)) for d in (0, 1, 2, 30)]
    + [None]
)


def stored_triage(
    store, triages: dict[str, Triage]
) -> list[tuple[str, str | None, str, int | None]]:
    """(received, sender in lower case, signature ID, families) of every stored report, read
    back one by one: the count from scratch."""
    out = []
    for report_id in store.report_ids(limit=10_000):
        received, sender, _ = store.stored_parts(report_id)
        t = triages.get(report_id)
        out.append(
            (
                received,
                None if sender is None else sender.lower(),
                t and t.signature_id,
                t and t.families,
            )
        )
    return out


def expect_equal(store, rows) -> None:
    for start in STARTS:
        inside = [r for r in rows if (start is None or r[0] >= start) and r[0] < END]
        sids = sorted({r[2] for r in inside if r[2]})
        expected = []
        for sid in sids:
            mine = [r for r in inside if r[2] == sid]
            expected.append(
                (
                    sid,
                    len(mine),
                    len({r[1] for r in mine if r[1] is not None}),
                    min(r[0] for r in mine),
                    max(r[0] for r in mine),
                )
            )
        expected.sort(key=lambda e: (-e[1], tuple(-ord(c) for c in e[4]), e[0]))
        total, got = store.signature_rows(start, END)
        assert (
            total,
            [(g.signature_id, g.count, g.senders, g.first_seen, g.last_seen) for g in got],
        ) == (len(inside), expected), start
        for sid in sids + [None]:
            mine = [r for r in inside if sid is None or r[2] == sid]
            for prefix in (10, 13):
                counts: dict[str, int] = {}
                for r in mine:
                    counts[r[0][:prefix]] = counts.get(r[0][:prefix], 0) + 1
                assert sorted(store.bucket_counts(prefix, start, END, sid)) == sorted(
                    counts.items()
                ), (start, sid)
            known = [r[3] for r in mine if r[3] is not None]
            assert store.family_sums(start, END, BITS, sid) == (
                len(known),
                [sum(1 for f in known if f & b) for b in BITS],
            ), (start, sid)
        if start is not None:  # the window before, which ends off the present
            before = format_received(
                NOW - 2 * (NOW - dt.datetime.fromisoformat(start.replace("Z", "+00:00")))
            )
            assert store.signature_counts(sids, before, start) == {
                sid: sum(1 for r in rows if r[2] == sid and before <= r[0] < start) for sid in sids
            }


def fill(store) -> dict[str, Triage]:
    triages = {}
    for report_id, received, sender, parts in seed.seeded(NOW):
        triage = triage_of(seed.file_opener(parts))
        # One sender in another letter case: the same machine.
        store.add_report(
            report_id,
            format_received(received),
            sender.upper() if sender == "s9" else sender,
            parts,
            triage,
        )
        triages[report_id] = triage
    return triages


def moved(triages: dict[str, Triage]) -> dict[str, Triage]:
    """Every other report to another signature (a new one, or another's), with other runtimes."""
    out = {}
    for n, (report_id, t) in enumerate(sorted(triages.items())):
        if n % 2:
            text = seed.SIG_B if n % 4 == 1 else "Out of memory allocating <n> bytes"
            out[report_id] = Triage(
                text, signature_id(text), None if n % 3 == 0 else family_bit("vc12-x86"), ""
            )
    return out


def test_counts_equal_a_count_from_scratch_after_intake_and_recomputation(store):
    triages = fill(store)
    expect_equal(store, stored_triage(store, triages))
    changes = moved(triages)
    store.save_triage(list(changes.items()))
    triages.update(changes)
    expect_equal(store, stored_triage(store, triages))
    store.save_triage(list(changes.items()))  # saved again unchanged: nothing moves
    expect_equal(store, stored_triage(store, triages))


def as_version(store, version: int) -> None:
    """Takes the counts of the later versions away, as a store of version 2 or 3 is."""
    drop = ["DROP TABLE signature_days", "DROP TABLE signature_sender_days"]
    sqlite_triggers = [
        "reports_days_in",
        "reports_days_out",
        "reports_days_move",
        "senders_day_in",
        "senders_day_out",
        "senders_day_move",
    ]
    pg_triggers = [
        ("reports_day_counts", "reports"),
        ("signature_sender_days", "signature_senders"),
    ]
    if version < 3:
        drop += ["DROP TABLE signature_hours", "DROP TABLE signature_senders"]
        sqlite_triggers += [
            "reports_count_in",
            "reports_count_out",
            "reports_count_move",
            "reports_sender_move",
        ]
        pg_triggers += [("reports_counts", "reports")]
    if isinstance(store, SqliteStore):
        with contextlib.closing(sqlite3.connect(store.path)) as db:
            for trigger in sqlite_triggers:
                db.execute(f"DROP TRIGGER {trigger}")
            for statement in drop:
                db.execute(statement)
            db.execute(f"PRAGMA user_version = {version}")
            db.commit()
    else:
        with psycopg.connect(store.url) as db:
            for trigger, table in pg_triggers:
                db.execute(f"DROP TRIGGER {trigger} ON {table}")
                db.execute(f"DROP FUNCTION {trigger}()")
            for statement in drop:
                db.execute(statement)
            db.execute("UPDATE store_schema SET version = %s", (version,))


@pytest.mark.parametrize("version", [2, 3])
def test_an_older_store_is_counted_when_upgraded(new_store, version):
    place = new_store.place()
    store = new_store(place=place)
    triages = fill(store)
    store.save_triage(list(moved(triages).items()))
    triages.update(moved(triages))
    store.close()
    as_version(store, version)
    upgraded = new_store(place=place)
    assert upgraded.schema_version == 4
    expect_equal(upgraded, stored_triage(upgraded, triages))
    extra = seed.seeded(NOW)[0]  # and kept from then on
    triage = triage_of(seed.file_opener(extra[3]))
    for part in extra[3]:
        part.data.seek(0)
    upgraded.add_report(
        "ffffffff-0000-4000-8000-000000000000",
        format_received(NOW - dt.timedelta(minutes=5)),
        "s1",
        extra[3],
        triage,
    )
    triages["ffffffff-0000-4000-8000-000000000000"] = triage
    expect_equal(upgraded, stored_triage(upgraded, triages))


PROCESSES = 4
EACH = 15


def add_in_another_process(place, n, barrier, done) -> None:
    store = open_store(*place)
    barrier.wait(timeout=60)
    for k in range(EACH):
        text = ("fatal: one <n>", "fatal: two <n>")[k % 2]
        data = b"x"
        part = IncomingPart("log", "core.log", "text/plain", b"", len(data), io.BytesIO(data))
        # All in the last hour but a few minutes, so every process updates the same rows.
        store.add_report(
            f"{n:08d}-0000-4000-8000-{k:012d}",
            format_received(NOW - dt.timedelta(minutes=k % 7)),
            f"sender-{(n + k) % 5}",
            [part],
            Triage(text, signature_id(text), family_bit("vc14-x86") if k % 3 else 0, text),
        )
    store.close()
    done.put(n)


def test_processes_adding_at_once_keep_the_counts_exact(new_store):
    context = multiprocessing.get_context("fork")
    place = new_store.place()
    new_store(place=place)  # made before the processes start
    barrier, done = context.Barrier(PROCESSES), context.Queue()
    children = [
        context.Process(target=add_in_another_process, args=(place, n, barrier, done))
        for n in range(PROCESSES)
    ]
    for child in children:
        child.start()
    for child in children:
        child.join(timeout=120)
        assert child.exitcode == 0
    store = new_store(place=place)
    triages = {}
    for n in range(PROCESSES):
        for k in range(EACH):
            text = ("fatal: one <n>", "fatal: two <n>")[k % 2]
            triages[f"{n:08d}-0000-4000-8000-{k:012d}"] = Triage(
                text, signature_id(text), family_bit("vc14-x86") if k % 3 else 0, text
            )
    rows = stored_triage(store, triages)
    assert len(rows) == PROCESSES * EACH
    expect_equal(store, rows)
