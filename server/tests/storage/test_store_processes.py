"""Several processes, and several threads of one, add reports to one store at once, as the
workers of one server or the nodes of several do: every report is stored exactly once,
whole, and an ID two of them try to take goes to one only. Processes that open a store not
made yet make it together. A report that fails fails alone, and a process killed while
writing loses none it had returned from."""
from __future__ import annotations

import io
import multiprocessing
import os
import queue
import signal
import threading

import pytest

from feedback.storage.base import IncomingPart
from store_cases import (
    WHEN,
    add_from_another_process,
    add_until_killed,
    log_of,
    new_id,
    report_parts,
)

PROCESSES = 4
OWN = 12  # reports each process adds under IDs of its own
SHARED = 4  # IDs every process tries


@pytest.mark.parametrize("start", ["fork", "spawn"])
def test_processes_adding_at_once_store_each_report_once(new_store, start):
    context = multiprocessing.get_context(start)
    place = new_store.place()
    if start == "fork":
        # A store opened and used before the fork, as a server that loads its application
        # before starting its workers has; each child must make connections of its own.
        store = new_store(place=place)
        store.page()
        target = store
    else:
        target = place  # opened by each child, all at once, on an empty place
    own = [[new_id() for _ in range(OWN)] for _ in range(PROCESSES)]
    shared = [new_id() for _ in range(SHARED)]
    barrier = context.Barrier(PROCESSES)
    results = context.Queue()
    children = [
        context.Process(
            target=add_from_another_process, args=(target, own[n] + shared, barrier, results)
        )
        for n in range(PROCESSES)
    ]
    for child in children:
        child.start()
    outcomes = []
    while len(outcomes) < len(children):
        try:
            outcomes.append(results.get(timeout=0.5))
        except queue.Empty:
            assert all(c.exitcode in (None, 0) for c in children), "a process adding reports failed"
    for child in children:
        child.join(timeout=60)
        assert child.exitcode == 0

    stored = [i for done, _ in outcomes for i in done]
    refused = [i for _, taken in outcomes for i in taken]
    assert sorted(stored) == sorted(sum(own, []) + shared)  # each once, shared ones by one process
    assert sorted(refused) == sorted(shared * (PROCESSES - 1))

    store = new_store(place=place)
    listed = [r.id for r in store.page(limit=1000)]
    assert sorted(listed) == sorted(stored)
    assert store.report_ids(limit=1000) == sorted(stored)
    assert sum(len(store.page(sender=f"sender-{k}", limit=1000)) for k in range(3)) == len(stored)
    for report_id in stored:
        size, pieces = store.part_chunks(report_id, "log")
        data = b"".join(pieces)
        assert data in (log_of(report_id), log_of(report_id, large=True)) and size == len(data)


class HeldOpen(io.BytesIO):
    """Part data whose first read waits until the other threads are on their way: the
    report is being written while theirs queue up behind it."""

    def __init__(self, data, others_started):
        super().__init__(data)
        self.others_started = others_started

    def read(self, *args):
        self.others_started.wait(timeout=60)
        return super().read(*args)


def test_threads_adding_at_once_each_get_their_own_outcome(store):
    taken = new_id()
    store.add_report(taken, WHEN, "first", report_parts())
    good = [new_id() for _ in range(8)]
    short = new_id()
    others_started = threading.Barrier(
        len(good) + 2
    )  # every thread, the held one at its first read
    outcomes = {}

    def add(report_id, parts):
        if report_id != good[0]:
            others_started.wait(timeout=60)
        try:
            store.add_report(report_id, WHEN, "s", parts)
            outcomes[report_id] = "stored"
        except Exception as error:
            outcomes[report_id] = type(error).__name__

    held = report_parts()
    held[2] = IncomingPart("log", None, None, b"", 5, HeldOpen(b"held!", others_started))
    cut = report_parts()
    cut[2] = IncomingPart("log", None, None, b"", 100, io.BytesIO(b"too short"))
    jobs = (
        [(good[0], held)]
        + [(i, report_parts(log=i.encode())) for i in good[1:]]
        + [(short, cut), (taken, report_parts())]
    )
    threads = [threading.Thread(target=add, args=job) for job in jobs]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=120)
        assert not thread.is_alive()

    assert outcomes == {
        **{i: "stored" for i in good},
        short: "ValueError",
        taken: "DuplicateReport",
    }
    assert sorted(store.report_ids()) == sorted(good + [taken])
    assert store.get(taken).sender == "first"
    assert store.get(good[0]).parts[2].data == b"held!"
    assert all(store.get(i).parts[2].data == i.encode() for i in good[1:])


def test_a_killed_process_loses_no_report_it_had_answered(new_store):
    place = new_store.place()
    new_store(place=place)
    context = multiprocessing.get_context("spawn")
    receiving, announce = context.Pipe(duplex=False)
    child = context.Process(target=add_until_killed, args=(place, announce))
    child.start()
    answered = []
    while len(answered) < 5:
        assert receiving.poll(60), "no report was stored"
        answered.append(receiving.recv())
    os.kill(child.pid, signal.SIGKILL)  # most likely in the middle of writing the next one
    child.join(timeout=60)
    assert child.exitcode == -signal.SIGKILL
    while receiving.poll(0):
        answered.append(receiving.recv())

    store = new_store(place=place)
    stored = store.report_ids(limit=1000)
    assert set(answered) <= set(stored) and len(stored) <= len(answered) + 1
    for report_id in stored:  # all whole, the one it was writing included if it got that far
        assert store.get(report_id).parts[2].data == log_of(report_id, large=True)
    report_id = new_id()
    store.add_report(report_id, WHEN, None, report_parts())  # and the store takes more
    assert store.exists(report_id)
