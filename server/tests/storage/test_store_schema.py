"""The schema's recorded version, the upgrade of a data folder that an older server left (no
version recorded), and the data folder's permissions."""
from __future__ import annotations

import contextlib
import os
import sqlite3
import stat

import psycopg
import pytest

from feedback.storage import open_store
from feedback.storage.base import UnknownSchema
from feedback.storage.copy import Copied, copy_store, migrate
from feedback.storage.sqlite import DB_NAME, SqliteStore
from store_cases import WHEN, new_id, report_parts
from wire import OLD_SCHEMA

OLD_REPORTS = [
    (
        "0d6f1c3e-8b2a-4f47-9e15-2c7a5b3d9e01",
        "2024-05-01T10:00:00.000Z",
        "3F2B8C1E-9A47-4D0B-B6E2-71C5D08A9F34",
        [
            (
                "info",
                None,
                "application/json",
                b'Content-Disposition: form-data; name="info"',
                b'{"sender":"3F2B8C1E-9A47-4D0B-B6E2-71C5D08A9F34"}',
            ),
            ("rts", None, None, b"", b""),
            (
                "log",
                "game.log",
                "text/plain",
                b'Content-Disposition: form-data; name="log"; filename="game.log"',
                b"\xff\xfe line\r\n" * 200_000,
            ),
            ("comment", None, "text/plain", b"", b"it froze\nagain"),
        ],
    ),
    (
        "9b1e4a77-3c2d-4e8f-a0b1-5d6c7e8f9a0b",
        "2024-05-02T08:30:00.500Z",
        None,
        [
            ("info", None, None, b"", b"not json"),
            ("rts", None, None, b"", b"{}"),
            ("log", None, None, b"", b""),
            ("comment", None, None, b"", b""),
        ],
    ),
]


def make_old_folder(path, folder_mode=0o700, file_mode=0o600):
    path.mkdir(mode=0o700)
    path.chmod(folder_mode)
    with contextlib.closing(sqlite3.connect(path / DB_NAME)) as db, db:
        db.executescript(OLD_SCHEMA)
        for report_id, received, sender, parts in OLD_REPORTS:
            db.execute("INSERT INTO reports VALUES (?, ?, ?)", (report_id, received, sender))
            for position, part in enumerate(parts):
                db.execute(
                    "INSERT INTO parts VALUES (?, ?, ?, ?, ?, ?, ?)", (report_id, position, *part)
                )
    (path / DB_NAME).chmod(file_mode)
    return path


def dump(path):
    """Every table's definition and rows, and the recorded version."""
    with contextlib.closing(sqlite3.connect(path / DB_NAME)) as db:
        definitions = sorted(db.execute("SELECT type, name, sql FROM sqlite_master"))
        rows = {t: sorted(db.execute(f"SELECT * FROM {t}")) for t in ("reports", "parts")}
        return db.execute("PRAGMA user_version").fetchone()[0], definitions, rows


def same_reports(folder, rows) -> bool:
    """The reports and parts as they were, the columns of later versions empty."""
    now = dump(folder)[2]
    return (
        now["parts"] == rows["parts"]
        and [r[:3] for r in now["reports"]] == rows["reports"]
        and all(v is None for r in now["reports"] for v in r[3:])
    )


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


def test_an_old_data_folder_opens_unchanged_and_is_upgraded(tmp_path, new_store):
    folder = make_old_folder(tmp_path / "old")
    version, definitions, rows = dump(folder)
    assert version == 0

    old = SqliteStore.open(folder)
    assert old.schema_version == 4 and same_reports(folder, rows)
    new_version, new_definitions = dump(folder)[:2]
    assert new_version == 4 and {d[:2] for d in definitions} < {d[:2] for d in new_definitions}
    # The upgrade reads no part: the triage columns wait for a recomputation.
    assert old.signature_rows(None, "9")[1] == []
    with contextlib.closing(sqlite3.connect(folder / DB_NAME)) as db:
        assert db.execute("PRAGMA journal_mode").fetchone()[0] == "wal"

    for report_id, received, sender, parts in OLD_REPORTS:
        report = old.get(report_id)
        assert (report.received, report.sender) == (received, sender)
        assert [tuple(p) for p in report.parts] == parts
    first = OLD_REPORTS[0]
    assert [r.id for r in old.page()] == [OLD_REPORTS[1][0], first[0]]
    assert [r.id for r in old.page(sender=first[2].lower())] == [first[0]]
    assert old.overview(first[0], {"comment": 100}).parts["comment"].head == b"it froze\nagain"
    size, pieces = old.part_chunks(first[0], "log", 1 << 20)
    assert size == len(first[3][2][4]) and b"".join(pieces) == first[3][2][4]
    report_id = new_id()
    old.add_report(report_id, WHEN, "new", report_parts())
    assert SqliteStore.open(folder).exists(report_id)

    # And from there into either engine, as it was.
    store = new_store()
    assert copy_store(old, store) == (3, 0)
    for old_id in old.report_ids():
        assert store.get(old_id) == old.get(old_id)


