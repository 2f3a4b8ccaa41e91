"""Several processes add reports to one store at once, as the workers of one server or the
nodes of several do: every report is stored exactly once, whole, and an ID two of them
try to take goes to one only. Processes that open a store not made yet make it together."""
from __future__ import annotations

import multiprocessing
import queue

import pytest

from store_cases import add_from_another_process, log_of, new_id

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
    children = [context.Process(target=add_from_another_process,
                                args=(target, own[n] + shared, barrier, results)) for n in range(PROCESSES)]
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
