"""The report generator on a small store of the real SQLite engine: the reports it says it
made are stored, the same seed makes the same reports, a rerun adds none, the bulk path
stores what the intake's path stores, triage and counts included, and every
failure template groups into exactly one signature however its addresses, times, paths and
numbers vary."""
import datetime as dt
from collections import defaultdict

from feedback.storage import open_store
from feedback.triage import runtimes, signature
from tools import generate_reports as gen

END = dt.datetime(2026, 12, 15, tzinfo=dt.timezone.utc)


def test_generated_reports_are_stored_and_group_by_template(tmp_path):
    reports = list(gen.generate(1500, seed=7, end=END, days=30, senders=75))
    assert [r.report_id for r in reports[:5]] == [
        r.report_id for r in gen.generate(5, seed=7, end=END, senders=75)
    ]
    assert len({r.report_id for r in reports}) == 1500
    assert all(END - dt.timedelta(days=30) <= r.received <= END for r in reports)
    assert 20 < len({r.sender for r in reports}) <= 75

    signatures = defaultdict(set)
    for r in reports:
        log = dict((name, data) for name, _, _, data in r.parts)["log"]
        signatures[r.template].add(signature.signature_of_bytes(log))
    assert {t: s for t, s in signatures.items() if len(s) != 1} == {}
    texts = [next(iter(s)) for s in signatures.values()]
    assert len(set(texts)) == len(texts)  # no two templates share a signature
    assert {"av-render", "msvcp140", "patch", "empty", "binary", "no-failure"} <= set(signatures)
    assert signatures["binary"] == {"(log is not text)"} and signatures["empty"] == {"(empty log)"}
    assert all(
        END - r.received < dt.timedelta(days=gen.NEW_DAYS) for r in reports if r.template == "patch"
    )

    # The runtime failure strikes only machines without the 2015-2022 x86 runtime, and the
    # rule marks that family for it, counted over machines: counted over reports, a machine
    # that crashed often would count as many and chance would mark others too.
    machines = {}
    for r in reports:
        machines.setdefault(r.template, {})[r.sender] = runtimes.families_of(
            dict((n, d) for n, _, _, d in r.parts)["rts"]
        )
    every = {s: f for by_sender in machines.values() for s, f in by_sender.items()}
    assert all(f is not None for f in every.values())
    msvcp = [
        f
        for r in reports
        if r.template == "msvcp140"
        for f in [runtimes.families_of(dict((n, d) for n, _, _, d in r.parts)["rts"])]
    ]
    assert msvcp and all("vc14-x86" not in f for f in msvcp)
    rows = runtimes.runtime_shares(
        runtimes.count_families(msvcp),
        runtimes.count_families(
            runtimes.families_of(dict((n, d) for n, _, _, d in r.parts)["rts"]) for r in reports
        ),
        runtimes.count_families(machines["msvcp140"].values()),
        runtimes.count_families(every.values()),
    )
    assert [r.family.key for r in rows if r.marked] == ["vc14-x86"]
    assert rows[-2].share == 0.0 and rows[-2].window_share > 0.7

    store = open_store(tmp_path / "data")
    try:
        added, skipped = gen.fill(store, iter(reports[:300]))
        assert (added, skipped) == (300, 0)
        assert gen.fill(store, gen.generate(320, seed=7, end=END, days=30, senders=75)) == (20, 300)
        first = store.get(reports[0].report_id)
        assert first.sender == reports[0].sender
        assert [(p.name, p.filename, p.content_type, p.data) for p in first.parts] == reports[
            0
        ].parts
        assert len(store.report_ids(limit=1000)) == 320
    finally:
        store.close()


def stored(store, ids):
    return [store.get(i) for i in ids]


def triaged(store):
    """What the triage pages read: the ranking with its counts, senders and times, the
    runtime sums, and a text search's list."""
    from feedback.storage.base import ReportFilter, format_received

    end = format_received(END + dt.timedelta(hours=1))
    bits = [runtimes.family_bit(f.key) for f in runtimes.FAMILIES]
    return (
        store.signature_rows(None, end),
        store.family_sums(None, end, bits),
        store.bucket_counts(10, None, end),
        [t.id for t in store.filtered_page(ReportFilter(text="texture"), limit=1000)],
    )


def test_the_bulk_path_stores_what_add_report_stores(tmp_path):
    reports = list(gen.generate(250, seed=3, end=END, senders=20))
    one, bulk = open_store(tmp_path / "one"), open_store(tmp_path / "bulk")
    try:
        gen.fill(one, iter(reports))
        assert gen.bulk_fill(bulk, iter(reports[:100]), batch=40) == (100, 0)
        assert gen.bulk_fill(bulk, iter(reports), batch=40) == (150, 100)
        ids = [r.report_id for r in reports]
        assert stored(bulk, ids) == stored(one, ids)
        assert bulk.page(limit=5) == one.page(limit=5)
        assert triaged(bulk) == triaged(one) and triaged(one)[0][0] == 250
    finally:
        one.close()
        bulk.close()


def test_the_bulk_path_on_postgresql(tmp_path):
    from postgres_cluster import PostgresCluster

    reports = list(gen.generate(120, seed=4, end=END, senders=10))
    ids = [r.report_id for r in reports]
    with PostgresCluster({"fsync": "off"}) as cluster:
        one, bulk = open_store(None, cluster.create_database()), open_store(
            None, cluster.create_database()
        )
        try:
            gen.fill(one, iter(reports))
            assert gen.bulk_fill(bulk, iter(reports[:50]), batch=30) == (50, 0)
            assert gen.bulk_fill(bulk, iter(reports), batch=30) == (70, 50)
            assert stored(bulk, ids) == stored(one, ids)
            assert triaged(bulk) == triaged(one) and triaged(one)[0][0] == 120
            assert bulk.page(limit=5, sender=reports[0].sender.upper()) == one.page(
                limit=5, sender=reports[0].sender
            )
        finally:
            one.close()
            bulk.close()
