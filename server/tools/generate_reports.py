"""Fills a report store with generated reports, for the viewer's benchmark and for trying
the triage pages: a mix of failures (some frequent, most rare, one new in the last days, one
that strikes machines without the 2015-2022 x86 runtime), senders that each keep one
machine's runtimes, receive times over the last days, and logs of a few KiB.

    cd server && /usr/bin/python3 -m tools.generate_reports --data DIR [--count 1000000] [--seed 1]
        [--days 30] [--end 2026-12-15T00:00:00Z] [--database postgresql://...] [--fast]

The same count, seed and end give the same reports, IDs included, so an interrupted run is finished
by running it again: reports already stored are skipped. Reports go in through the storage
interface (add_report), one transaction each. That commits and syncs every report, which
for a million costs hours; --fast skips the syncs (SQLite: synchronous OFF; PostgreSQL:
synchronous_commit off for this connection only), which is safe for generated data: a crash
loses only reports that a rerun makes again. Still one transaction a report is slow on
PostgreSQL; --bulk writes 1000 reports per transaction straight into the engine's tables
(schema versions 1 to 4; from version 2 on it saves each report's triage as the intake would).
"""
from __future__ import annotations

import argparse
import datetime as dt
import io
import json
import os
import random
import time
import uuid
from pathlib import Path
from typing import Callable, Iterator, NamedTuple

from feedback import form
from feedback.storage.base import DuplicateReport, IncomingPart, Store

UTC = dt.timezone.utc

# Failure templates: (key, weight, last log lines). {a} is an address, {t} a time, {n} a
# number, {p} a path, {g} a GUID, {u} a user name; each is filled anew for every report, so a
# template's reports differ in all of them and yet share one signature.
TEMPLATES: list[tuple[str, float, list[str]]] = [
    ("av-render", 30, ["[{t}] FATAL: access violation reading 0x{a} in {p}\\render.dll"]),
    ("exc-c0000005", 18, ["[{t}] Unhandled exception 0xC0000005 at {a} (module d3d9.dll)"]),
    ("exc-stack", 6, ["[{t}] Unhandled exception 0xC00000FD at {a} (module game.exe)"]),
    (
        "oom",
        12,
        ["[{t}] Out of memory allocating {n} bytes for texture atlas", "[{t}] shutting down"],
    ),
    ("tex", 9, ['[{t}] Failed to load texture "data/textures/{u}_{n}.dds" ({n}x{n})']),
    ("d3d-lost", 8, ["[{t}] Present failed: 0x88760868 D3DERR_DEVICELOST"]),
    ("d3d-call", 5, ["[{t}] CreateDevice failed: 0x8876086C D3DERR_INVALIDCALL"]),
    (
        "assert-entity",
        7,
        ["[{t}] Assertion failed: entity != nullptr, file src/world/entity.cpp, line {n}"],
    ),
    (
        "assert-path",
        3,
        ["[{t}] Assertion failed: path.size() < {n}, file src/nav/path.cpp, line {n}"],
    ),
    (
        "save-ru",
        6,
        ["[{t}] Ошибка: не удалось открыть файл C:\\Users\\{u}\\Documents\\Game\\save{n}.dat"],
    ),
    ("net-ru", 4, ["[{t}] Сбой соединения с сервером {n}.{n}.{n}.{n}:{n}, код {n}"]),
    ("session", 3, ["[{t}] crash in session {g} after {n} ms"]),
    (
        "lua",
        4,
        ["[{t}] script error: attempt to index a nil value (field '{u}') at quests/main.lua:{n}"],
    ),
    ("audio", 2, ["[{t}] exception in audio thread: device {g} removed"]),
    ("no-failure", 10, ["[{t}] render: frame {n} drew {n} objects in {n} ms"]),
    ("shader", 2, ["[{t}] fatal: shader compile failed: {p}\\shaders\\water.hlsl({n},{n})"]),
    # Only on machines without the 2015-2022 x86 runtime: what the runtime marks are for.
    ("msvcp140", 0, ["[{t}] Fatal error: cannot load MSVCP140.dll (error {n})"]),
    # New in the last NEW_DAYS days: a bad patch.
    ("patch", 0, ["[{t}] ERROR: assertion in patch {n}: inventory slot out of range"]),
]
# Rare failures, each from one template and a word of its own: the long tail of the list.
RARE = 200
NEW_DAYS = 3
EMPTY_SHARE = 0.005  # empty logs
BINARY_SHARE = 0.002  # logs that are not text

