"""A small store of known numbers for the triage tests: three failures at known times,
senders and runtimes, so that counts, changes, buckets, shares and filters have exact
expected values on either engine, through the store or through the real server."""
from __future__ import annotations

import datetime as dt
import io
import json

from feedback.storage.base import IncomingPart, format_received
from feedback.triage.facts import file_opener, triage_of

X86 = {
    "guid": "{A}",
    "name": "Microsoft Visual C++ 2015-2022 Redistributable (x86)",
    "mscver": 1900,
    "arch": "x86",
    "revision": "14.36.32532",
}
X64 = {
    "guid": "{B}",
    "name": "Microsoft Visual C++ 2015-2022 Redistributable (x64)",
    "mscver": 1900,
    "arch": "x64",
    "revision": "14.36.32532",
}
FULL = json.dumps({"vc": [X86, X64]}).encode()
NO_X86 = json.dumps({"vc": [X64]}).encode()

SIG_A = "[<time>] fatal: access violation at <hex>"
SIG_B = "Exception in render thread <n>"
SIG_C = "(empty log)"
H = dt.timedelta(hours=1)

# (hours before now, failure, sender, runtimes, comment)
REPORTS = [
    (1.5, "A", "s1", NO_X86, "=SUM(A1:A9) вылетело при загрузке шейдера"),
    (1.6, "A", "s1", NO_X86, "crashed again"),
    (5.0, "A", "s2", NO_X86, ""),
    (5.1, "A", "s3", NO_X86, "+1 same here"),
    (20.0, "A", "s4", NO_X86, ""),
    (23.0, "A", "s5", NO_X86, ""),
    (30.0, "A", "s1", NO_X86, ""),
    (40.0, "A", "s6", NO_X86, ""),
    (2.0, "B", "s7", FULL, "texture flicker"),
    (3.0, "B", "s8", FULL, ""),
    (4.0, "B", "s9", FULL, ""),
    (26.0, "B", "s7", FULL, ""),
    (27.0, "B", "s10", FULL, ""),
    (47.0, "B", "s11", FULL, "@cmd|' /C calc'!A0"),
    (240.0, "C", None, b"not json", ""),
]


def log_of(kind: str, n: int) -> bytes:
    if kind == "A":
        return (
            f"[08:00:01] engine: started texturepool {n}\n"
            f"[08:00:02] fatal: access violation at 0x{0x41A2B3 + n:08X}\n"
        ).encode()
    if kind == "B":
        return f"loading level {n}\nException in render thread {1000 + n}\nshutting down\n".encode()
    return b""


def now_hour(now: dt.datetime | None = None) -> dt.datetime:
    """20 minutes past an hour, within the last hour: reports placed from it sit on no bucket's
    edge, and a page asked for up to 40 minutes later counts them in the same windows."""
    now = now or dt.datetime.now(dt.timezone.utc)
    return now.replace(minute=20, second=0, microsecond=0) - (
        dt.timedelta() if now.minute >= 20 else H
    )


def seeded(now: dt.datetime):
    """(report id, receive time, sender, parts) of every report, oldest first."""
    out = []
    for n, (hours, kind, sender, rts, comment) in enumerate(REPORTS):
        info = json.dumps(
            {"platform": "PC", "reason": "crash", "sender": sender} if sender else {}
        ).encode()
        datas = {"info": info, "rts": rts, "log": log_of(kind, n), "comment": comment.encode()}
        parts = [
            IncomingPart(name, f"{name}.txt", "text/plain", b"", len(d), io.BytesIO(d))
            for name, d in datas.items()
        ]
        report_id = f"00000000-0000-4000-8000-{n:012d}"
        out.append((report_id, now - hours * H, sender, parts))
    return sorted(out, key=lambda r: r[1])


def fill(store, now: dt.datetime) -> list[str]:
    ids = []
    for report_id, received, sender, parts in seeded(now):
        store.add_report(
            report_id, format_received(received), sender, parts, triage_of(file_opener(parts))
        )
        ids.append(report_id)
    return ids
