"""Recomputing signatures in batches: every report once, memory by the batch, and a stopped
run resumed from the last batch it saved."""
import pytest

from feedback.triage import resign, signature as sig

LOGS = {f"id{i:03}": (b"start\nerror: thing %d failed\n" % i if i % 3 else b"") for i in range(25)}
LOGS["id007"] = None  # stored without a log part


def report_ids(after, limit):
    ids = sorted(LOGS)
    return [i for i in ids if after is None or i > after][:limit]


def open_log(report_id):
    log = LOGS[report_id]
    return None if log is None else (len(log), lambda offset, length: log[offset : offset + length])


def test_every_report_gets_its_signature_in_batches():
    saved = []
    result = resign.resign(report_ids, open_log, saved.append, batch=10)
    assert result == (25, "id024")
    assert [len(b) for b in saved] == [10, 10, 5]
    rows = {r[0]: r for b in saved for r in b}
    assert rows["id001"] == (
        "id001",
        "error: thing <n> failed",
        sig.signature_id("error: thing <n> failed"),
    )
    assert rows["id003"][1] == "(empty log)" and rows["id007"][1] == "(no log)"


def test_a_stopped_run_resumes_after_its_last_saved_batch():
    saved, marks = [], []

    def save(rows):
        if len(saved) == 2:
            raise KeyboardInterrupt  # stopped while the third batch was being written
        saved.append(rows)

    with pytest.raises(KeyboardInterrupt):
        resign.resign(report_ids, open_log, save, batch=10, progress=marks.append)
    assert marks[-1] == (20, "id019")
    rest = []
    assert resign.resign(report_ids, open_log, rest.append, after=marks[-1].last_id, batch=10) == (
        5,
        "id024",
    )
    assert [r[0] for b in saved + rest for r in b] == sorted(LOGS)
