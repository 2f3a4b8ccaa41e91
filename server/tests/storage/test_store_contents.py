"""What a store gives back of what it was given, on both engines: whole reports, the list
pages, the overview of one report, part data in pieces, and unknown or refused IDs."""
from __future__ import annotations

import datetime
import io
import math

import pytest

from feedback.storage.base import DuplicateReport, IncomingPart, Part, StoredPart
from store_cases import WHEN, incoming, new_id, report_parts

MiB = 1 << 20
# Crosses the 1 MiB pieces both engines write in, and ends off a piece boundary.
LOG = bytes(range(256)) * (10 * 1024) + b"\x00\xff\xfe end"


def test_a_report_comes_back_byte_for_byte(store):
    parts = [
        (
            "info",
            None,
            "application/json",
            b'Content-Disposition: form-data; name="info"\r\nContent-Type: application/json',
            '{"sender":"Zo\u00eb-\u4e16\u754c","platform":"PC"}'.encode(),
        ),
        ("rts", None, None, b'Content-Disposition: form-data; name="rts"', b""),
        (
            "log",
            "crash \u00e9t\u00e9.log",
            "application/octet-stream",
            b'Content-Disposition: form-data; name="log"; filename="crash \xe9t\xe9.log"',
            LOG,
        ),
        (
            "comment",
            None,
            "text/plain; charset=latin-1",
            b'Content-Disposition: form-data; name="comment"',
            b"",
        ),
    ]
    report_id = new_id()
    store.add_report(report_id, WHEN, "Zo\u00eb-\u4e16\u754c", incoming(parts))

    report = store.get(report_id)
    assert report.id == report_id
    assert report.received == "2026-03-01T12:00:00.123Z"
    assert report.sender == "Zo\u00eb-\u4e16\u754c"
    assert report.parts == [Part(*p) for p in parts]
    assert store.exists(report_id)

    received, sender, stored = store.stored_parts(report_id)
    assert (received, sender) == (report.received, report.sender)
    assert stored == [StoredPart(i, p[0], p[1], p[2], p[3], len(p[4])) for i, p in enumerate(parts)]
    for i, p in enumerate(parts):
        assert b"".join(store.data_chunks(report_id, i)) == p[4]


@pytest.mark.parametrize(
    "received, stored",
    [
        (
            datetime.datetime(
                2026, 3, 1, 14, 0, 0, 999999, tzinfo=datetime.timezone(datetime.timedelta(hours=2))
            ),
            "2026-03-01T12:00:00.999Z",
        ),
        ("2024-05-01T10:00:00.000Z", "2024-05-01T10:00:00.000Z"),  # as another store gave it
    ],
    ids=["time", "stored-form"],
)
def test_receive_times_are_kept_in_utc(store, received, stored):
    report_id = new_id()
    store.add_report(report_id, received, None, report_parts())
    assert store.get(report_id).received == stored
    assert store.get(report_id).sender is None


def test_unknown_ids_are_not_found(store):
    known = new_id()
    store.add_report(known, WHEN, "s", report_parts())
    unknown = new_id()
    assert store.get(unknown) is None
    assert not store.exists(unknown)
    assert store.overview(unknown, {"log": 10}) is None
    assert store.part_chunks(unknown, "log") is None
    assert store.part_chunks(known, "no-such-part") is None
    assert store.stored_parts(unknown) is None
    assert list(store.data_chunks(unknown, 0)) == []
    assert list(store.data_chunks(known, 9)) == []
    # What people paste into a search box is not always an ID.
    for text in (
        "",
        "not an id",
        known.upper(),
        "'; DROP TABLE reports; --",
        "\u00e9\u00e9",
        known + "\x00",
        "\x00",
        "\udcff" + known,
    ):
        assert (
            not store.exists(text) and store.get(text) is None and store.overview(text, {}) is None
        )
        assert store.part_chunks(text, "log") is None and store.stored_parts(text) is None
    assert store.part_chunks(known, "log\udcff") is None and store.page(sender="s\udcff") == []
    with pytest.raises(ValueError):
        store.add_report("\x00" + known, WHEN, None, report_parts())


def test_a_taken_id_is_refused_and_the_first_report_kept(store):
    report_id = new_id()
    store.add_report(report_id, WHEN, "first", report_parts(log=b"first"))
    with pytest.raises(DuplicateReport):
        store.add_report(report_id, WHEN, "second", report_parts(log=b"second"))
    report = store.get(report_id)
    assert report.sender == "first" and report.parts[2].data == b"first"
    assert [r.id for r in store.page()] == [report_id]


@pytest.mark.parametrize(
    "size, data", [(10, b"12345"), (3 * MiB, b"x" * (2 * MiB + 5))], ids=["small", "large"]
)
def test_a_part_shorter_than_its_size_stores_nothing(store, size, data):
    parts = report_parts()
    parts[2] = IncomingPart("log", None, None, b"", size, io.BytesIO(data))
    report_id = new_id()
    with pytest.raises(ValueError):
        store.add_report(report_id, WHEN, "s", parts)
    assert (
        not store.exists(report_id) and store.page() == [] and store.stored_parts(report_id) is None
    )
    store.add_report(report_id, WHEN, "s", report_parts())  # nothing of it is in the way
    assert store.exists(report_id)