# One element per family as the program reports it: (name, mscver, arch, revision, guid).
RUNTIMES = {
    "vc8-x86": ("MSVC++ 8.0 (2005)", 1400, "x86", "SP1", "{7299052B-02A4-4627-81F2-1818DA5D550D}"),
    "vc9-x86": ("MSVC++ 9.0 (2008)", 1500, "x86", "SP1", "{9A25302D-30C0-39D9-BD6F-21E6EC160475}"),
    "vc10-x86": (
        "MSVC++ 10.0 (2010)",
        1600,
        "x86",
        "10.0.40219 - SP1",
        "{F0C3E5D1-1ADE-321E-8167-68EF0DE699A5}",
    ),
    "vc10-x64": (
        "MSVC++ 10.0 (2010)",
        1600,
        "x64",
        "10.0.40219 - SP1",
        "{1D8E6291-B0D5-35EC-8441-6616F567A0F7}",
    ),
    "vc11-x86": (
        "MSVC++ 11.0 (2012)",
        1700,
        "x86",
        "11.0.61030.0",
        "{33D1FD90-4274-48A1-9BC1-97E33D9C2D6F}",
    ),
    "vc12-x86": (
        "MSVC++ 12.0 (2013)",
        1800,
        "x86",
        "12.0.30501",
        "{F65DB027-AFF3-4070-886A-0D87064AABB1}",
    ),
    "vc12-x64": (
        "MSVC++ 12.0 (2013)",
        1800,
        "x64",
        "12.0.30501",
        "{050D4FC8-5D48-4B8F-8972-47C82C46020F}",
    ),
    "vc14-x86": (
        "MSVC++ 14.1 (2017)",
        1910,
        "x86",
        "14.12.25810",
        "{56e11d69-7cc9-40a5-a4f9-8f6190c4d84d}",
    ),
    "vc14-x64": (
        "MSVC++ 14.1 (2017)",
        1910,
        "x64",
        "14.12.25810",
        "{e2ee15e2-a480-4bc5-bfb7-e9803d1d9823}",
    ),
}
HAVE_SHARE = {
    "vc8-x86": 0.3,
    "vc9-x86": 0.45,
    "vc10-x86": 0.55,
    "vc10-x64": 0.5,
    "vc11-x86": 0.5,
    "vc12-x86": 0.6,
    "vc12-x64": 0.55,
    "vc14-x86": 0.85,
    "vc14-x64": 0.8,
}
COMMENTS = [
    "",
    "",
    "",
    "Игра вылетела после загрузки уровня.",
    "вылет при входе в город",
    "crashed again",
    "Crashed when I opened the map",
    "=1+1 опять",
    "-- ничего не делал",
    "@всем: вылет каждый раз в подземелье",
    "Снова чёрный экран, потом это окно.\r\nПомогите!",
]
NAMES = ["Ivan", "Пётр", "anna", "Sergey", "Мария", "dmitry", "Olga", "kolya"]
NORMAL = [
    "[{t}] render: frame {n} drew {n} objects in {n} ms",
    "[{t}] net: ping {n} ms to shard {n}",
    "[{t}] world: loaded chunk {n},{n} in {n} ms",
    "[{t}] audio: stream {n} started",
    "[{t}] ui: opened window inventory",
    "[{t}] Загрузка ресурсов: {n}%",
]


class Generated(NamedTuple):
    report_id: str
    received: dt.datetime
    sender: str
    parts: list[tuple[str, str | None, str, bytes]]  # name, filename, content type, data
    template: str  # the failure it was made from


def _fill(rng: random.Random, line: str) -> str:
    out = []
    for piece in line.split("{"):
        if not out:
            out.append(piece)
            continue
        key, rest = piece[0], piece[2:]
        value = {
            "a": lambda: f"{rng.getrandbits(32):08X}",
            "t": lambda: f"{rng.randrange(24):02}:{rng.randrange(60):02}:{rng.randrange(60):02}.{rng.randrange(1000):03}",
            "n": lambda: str(rng.randrange(1, 100000)),
            "p": lambda: rng.choice(
                [
                    "C:\\Games\\Game",
                    "D:\\Игры\\Game",
                    "C:\\Program Files (x86)\\Game",
                    "E:\\SteamLibrary\\common\\Game",
                ]
            ),
            "g": lambda: str(uuid.UUID(int=rng.getrandbits(128), version=4)),
            "u": lambda: rng.choice(NAMES),
        }[key]()
        out.append(value + rest)
    return "".join(out)


def _bodies(rng: random.Random, count: int = 32) -> list[bytes]:
    """Ordinary log text for the start of a log: a few KiB, made once per run."""
    bodies = []
    for _ in range(count):
        lines = []
        size = rng.randrange(1500, 5000)
        while sum(map(len, lines)) < size:
            lines.append(_fill(rng, rng.choice(NORMAL)) + "\r\n")
        bodies.append("".join(lines).encode())
    return bodies


