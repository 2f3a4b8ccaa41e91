"""Reports for the storage tests, made the way the intake hands them over."""
from __future__ import annotations

import datetime
import io
import uuid

from feedback.storage.base import IncomingPart

ENGINES = ("sqlite", "postgresql")
WHEN = datetime.datetime(2026, 3, 1, 12, 0, 0, 123456, tzinfo=datetime.timezone.utc)


def new_id() -> str:
    return str(uuid.uuid4())


def incoming(parts) -> list[IncomingPart]:
    """IncomingParts from (name, data) or (name, filename, content_type, headers, data)."""
    made = []
    for part in parts:
        name, filename, content_type, headers, data = (
            part
            if len(part) == 5
            else (
                part[0],
                None,
                None,
                b'Content-Disposition: form-data; name="%s"' % part[0].encode(),
                part[1],
            )
        )
        made.append(
            IncomingPart(name, filename, content_type, headers, len(data), io.BytesIO(data))
        )
    return made


def report_parts(
    info=b'{"sender":"s"}', rts=b"{}", log=b"log", comment=b"comment"
) -> list[IncomingPart]:
    return incoming([("info", info), ("rts", rts), ("log", log), ("comment", comment)])


def log_of(report_id: str, large: bool = False) -> bytes:
    """A log that tells which report it belongs to, over more than one piece if large."""
    unit = report_id.encode() + b"\n"
    return unit * ((3 << 19) // len(unit) + 1 if large else 3)


def add_from_another_process(store_or_place, ids, barrier, results) -> None:
    """Adds a report under each ID, all processes starting at once; puts on results the
    IDs this process stored and those it was refused as taken. store_or_place is a store
    inherited over a fork, or where to open one: (data folder, database URL)."""
    from feedback.storage import open_store
    from feedback.storage.base import DuplicateReport

    store = store_or_place if not isinstance(store_or_place, tuple) else None
    barrier.wait()
    if store is None:
        store = open_store(*store_or_place)
    stored, refused = [], []
    for n, report_id in enumerate(ids):
        try:
            store.add_report(
                report_id,
                WHEN,
                f"SENDER-{n % 3}",
                report_parts(log=log_of(report_id, large=n % 5 == 0)),
            )
            stored.append(report_id)
        except DuplicateReport:
            refused.append(report_id)
    store.close()
    results.put((stored, refused))


def add_until_killed(place, announce) -> None:
    """Adds reports with large logs one after another, sending each ID on announce once
    add_report has returned for it (when the intake would answer 200), until killed."""
    from feedback.storage import open_store

    store = open_store(*place)
    while True:
        report_id = new_id()
        store.add_report(report_id, WHEN, "s", report_parts(log=log_of(report_id, large=True)))
        announce.send(report_id)
