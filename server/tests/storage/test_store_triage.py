"""The engines' triage queries on a seeded store of known numbers (tests/triage_seed.py):
top signatures with their senders and times, the previous window's counts, buckets, runtime
sums, every filter alone and combined, the streamed rows, recomputation of signatures, and
an upgraded version 1 store that reads until the recomputation fills it in."""
from __future__ import annotations

import datetime as dt

import pytest

import triage_seed as seed
from feedback.storage.base import ReportFilter, format_received
from feedback.triage.facts import triage_of
from feedback.triage.runtimes import family_bit
from feedback.triage.signature import signature_id

NOW = dt.datetime(2026, 12, 15, 12, 20, tzinfo=dt.timezone.utc)
A, B, C = (signature_id(s) for s in (seed.SIG_A, seed.SIG_B, seed.SIG_C))


def t(hours: float) -> str:
    return format_received(NOW - dt.timedelta(hours=hours))


@pytest.fixture
def seeded(store):
    seed.fill(store, NOW)
    return store


@pytest.mark.parametrize(
    "hours, total, expected",
    [
        (24, 9, [(A, seed.SIG_A, 6, 5, t(23), t(1.5)), (B, seed.SIG_B, 3, 3, t(4), t(2))]),
        (48, 14, [(A, seed.SIG_A, 8, 6, t(40), t(1.5)), (B, seed.SIG_B, 6, 5, t(47), t(2))]),
        (
            None,
            15,
            [
                (A, seed.SIG_A, 8, 6, t(40), t(1.5)),
                (B, seed.SIG_B, 6, 5, t(47), t(2)),
                (C, seed.SIG_C, 1, 0, t(240), t(240)),
            ],
        ),
    ],
)
def test_top_signatures_of_a_window(seeded, hours, total, expected):
    got_total, rows = seeded.signature_rows(
        None if hours is None else t(hours), format_received(NOW)
    )
    assert got_total == total
    assert [tuple(r) for r in rows] == expected


def test_counts_of_the_previous_window_and_one_signature(seeded):
    assert seeded.signature_counts([A, B, "0" * 16], t(48), t(24)) == {A: 2, B: 3, "0" * 16: 0}
    assert tuple(seeded.signature_row(A, t(24), format_received(NOW))) == (
        A,
        seed.SIG_A,
        6,
        5,
        t(23),
        t(1.5),
    )
    assert seeded.signature_row(C, t(24), format_received(NOW)).count == 0
    assert seeded.signature_row("f" * 16, None, format_received(NOW)) is None
    assert seeded.first_received() == t(240)


def test_buckets_per_hour_and_per_day(seeded):
    end = format_received(NOW)
    assert sorted(seeded.bucket_counts(13, t(24), end, A)) == [
        ("2026-12-14T13", 1),
        ("2026-12-14T16", 1),
        ("2026-12-15T07", 2),
        ("2026-12-15T10", 2),
    ]
    assert sorted(seeded.bucket_counts(10, None, end)) == [
        ("2026-12-05", 1),
        ("2026-12-13", 2),
        ("2026-12-14", 5),
        ("2026-12-15", 7),
    ]


def test_runtime_sums_overall_and_per_signature(seeded):
    bits = [family_bit("vc14-x86"), family_bit("vc14-x64")]
    end = format_received(NOW)
    assert seeded.family_sums(t(24), end, bits) == (9, [3, 9])
    assert seeded.family_sums(t(24), end, bits, A) == (6, [0, 6])
    assert seeded.family_sums(None, end, bits, C) == (
        0,
        [0, 0],
    )  # an unreadable inventory is unknown


def ids(rows):
    return sorted(int(r.id[-12:]) for r in rows)