def _runtime_document(families: list[str]) -> bytes:
    vc = [
        {"arch": arch, "guid": guid, "mscver": mscver, "name": name, "revision": revision}
        for key in families
        for name, mscver, arch, revision, guid in [RUNTIMES[key]]
    ]
    return json.dumps(
        {"dotnet": [], "vc": vc}, separators=(",", ":"), sort_keys=True, ensure_ascii=False
    ).encode()


def generate(
    count: int,
    seed: int = 1,
    end: dt.datetime | None = None,
    days: int = 30,
    senders: int | None = None,
) -> Iterator[Generated]:
    """count reports, received over `days` days before `end`, the same for the same
    arguments."""
    rng = random.Random(seed)
    end = (end or dt.datetime.now(UTC)).astimezone(UTC)
    span = days * 86400.0
    bodies = _bodies(rng)
    senders = senders or max(1, count // 20)
    machines = []  # (sender, families, runtime document), made as they are first drawn
    keys = [t[0] for t in TEMPLATES] + [f"rare-{i}" for i in range(RARE)]
    weights = [t[1] for t in TEMPLATES] + [0.05] * RARE
    lines = {t[0]: t[2] for t in TEMPLATES}
    for i in range(RARE):
        lines[f"rare-{i}"] = [f"[{{t}}] error in subsystem{i}: unexpected state {{n}}"]
    for _ in range(count):
        # A few senders send many reports, most send one or two.
        index = int(senders * rng.random() ** 2)
        while len(machines) <= index:
            have = [k for k in RUNTIMES if rng.random() < HAVE_SHARE[k]]
            machines.append(
                (str(uuid.UUID(int=rng.getrandbits(128), version=4)), have, _runtime_document(have))
            )
        sender, have, rts = machines[index]
        ago = rng.random() * span
        roll = rng.random()
        if "vc14-x86" not in have and roll < 0.3:
            template = "msvcp140"
        elif ago < NEW_DAYS * 86400 and roll < 0.15 * (1 - ago / (NEW_DAYS * 86400)):
            template = "patch"
        else:
            template = rng.choices(keys, weights)[0]
        kind = rng.random()
        if kind < EMPTY_SHARE:
            log, template = b"", "empty"
        elif kind < EMPTY_SHARE + BINARY_SHARE:
            log, template = rng.randbytes(2048), "binary"
        else:
            tail = [_fill(rng, rng.choice(NORMAL)) for _ in range(rng.randrange(0, 4))]
            tail += [_fill(rng, line) for line in lines[template]]
            log = rng.choice(bodies) + ("\r\n".join(tail) + "\r\n").encode()
        info = json.dumps(
            {"platform": "PC", "reason": "crash", "sender": sender},
            separators=(",", ":"),
            sort_keys=True,
        ).encode()
        comment = rng.choice(COMMENTS).encode()
        received = end - dt.timedelta(seconds=ago)
        report_id = str(uuid.UUID(int=rng.getrandbits(128), version=4))
        yield Generated(
            report_id, received, sender, form.report_parts(info, rts, log, comment), template
        )


def incoming_parts(report: Generated) -> list[IncomingPart]:
    """A generated report's parts as the intake hands them to a store."""
    out = []
    for name, filename, content_type, data in report.parts:
        headers = form.part_head(name, filename, content_type)
        out.append(IncomingPart(name, filename, content_type, headers, len(data), io.BytesIO(data)))
    return out


def fill(
    store: Store,
    reports: Iterator[Generated],
    progress: Callable[[int, int], None] | None = None,
    every: int = 10000,
) -> tuple[int, int]:
    """Adds the reports to the store; returns how many were added and how many it had."""
    added = skipped = 0
    for report in reports:
        try:
            parts = incoming_parts(report)
            if getattr(store, "schema_version", 1) >= 2:  # as the intake stores it
                from feedback.triage.facts import file_opener, triage_of

                store.add_report(
                    report.report_id,
                    report.received,
                    report.sender,
                    parts,
                    triage_of(file_opener(parts)),
                )
            else:
                store.add_report(report.report_id, report.received, report.sender, parts)
            added += 1
        except DuplicateReport:
            skipped += 1
        if progress is not None and (added + skipped) % every == 0:
            progress(added, skipped)
    return added, skipped


# The bulk path writes the engines' tables itself, for the layouts it was written against:
# version 2 keeps version 1's columns and adds the triage, which the path writes with each
# row as add_report does; versions 3 and 4 add counts that the engines' triggers keep for
# any row written.
BULK_SCHEMA_VERSIONS = (1, 2, 3, 4)


def bulk_fill(
    store: Store,
    reports: Iterator[Generated],
    batch: int = 1000,
    progress: Callable[[int, int], None] | None = None,
) -> tuple[int, int]:
    """fill, a batch of reports per transaction and per statement: for a million reports,
    where one transaction each through add_report takes hours on PostgreSQL. An engine that
    offers add_reports(list of (id, received, sender, parts)) is given the batches; otherwise
    the rows go straight into the SQLite or PostgreSQL tables, each report with the triage
    that add_report would have stored with it (schema version 2 on)."""
    added = skipped = 0
    pending: list[Generated] = []

    def flush() -> None:
        nonlocal added, skipped
        if hasattr(store, "add_reports"):
            n = store.add_reports(
                [(r.report_id, r.received, r.sender, incoming_parts(r)) for r in pending]
            )
        else:
            n = _bulk_write(store, pending)
        added += n
        skipped += len(pending) - n
        pending.clear()
        if progress is not None:
            progress(added, skipped)

    for report in reports:
        pending.append(report)
        if len(pending) >= batch:
            flush()
    if pending:
        flush()
    return added, skipped


def _bulk_write(store: Store, batch: list[Generated]) -> int:
    """Writes the reports of batch that the store lacks in one transaction; how many. From
    schema version 2 on, each row goes in with its triage and its text entry, as the intake
    stores a report, so that the engines' triggers count it once."""
    from feedback.storage.base import format_received, sender_key
    from feedback.storage.postgresql import PostgresStore
    from feedback.storage.sqlite import SqliteStore

    ids = [r.report_id for r in batch]
    if isinstance(store, SqliteStore):
        import sqlite3
        from feedback.storage.sqlite_triage import sender_no

        db = sqlite3.connect(store.path, timeout=30, isolation_level=None)
        try:
            version = _check_bulk_version(db.execute("PRAGMA user_version").fetchone()[0])
            db.execute("PRAGMA synchronous = OFF")
            db.execute("BEGIN IMMEDIATE")
            have = {
                row[0]
                for row in db.execute(
                    f"SELECT id FROM reports WHERE id IN ({','.join('?' * len(ids))})", ids
                )
            }
            new = [r for r in batch if r.report_id not in have]
            if version >= 2:
                triages = _triages(new)
                for r, t in zip(new, triages):
                    rowid = db.execute(
                        "INSERT INTO reports (id, received, sender, signature, signature_id, families, sender_no)"
                        " VALUES (?, ?, ?, ?, ?, ?, ?) RETURNING rowid",
                        (
                            r.report_id,
                            format_received(r.received),
                            r.sender,
                            t.signature,
                            t.signature_id,
                            t.families,
                            sender_no(r.sender),
                        ),
                    ).fetchone()[0]
                    db.execute(
                        "INSERT INTO report_text (rowid, body) VALUES (?, ?)", (rowid, t.text)
                    )
            else:
                db.executemany(
                    "INSERT INTO reports (id, received, sender) VALUES (?, ?, ?)",
                    [(r.report_id, format_received(r.received), r.sender) for r in new],
                )
            db.executemany(
                "INSERT INTO parts (report_id, position, name, filename, content_type, headers, data)"
                " VALUES (?, ?, ?, ?, ?, ?, ?)",
                [
                    (
                        r.report_id,
                        i,
                        p.name,
                        p.filename,
                        p.content_type,
                        bytes(p.headers),
                        p.data.read(),
                    )
                    for r in new
                    for i, p in enumerate(incoming_parts(r))
                ],
            )
            db.execute("COMMIT")
            return len(new)
        finally:
            db.close()
    if isinstance(store, PostgresStore):
        import psycopg

        with psycopg.connect(
            store.url, options="-c synchronous_commit=off"
        ) as db, db.cursor() as cur:
            version = _check_bulk_version(
                cur.execute("SELECT version FROM store_schema").fetchone()[0]
            )
            have = {
                row[0] for row in cur.execute("SELECT id FROM reports WHERE id = ANY(%s)", (ids,))
            }
            new = [r for r in batch if r.report_id not in have]
            triages = _triages(new) if version >= 2 else [None] * len(new)
            # COPY: one stream a table instead of a statement a row.
            columns = "id, received, sender, sender_key" + (
                ", signature, signature_id, families" if version >= 2 else ""
            )
            with cur.copy(f"COPY reports ({columns}) FROM STDIN") as copy:
                for r, t in zip(new, triages):
                    row = (
                        r.report_id,
                        format_received(r.received),
                        None if r.sender is None else r.sender.encode(),
                        sender_key(r.sender),
                    )
                    copy.write_row(
                        row + ((t.signature, t.signature_id, t.families) if t is not None else ())
                    )
            if version >= 2 and new:
                # The index's entries made by the server from the same text as at intake.
                cur.execute(
                    "INSERT INTO report_text (report_id, body) SELECT id, to_tsvector('simple', body)"
                    " FROM unnest(%s::text[], %s::text[]) AS t(id, body)",
                    ([r.report_id for r in new], [t.text for t in triages]),
                )
            parts = [(r.report_id, i, p) for r in new for i, p in enumerate(incoming_parts(r))]
            with cur.copy(
                "COPY parts (report_id, position, name, filename, content_type, headers, size)"
                " FROM STDIN"
            ) as copy:
                for rid, i, p in parts:
                    copy.write_row(
                        (
                            rid,
                            i,
                            p.name.encode(),
                            p.filename and p.filename.encode(),
                            p.content_type.encode(),
                            bytes(p.headers),
                            p.size,
                        )
                    )
            with cur.copy("COPY part_pieces (report_id, position, start, data) FROM STDIN") as copy:
                for rid, i, p in parts:
                    if p.size:
                        copy.write_row((rid, i, 0, p.data.read()))
            return len(new)
    raise SystemExit(f"no bulk path for {type(store).__name__}: run without --bulk")


def _triages(reports: list[Generated]) -> list:
    from feedback.triage.facts import file_opener, triage_of

    return [triage_of(file_opener(incoming_parts(r))) for r in reports]


def _check_bulk_version(version: int) -> int:
    if version not in BULK_SCHEMA_VERSIONS:
        raise SystemExit(
            f"the store has schema version {version}; the bulk path writes versions "
            f"{', '.join(map(str, BULK_SCHEMA_VERSIONS))}: run without --bulk"
        )
    return version


def open_for_generation(data_dir: str | None, database_url: str | None, fast: bool) -> Store:
    from feedback.storage import open_store

    if fast and database_url:
        # libpq reads this when it connects: this process's sessions only.
        os.environ["PGOPTIONS"] = (
            os.environ.get("PGOPTIONS", "") + " -c synchronous_commit=off"
        ).strip()
    if fast and not database_url:
        from feedback.storage.sqlite import SqliteStore

        return SqliteStore.open(Path(data_dir), synchronous="OFF")
    return open_store(data_dir, database_url)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--data", help="data folder of the SQLite store (made if missing)")
    parser.add_argument("--database", help="postgresql://... instead of the SQLite store")
    parser.add_argument("--count", type=int, default=1_000_000)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--days", type=int, default=30)
    parser.add_argument(
        "--end",
        help="UTC time of the newest report (default: now); give it to "
        "make the same reports again",
    )
    parser.add_argument("--fast", action="store_true", help="no sync per report (generated data)")
    parser.add_argument(
        "--bulk",
        action="store_true",
        help="1000 reports per transaction, written into the engine's tables; " "implies --fast",
    )
    args = parser.parse_args()
    if not args.data and not args.database:
        parser.error("give --data DIR or --database URL")
    if args.count < 0 or args.days < 1:
        parser.error("--count must be 0 or more and --days 1 or more")
    end = None
    if args.end:
        try:
            end = dt.datetime.fromisoformat(args.end.replace("Z", "+00:00"))
        except ValueError:
            parser.error(f"--end {args.end!r} is not an ISO-8601 time such as 2026-12-15T00:00:00Z")
        if end.tzinfo is None:
            end = end.replace(tzinfo=UTC)
    store = open_for_generation(args.data, args.database, args.fast or args.bulk)
    started = time.monotonic()

    def progress(added: int, skipped: int) -> None:
        done = added + skipped
        rate = done / max(time.monotonic() - started, 1e-9)
        print(
            f"{done:,} of {args.count:,} ({added:,} added, {skipped:,} already there), "
            f"{rate:,.0f} reports/s",
            flush=True,
        )

    try:
        reports = generate(args.count, args.seed, end, args.days)
        if args.bulk:

            def every_ten_batches(added: int, skipped: int) -> None:
                if (added + skipped) % 10000 == 0:
                    progress(added, skipped)

            added, skipped = bulk_fill(store, reports, progress=every_ten_batches)
        else:
            added, skipped = fill(store, reports, progress)
    finally:
        store.close()
    print(
        f"done: {added:,} added, {skipped:,} already there, in {time.monotonic() - started:,.0f} s"
    )


if __name__ == "__main__":
    main()
