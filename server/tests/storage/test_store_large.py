"""A part as large as a report may be goes into a store from a file and comes back out in
pieces, with Python's memory staying far below its size all the way. tracemalloc sees what
Python allocates, which is where a whole copy of a part would show; the resident memory of
a whole server under load is the benchmark's to show."""
from __future__ import annotations

import hashlib
import os
import tracemalloc

import pytest

from feedback.storage.base import IncomingPart
from store_cases import WHEN, new_id, report_parts

MiB = 1 << 20
SIZE = 64 * MiB - 3  # not a whole number of pieces


@pytest.fixture(scope="module")
def big_file(tmp_path_factory):
    """SIZE bytes of data that does not compress, each MiB different, and its digest."""
    path = tmp_path_factory.mktemp("big") / "log.bin"
    block = os.urandom(MiB)
    digest = hashlib.sha256()
    with open(path, "wb") as out:
        left, n = SIZE, 0
        while left:
            piece = (n.to_bytes(8, "little") + block[8:])[:left]
            out.write(piece)
            digest.update(piece)
            left -= len(piece)
            n += 1
    return path, digest.hexdigest()


def peak_during(action):
    tracemalloc.start()
    try:
        tracemalloc.reset_peak()
        before = tracemalloc.get_traced_memory()[0]
        result = action()
        return result, tracemalloc.get_traced_memory()[1] - before
    finally:
        tracemalloc.stop()


def test_a_64_mib_part_is_streamed_in_and_out(store, big_file):
    path, digest = big_file
    report_id = new_id()
    parts = report_parts()
    with open(path, "rb") as data:
        parts[2] = IncomingPart("log", "game.log", "text/plain", b"", SIZE, data)
        _, peak_in = peak_during(lambda: store.add_report(report_id, WHEN, "s", parts))

    def read_back():
        size, pieces = store.part_chunks(report_id, "log")
        seen = hashlib.sha256()
        count = 0
        for piece in pieces:
            seen.update(piece)
            count += len(piece)
        return size, count, seen.hexdigest()

    (size, count, seen), peak_out = peak_during(read_back)
    assert (size, count, seen) == (SIZE, SIZE, digest)
    print(
        f"peak Python memory for a {SIZE / MiB:.0f} MiB part: writing {peak_in / MiB:.1f} MiB, "
        f"reading {peak_out / MiB:.1f} MiB"
    )
    assert peak_in < 8 * MiB
    assert peak_out < 16 * MiB

    with open(path, "rb") as data:
        head = data.read(4096)
    assert store.overview(report_id, {"log": 4096}).parts["log"] == ("log", SIZE, head)
    assert store.list_recent(1)[0].size == SIZE + len(b'{"sender":"s"}{}comment')