def test_reading_an_old_data_folder_changes_nothing(tmp_path):
    folder = make_old_folder(tmp_path / "old")
    before = dump(folder)
    store = SqliteStore.open(folder, create=False)
    assert store.get(OLD_REPORTS[0][0]).sender == OLD_REPORTS[0][2]
    assert [r.id for r in store.list_recent()] == [OLD_REPORTS[1][0], OLD_REPORTS[0][0]]
    store.close()
    assert dump(folder) == before
    with pytest.raises(FileNotFoundError):
        SqliteStore.open(tmp_path / "absent", create=False)
    assert not (tmp_path / "absent").exists()


def recorded_version(store) -> int:
    if isinstance(store, SqliteStore):
        with contextlib.closing(sqlite3.connect(store.path)) as db:
            return db.execute("PRAGMA user_version").fetchone()[0]
    with psycopg.connect(store.url) as db:
        return db.execute("SELECT version FROM store_schema").fetchone()[0]


def record_version(store, version: int) -> None:
    if isinstance(store, SqliteStore):
        with contextlib.closing(sqlite3.connect(store.path)) as db:
            db.execute(f"PRAGMA user_version = {version}")
    else:
        with psycopg.connect(store.url) as db:
            db.execute("UPDATE store_schema SET version = %s", (version,))


def test_the_schema_version_is_recorded_and_a_newer_one_refused(new_store):
    place = new_store.place()
    store = new_store(place=place)
    report_id = new_id()
    store.add_report(report_id, WHEN, None, report_parts())
    assert recorded_version(store) == store.schema_version == 4
    assert new_store(place=place).exists(report_id)  # opening again changes nothing

    record_version(store, 99)
    for create in (True, False):
        with pytest.raises(UnknownSchema, match="version 99"):
            open_store(*place, create=create)
    record_version(store, 4)
    assert new_store(place=place).exists(report_id)


def test_opening_without_create_needs_a_store(new_store, engine):
    data_dir, url = new_store.place()
    with pytest.raises(FileNotFoundError):
        open_store(data_dir, url, create=False)
    if engine == "sqlite":
        assert not os.path.exists(data_dir)
    else:
        with psycopg.connect(url) as db:
            assert (
                db.execute("SELECT count(*) FROM pg_tables WHERE schemaname = 'public'").fetchone()[
                    0
                ]
                == 0
            )
            # A database that holds someone else's reports table is not taken for a store.
            db.execute("CREATE TABLE reports (id int)")
        with pytest.raises(UnknownSchema):
            open_store(None, url)


def test_a_new_data_folder_is_private(tmp_path):
    store = SqliteStore.open(tmp_path / "new" / "data")
    store.add_report(new_id(), WHEN, None, report_parts())
    assert store.loosened == []
    assert mode(tmp_path / "new" / "data") == 0o700
    for name in os.listdir(tmp_path / "new" / "data"):  # the database and SQLite's side files
        assert mode(tmp_path / "new" / "data" / name) == 0o600, name


def test_a_data_folder_open_to_others_is_made_private(tmp_path):
    folder = make_old_folder(tmp_path / "loose", folder_mode=0o755, file_mode=0o644)
    # A process still has it open in WAL mode, so its side files are there too, as loose.
    with contextlib.closing(sqlite3.connect(folder / DB_NAME)) as db:
        db.execute("PRAGMA journal_mode = WAL")
        db.execute("SELECT count(*) FROM reports").fetchone()
        sides = [folder / (DB_NAME + s) for s in ("-wal", "-shm")]
        for path in sides:
            path.chmod(0o644)
        before = dump(folder)[2]
        store = SqliteStore.open(folder)
        assert sorted(store.loosened) == sorted(
            [(folder, 0o755), (folder / DB_NAME, 0o644)] + [(path, 0o644) for path in sides]
        )
        assert mode(folder) == 0o700
        assert all(mode(path) == 0o600 for path in [folder / DB_NAME, *sides])
        assert same_reports(folder, before)
    assert SqliteStore.open(folder).loosened == []


def test_migrate_copies_an_old_data_folder_into_postgresql_and_leaves_it_as_it_was(
    tmp_path, pg_cluster
):
    folder = make_old_folder(tmp_path / "old")
    before = dump(folder)
    url = pg_cluster.create_database()
    try:
        seen = []
        assert migrate(folder, url, batch=1, progress=seen.append) == Copied(2, 0)
        assert seen == [Copied(1, 0), Copied(2, 0)]
        assert dump(folder) == before  # still version 0: only read
        store = open_store(None, url, create=False)
        for report_id, received, sender, parts in OLD_REPORTS:
            report = store.get(report_id)
            assert (report.received, report.sender, [tuple(p) for p in report.parts]) == (
                received,
                sender,
                parts,
            )
        store.close()
        assert migrate(folder, url) == Copied(0, 2)
        with pytest.raises(FileNotFoundError):
            migrate(tmp_path / "absent", url)
        assert not (tmp_path / "absent").exists()
    finally:
        pg_cluster.drop_database(url)
