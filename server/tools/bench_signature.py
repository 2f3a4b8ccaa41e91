#!/usr/bin/python3
"""What a report's signature costs at intake, beside the bare cost of storing the report.

Prints the median time to take the signature of a 100 KB log (read back from a file, as the
intake has it) next to two bare baselines measured in the same run: writing the report's
four parts to a temporary file with fsync, and inserting them into SQLite with a commit (its
default synchronous mode). The signature should cost at most 5% of either.

    /usr/bin/python3 server/tools/bench_signature.py [--size 102400] [--rounds 200]
"""
from __future__ import annotations

import argparse
import os
import random
import sqlite3
import statistics
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

from feedback.triage import signature as sig  # noqa: E402

INFO = b'{"platform":"PC","reason":"crash","sender":"6e8e85e8-ce4b-4ff5-91f7-04999c9fae6a"}'
RTS = b'{"dotnet":[],"vc":[]}'
COMMENT = "Игра вылетела после загрузки уровня".encode()


def make_log(size: int, failure_at_end: bool, rng: random.Random) -> bytes:
    lines = []
    total = 0
    while total < size - 200:
        line = (f"[{rng.randrange(24):02}:{rng.randrange(60):02}:{rng.randrange(60):02}.{rng.randrange(1000):03}] "
                f"render: frame {rng.randrange(10**6)} drew {rng.randrange(5000)} objects in "
                f"{rng.random() * 16:.2f} ms\r\n")
        lines.append(line)
        total += len(line)
    if failure_at_end:
        lines.append("[12:00:00.000] FATAL: access violation reading 0x0041A2B3 in "
                     "C:\\Program Files (x86)\\Game\\render.dll\r\n")
    return "".join(lines).encode()


def median_us(action, rounds: int) -> float:
    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        action()
        times.append(time.perf_counter() - start)
    return statistics.median(times) * 1e6


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--size", type=int, default=100 * 1024)
    parser.add_argument("--rounds", type=int, default=200)
    args = parser.parse_args()
    rng = random.Random(1)
    rules = sig.default_rules()
    with tempfile.TemporaryDirectory() as tmp:
        tmp = Path(tmp)
        db = sqlite3.connect(tmp / "bench.sqlite3", isolation_level=None)
        db.execute("PRAGMA journal_mode=WAL")
        db.execute("CREATE TABLE parts(report TEXT, name TEXT, data BLOB)")
        counter = iter(range(10**9))

        def store_file(log: bytes) -> None:
            with open(tmp / f"r{next(counter)}", "wb") as f:
                for part in (INFO, RTS, log, COMMENT):
                    f.write(part)
                f.flush()
                os.fsync(f.fileno())

        def store_sqlite(log: bytes) -> None:
            report = str(next(counter))
            db.execute("BEGIN")
            db.executemany("INSERT INTO parts VALUES (?, ?, ?)",
                           [(report, n, d) for n, d in zip(("info", "rts", "log", "comment"),
                                                             (INFO, RTS, log, COMMENT))])
            db.execute("COMMIT")

        print(f"log of {args.size:,} bytes, median of {args.rounds} rounds, microseconds")
        print(f"{'log':<28}{'signature':>11}{'file+fsync':>12}{'sqlite':>10}{'sig/file':>10}{'sig/sqlite':>11}")
        for label, at_end in (("failure on the last line", True), ("no failure line (worst)", False)):
            log = make_log(args.size, at_end, rng)
            path = tmp / "log.txt"
            path.write_bytes(log)
            with open(path, "rb") as f:
                t_sig = median_us(lambda: sig.signature_of_file(f, rules=rules), args.rounds)
            t_file = median_us(lambda: store_file(log), args.rounds)
            t_db = median_us(lambda: store_sqlite(log), args.rounds)
            print(f"{label:<28}{t_sig:>11.0f}{t_file:>12.0f}{t_db:>10.0f}"
                  f"{t_sig / t_file:>10.1%}{t_sig / t_db:>11.1%}")
        with open(tmp / "log.txt", "rb") as f:
            print("signature:", sig.signature_of_file(f, rules=rules))
        # Only the tail is read: a 64 MiB log, with the padding of a text-mode read, costs
        # what a small one does.
        big = tmp / "big.txt"
        with open(big, "wb") as f:
            line = make_log(1 << 20, False, rng)
            for _ in range(63):
                f.write(line)
            f.write(make_log(1 << 20, True, rng))
            f.write(b"\0" * 300_000)
        with open(big, "rb") as f:
            t_big = median_us(lambda: sig.signature_of_file(f, rules=rules), args.rounds)
        print(f"a log of {big.stat().st_size:,} bytes ending in 300,000 NULs: {t_big:.0f} us")
        db.close()


if __name__ == "__main__":
    main()
