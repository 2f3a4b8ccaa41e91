"""Copying a store into another (a data folder's SQLite into PostgreSQL, and any other pair):
complete, with IDs, receive times, senders and every part's bytes and headers kept; in
memory that does not grow with the store; finished by a second run after an interruption;
and a no-op when run again."""
from __future__ import annotations

import datetime
import tracemalloc

import pytest

from feedback.storage.copy import Copied, copy_store
from store_cases import ENGINES, WHEN, incoming, new_id

MiB = 1 << 20
BIG = 10  # reports with a 4 MiB log: 40 MiB in all


@pytest.fixture(params=ENGINES)
def source(request, new_store):
    """A store of the given engine with reports of every shape in it."""
    src = new_store(request.param)
    for n in range(24):
        big = n < BIG
        log = bytes([n]) * (4 * MiB + n) if big else b"\xff\x00log %d" % n
        parts = [
            (
                "info",
                None,
                "application/json",
                b'Content-Disposition: form-data; name="info"',
                b'{"n":%d}' % n,
            ),
            ("rts", None, None, b"", b"" if n % 2 else b"{}"),
            ("log", f"g\u00e9me {n}.log", "text/plain", b'filename="g\xe9me.log"', log),
            ("comment", None, None, b"", f"comment {n}\n\u2603".encode() if n % 3 else b""),
        ]
        when = WHEN + datetime.timedelta(seconds=n // 2) if n % 5 else "2024-05-01T10:00:00.000Z"
        src.add_report(new_id(), when, None if n % 4 == 0 else f"Sender-{n % 3}", incoming(parts))
    return src


def same_contents(src, dst) -> None:
    ids = src.report_ids(limit=1000)
    assert dst.report_ids(limit=1000) == ids
    for report_id in ids:
        assert dst.get(report_id) == src.get(report_id)
    # Same receive times, so the same pages; reports received in the same millisecond are
    # listed in the order the copy added them, which need not be the order they arrived in.
    assert sorted(dst.page(limit=1000)) == sorted(src.page(limit=1000))
    assert [r.received for r in dst.page(limit=1000)] == [r.received for r in src.page(limit=1000)]
    assert sorted(r.id for r in dst.page(sender="SENDER-1", limit=1000)) == sorted(
        r.id for r in src.page(sender="sender-1", limit=1000)
    )


def test_a_copy_is_complete_in_bounded_memory_and_a_second_run_adds_nothing(source, store):
    tracemalloc.start()
    try:
        done = copy_store(source, store, batch=5)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert done == Copied(24, 0)
    print(f"peak Python memory copying {BIG * 4} MiB of logs: {peak / MiB:.1f} MiB")
    assert peak < 16 * MiB
    same_contents(source, store)
    assert copy_store(source, store, batch=5) == Copied(0, 24)
    same_contents(source, store)


class Interrupted(BaseException):
    """As a Ctrl-C or a stop would end a copy: not an error any code below catches."""


class CutOff:
    """A source that stops partway through the data of one report, as if the copy were
    interrupted there."""

    def __init__(self, src, after_pieces: int):
        self.src, self.left = src, after_pieces

    def __getattr__(self, name):
        return getattr(self.src, name)

    def data_chunks(self, report_id, position, chunk=MiB):
        for piece in self.src.data_chunks(report_id, position, chunk):
            if self.left == 0:
                raise Interrupted()
            self.left -= 1
            yield piece


def test_an_interrupted_copy_is_finished_by_running_it_again(source, store):
    ids = source.report_ids(limit=1000)
    progress = []
    # Each report has three non-empty parts at least; stop within some report's log.
    with pytest.raises(Interrupted):
        copy_store(CutOff(source, after_pieces=30), store, batch=4, progress=progress.append)
    copied = store.report_ids(limit=1000)
    assert 0 < len(copied) < len(ids) and copied == ids[: len(copied)]
    cut = ids[len(copied)]
    assert not store.exists(cut) and store.stored_parts(cut) is None  # nothing of it half-stored
    assert all(p.copied <= len(copied) for p in progress)

    assert copy_store(source, store, batch=4) == Copied(len(ids) - len(copied), len(copied))
    same_contents(source, store)
    assert copy_store(source, store) == Copied(0, len(ids))