@pytest.mark.parametrize(
    "where, expected",
    [
        (ReportFilter(), list(range(15))),
        (ReportFilter(signature_id=B), [8, 9, 10, 11, 12, 13]),
        (
            ReportFilter(start=t(24), end=t(2)),
            [2, 3, 4, 5, 9, 10],
        ),  # start inclusive, end exclusive
        (ReportFilter(sender="S1"), [0, 1, 6]),  # any letter case
        (ReportFilter(text="Шейдера"), [0]),  # a comment's word, in any letter case
        (ReportFilter(text="texturepool"), [0, 1, 2, 3, 4, 5, 6, 7]),  # a word of the log's head
        (ReportFilter(text="texturepool crashed"), [1]),  # every word
        (ReportFilter(text='"unbalanced (AND NOT'), []),  # never read as a query language
        (ReportFilter(runtime=family_bit("vc14-x86")), [8, 9, 10, 11, 12, 13]),
        (ReportFilter(missing=family_bit("vc14-x86")), [0, 1, 2, 3, 4, 5, 6, 7]),
        (ReportFilter(signature_id=A, sender="s1", start=t(24), text="texturepool"), [0, 1]),
    ],
)
def test_filters_alone_and_combined(seeded, where, expected, monkeypatch):
    assert ids(seeded.filtered_page(where, limit=100)) == expected
    assert ids(seeded.filtered_rows(where, batch=4)) == expected
    if where.text is not None:
        # A search with more matches than the engine sorts reads them in time order instead,
        # testing each row against the set of matches or, with still more, on its own.
        from feedback.storage import postgresql_triage, sqlite_triage

        engine, reads = (
            (sqlite_triage, [{"SEARCH_SORTED": 0, "SEARCH_DENSE": 2}, {"SEARCH_DENSE": 0}])
            if hasattr(seeded, "path")
            else (postgresql_triage, [{"SEARCH_SORTED": 0}, {"SEARCH_SET": 0}])
        )
        newest = [
            r.id
            for r in seeded.filtered_page(ReportFilter(), limit=100)
            if int(r.id[-12:]) in expected
        ]
        for read in reads:
            for name, value in read.items():
                monkeypatch.setattr(engine, name, value)
            assert ids(seeded.filtered_page(where, limit=100)) == expected, read
            assert [r.id for r in seeded.filtered_page(where, limit=2)] == newest[:2], read
            assert ids(seeded.filtered_rows(where, batch=4)) == expected, read


def test_filtered_list_is_newest_first_and_pages(seeded):
    first = seeded.filtered_page(ReportFilter(), offset=0, limit=4)
    second = seeded.filtered_page(ReportFilter(), offset=4, limit=4)
    assert [r.id[-2:] for r in first + second] == ["00", "01", "08", "09", "10", "02", "03", "04"]
    row = first[0]
    assert (row.sender, row.signature, row.signature_id) == ("s1", seed.SIG_A, A)
    assert row.comment.decode().startswith("=SUM(A1:A9)")
    # Going on from the last row shown gives what the offset gives, however deep.
    every = seeded.filtered_page(ReportFilter(), limit=100)
    for n in range(1, len(every)):
        cursor = (every[n - 1].received, every[n - 1].id)
        assert seeded.filtered_page(ReportFilter(), limit=4, before=cursor) == every[n : n + 4]
        assert (
            seeded.filtered_page(ReportFilter(), offset=99, limit=4, before=cursor)
            == every[n : n + 4]
        )
    # A cursor whose row is not there goes on with everything older than its time.
    assert (
        seeded.filtered_page(ReportFilter(), limit=100, before=(every[3].received, "no such id"))
        == every[4:]
    )
    assert [
        r.id
        for r in seeded.filtered_page(
            ReportFilter(signature_id=A), limit=2, before=(every[0].received, every[0].id)
        )
    ] == [r.id for r in every[1:] if r.signature_id == A][:2]
    streamed = list(seeded.filtered_rows(ReportFilter(), batch=2))
    assert [r.id for r in streamed] == [
        r.id for r in seeded.filtered_page(ReportFilter(), limit=100)
    ]


def test_reports_stored_without_triage_get_it_from_a_recomputation(store):
    """As after an upgrade: stored reports have no signature and no text until recomputed,
    and the recomputation reads the log from the store."""
    for report_id, received, sender, parts in seed.seeded(NOW):
        store.add_report(report_id, format_received(received), sender, parts)
    assert store.signature_rows(None, format_received(NOW))[1] == []
    assert store.filtered_page(ReportFilter(text="texturepool")) == []
    from feedback.triage.resign import resign

    rows = []

    def save(batch):
        rows.extend(batch)
        store.save_triage(
            [
                (rid, triage_of(lambda name, rid=rid: store.part_reader(rid, name)))
                for rid, _, _ in batch
            ]
        )

    done = resign(store.report_ids, lambda rid: store.part_reader(rid, "log"), save, batch=4)
    assert done.done == 15
    total, top = store.signature_rows(None, format_received(NOW))
    assert [(r.signature, r.count) for r in top] == [
        (seed.SIG_A, 8),
        (seed.SIG_B, 6),
        (seed.SIG_C, 1),
    ]
    assert ids(store.filtered_page(ReportFilter(text="texturepool"))) == list(range(8))
    # Again, as after a change of rules: no text is indexed twice.
    store.save_triage(
        [
            (rid, triage_of(lambda name, rid=rid: store.part_reader(rid, name)))
            for rid in store.report_ids()
        ]
    )
    assert ids(store.filtered_page(ReportFilter(text="crashed"))) == [1]


def test_reading_a_log_at_any_offset(store):
    report_id, received, sender, parts = seed.seeded(NOW)[-1]
    store.add_report(report_id, format_received(received), sender, parts)
    size, read_at = store.part_reader(report_id, "log")
    log = seed.log_of("A", 0)
    assert size == len(log)
    assert read_at(0, 10) == log[:10] and read_at(size - 5, 100) == log[-5:]
    assert store.part_reader(report_id, "nothing") is None