def test_pages_list_newest_first_by_sender_in_any_case(store):
    sender = "3F2B8C1E-9A47-4D0B-B6E2-71C5D08A9F34"
    added = []  # (id, sender, comment), oldest first
    for minute, who in enumerate([sender, "other", None, sender.lower(), sender, "other", sender]):
        report_id = new_id()
        comment = f"comment {minute}\nsecond line".encode()
        store.add_report(
            report_id, WHEN + datetime.timedelta(minutes=minute), who, report_parts(comment=comment)
        )
        added.append((report_id, who, comment))
    # Two received in the same millisecond: the later arrival is listed first.
    same = [new_id(), new_id()]
    for report_id in same:
        store.add_report(
            report_id, WHEN + datetime.timedelta(hours=1), None, report_parts(comment=b"")
        )
        added.append((report_id, None, b""))
    newest_first = added[::-1]

    listed = store.page()
    assert [r.id for r in listed] == [a[0] for a in newest_first]
    assert listed[0].id == same[1] and listed[1].id == same[0]
    for row, (report_id, who, comment) in zip(listed, newest_first):
        assert row.sender_head == (who.encode() if who is not None else None)
        assert row.sender_size == (len(who) if who is not None else 0)
        assert row.comment_head == comment
    assert listed[2].received == "2026-03-01T12:06:00.123Z"

    assert [r.id for r in store.page(offset=2, limit=3)] == [a[0] for a in newest_first[2:5]]
    assert store.page(offset=100) == []
    mine = [a[0] for a in newest_first if a[1] is not None and a[1].lower() == sender.lower()]
    for asked in (sender, sender.lower(), "3f2B8c1E-9A47-4d0b-B6E2-71c5d08a9f34"):
        assert [r.id for r in store.page(sender=asked)] == mine
    assert [r.id for r in store.page(sender=sender, offset=1, limit=2)] == mine[1:3]
    assert store.page(sender="3f2b8c1e") == []  # whole senders only
    assert [r.id for r in store.page(sender="OTHER")] == [
        a[0] for a in newest_first if a[1] == "other"
    ]

    recent = store.list_recent(3)
    assert [(r.id, r.sender) for r in recent] == [(a[0], a[1]) for a in newest_first[:3]]
    assert recent[0].size == len(b'{"sender":"s"}') + len(b"{}") + len(b"log")


def test_pages_read_only_the_first_bytes_of_a_long_sender_and_comment(store):
    long_sender = "\u00e9" * 4999 + "x"  # 9,999 bytes of UTF-8
    comment = b"first line\n" + b"c" * (3 * MiB)
    report_id = new_id()
    store.add_report(report_id, WHEN, long_sender, report_parts(comment=comment))
    [row] = store.page(sender_head=7, comment_head=20)
    assert row.sender_head == long_sender.encode()[:7] and row.sender_size == 9_999
    assert row.comment_head == comment[:20]
    [row] = store.page()
    assert len(row.sender_head) == 1024 and len(row.comment_head) == 512
    assert [r.id for r in store.page(sender=long_sender[:-1] + "X")] == [report_id]
    # Letter case is ASCII's only, on both engines alike: installation IDs are hex.
    assert store.page(sender=long_sender.upper()) == []


def test_overview_gives_sizes_and_the_first_bytes_asked_for(store):
    info = b'{"sender":"abc","platform":"PC"}'
    report_id = new_id()
    store.add_report(
        report_id, WHEN, "abc", report_parts(info=info, rts=b"", log=LOG, comment=b"hello")
    )
    seen = store.overview(
        report_id,
        {"info": 4, "log": MiB + 100, "comment": 1000, "rts": 10, "absent": 5},
        sender_head=2,
    )
    assert (seen.id, seen.received, seen.sender_head, seen.sender_size) == (
        report_id,
        "2026-03-01T12:00:00.123Z",
        b"ab",
        3,
    )
    assert list(seen.parts) == ["info", "rts", "log", "comment"]
    assert [(p.name, p.size, p.head) for p in seen.parts.values()] == [
        ("info", len(info), info[:4]),
        ("rts", 0, b""),
        ("log", len(LOG), LOG[: MiB + 100]),
        ("comment", 5, b"hello"),
    ]
    assert store.overview(report_id, {}).parts["log"].head == b""

    report_id = new_id()
    store.add_report(report_id, WHEN, None, report_parts())
    seen = store.overview(report_id, {})
    assert (seen.sender_head, seen.sender_size) == (None, 0)


@pytest.mark.parametrize("chunk", [64 * 1024, MiB, 3 * MiB, 4 * MiB])
def test_part_data_is_read_back_in_pieces(store, chunk):
    report_id = new_id()
    store.add_report(report_id, WHEN, None, report_parts(log=LOG, comment=b""))
    size, pieces = store.part_chunks(report_id, "log", chunk)
    pieces = list(pieces)
    assert size == len(LOG) and b"".join(pieces) == LOG
    assert all(0 < len(p) <= chunk for p in pieces)
    assert len(pieces) >= math.ceil(len(LOG) / chunk)
    size, pieces = store.part_chunks(report_id, "comment")
    assert size == 0 and b"".join(pieces) == b""


def test_a_slow_download_does_not_hold_the_store(store):
    report_id = new_id()
    store.add_report(report_id, WHEN, None, report_parts(log=LOG))
    size, pieces = store.part_chunks(report_id, "log", MiB)
    first = next(pieces)
    # Others write and read while the download waits for its reader.
    other = new_id()
    store.add_report(other, WHEN, None, report_parts())
    assert store.exists(other) and len(store.page()) == 2
    assert first + b"".join(pieces) == LOG


def test_report_ids_come_in_order_in_batches(store):
    ids = sorted(new_id() for _ in range(7))
    for report_id in ids:
        store.add_report(report_id, WHEN, None, report_parts())
    assert store.report_ids() == ids
    assert store.report_ids(limit=3) == ids[:3]
    assert store.report_ids(after=ids[2], limit=3) == ids[3:6]
    assert store.report_ids(after=ids[-1]) == []
