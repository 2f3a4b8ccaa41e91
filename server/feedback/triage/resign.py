"""Recomputing every stored signature after the rules changed, in batches of report IDs, so
that memory stays bounded whatever the store's size and a stopped run goes on from the last
batch it finished.

The storage engine supplies three calls: the IDs in ascending order after a given one (as
Store.report_ids), a bounded reader of one report's log, and a write of one batch of
signatures in one transaction.
"""
from __future__ import annotations

from typing import Callable, NamedTuple

from .signature import NO_LOG, Rules, default_rules, signature_id, signature_of_log

LogReader = Callable[[int, int], bytes]


class Resigned(NamedTuple):
    done: int  # reports given a signature by this run
    last_id: str | None  # the last ID of the last finished batch: resume after it


def resign(
    report_ids: Callable[[str | None, int], list[str]],
    open_log: Callable[[str], tuple[int, LogReader] | None],
    save: Callable[[list[tuple[str, str, str]]], None],
    rules: Rules | None = None,
    after: str | None = None,
    batch: int = 500,
    progress: Callable[[Resigned], None] | None = None,
) -> Resigned:
    """Gives every report after `after` its signature under `rules`. open_log(id) returns the
    log's size and a read_at(offset, length) for it, or None for a report without a log
    part, which gets NO_LOG. save gets (id, signature, signature_id) for one batch; progress is called after each
    saved batch with what a later run resumes from."""
    rules = rules or default_rules()
    done = 0
    while True:
        ids = report_ids(after, batch)
        if not ids:
            return Resigned(done, after)
        rows = []
        for report_id in ids:
            found = open_log(report_id)
            text = signature_of_log(found[1], found[0], rules) if found is not None else NO_LOG
            rows.append((report_id, text, signature_id(text)))
        save(rows)
        done += len(rows)
        after = ids[-1]
        if progress is not None:
            progress(Resigned(done, after))
