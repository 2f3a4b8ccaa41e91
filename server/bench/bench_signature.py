"""What a report's signature costs at intake, beside the whole intake and the bare cost of storing it.

Prints the median time to take the signature of a 100 KB log (read back from a file, as the
intake has it) next to three baselines measured in the same run: the whole intake of a
report with that log, and two bare parts of it, writing the report's four parts to a
temporary file with fsync and inserting them into SQLite with a commit (its default
synchronous mode). The signature should cost at most 5% of the whole intake.

The whole intake is a POST /report of the four-part form, as the crash reporter lays it
out, to the real `feedback_server.py serve` (nginx, gunicorn, the application, SQLite in a
temporary data folder) on a free port of 127.0.0.1, from one client: each report on a new
TLS connection, as players send them, timed from opening the connection (the TCP and TLS
handshakes are inside the time) to the 200 answer read whole.

    cd server && /usr/bin/python3 -m bench.bench_signature [--size 102400] [--rounds 200]
    cd server && /usr/bin/python3 -m bench.bench_signature --quick    # 5 rounds; asserts no timing
"""
from __future__ import annotations

import argparse
import os
import random
import socket
import sqlite3
import ssl
import statistics
import tempfile
import time
from pathlib import Path

from feedback import form
from feedback.triage import signature as sig
from tests import wire

from . import stacks

INFO = b'{"platform":"PC","reason":"crash","sender":"6e8e85e8-ce4b-4ff5-91f7-04999c9fae6a"}'
RTS = b'{"dotnet":[],"vc":[]}'
COMMENT = "Игра вылетела после загрузки уровня".encode()


def make_log(size: int, failure_at_end: bool, rng: random.Random) -> bytes:
    lines = []
    total = 0
    while total < size - 200:
        line = (
            f"[{rng.randrange(24):02}:{rng.randrange(60):02}:{rng.randrange(60):02}.{rng.randrange(1000):03}] "
            f"render: frame {rng.randrange(10**6)} drew {rng.randrange(5000)} objects in "
            f"{rng.random() * 16:.2f} ms\r\n"
        )
        lines.append(line)
        total += len(line)
    if failure_at_end:
        lines.append(
            "[12:00:00.000] FATAL: access violation reading 0x0041A2B3 in "
            "C:\\Program Files (x86)\\Game\\render.dll\r\n"
        )
    return "".join(lines).encode()


def median_us(action, rounds: int) -> float:
    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        action()
        times.append(time.perf_counter() - start)
    return statistics.median(times) * 1e6


def post_report(stack: stacks.Stack, cafile: Path, raw: bytes) -> None:
    """One report on a new connection, answered 200, as the program sends it."""
    status, _, body = wire.send((stacks.HOST, stack.port), cafile, raw)
    if status != 200:
        raise RuntimeError(f"the intake answered {status}: {body[:300]!r}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--size", type=int, default=100 * 1024)
    parser.add_argument("--rounds", type=int, default=200)
    parser.add_argument(
        "--quick", action="store_true", help="5 rounds: checks that every row runs, times nothing"
    )
    args = parser.parse_args()
    if args.quick:
        args.rounds = 5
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
            db.executemany(
                "INSERT INTO parts VALUES (?, ?, ?)",
                [
                    (report, n, d)
                    for n, d in zip(("info", "rts", "log", "comment"), (INFO, RTS, log, COMMENT))
                ],
            )
            db.execute("COMMIT")

        cert, key = stacks.make_certificate(tmp / "tls")
        server = stacks.start_server("intake", tmp / "serve", cert, key)
        try:
            print(f"log of {args.size:,} bytes, median of {args.rounds} rounds, microseconds")
            print(
                f"intake: POST /report to serve on 127.0.0.1:{server.port} (nginx, gunicorn, SQLite), "
                "one client, a new TLS connection each, handshake inside"
            )
            print(
                f"{'log':<26}{'signature':>10}{'intake':>9}{'file+fsync':>12}{'sqlite':>8}"
                f"{'sig/intake':>12}{'sig/file':>10}{'sig/sqlite':>12}"
            )
            for label, at_end in (
                ("failure on the last line", True),
                ("no failure line (worst)", False),
            ):
                log = make_log(args.size, at_end, rng)
                path = tmp / "log.txt"
                path.write_bytes(log)
                with open(path, "rb") as f:
                    t_sig = median_us(lambda: sig.signature_of_file(f, rules=rules), args.rounds)
                raw = wire.request(form.encode(form.report_parts(INFO, RTS, log, COMMENT)))
                for _ in range(4):  # both workers past their first request
                    post_report(server, cert, raw)
                t_intake = median_us(lambda: post_report(server, cert, raw), args.rounds)
                t_file = median_us(lambda: store_file(log), args.rounds)
                t_db = median_us(lambda: store_sqlite(log), args.rounds)
                print(
                    f"{label:<26}{t_sig:>10.0f}{t_intake:>9.0f}{t_file:>12.0f}{t_db:>8.0f}"
                    f"{t_sig / t_intake:>12.1%}{t_sig / t_file:>10.1%}{t_sig / t_db:>12.1%}"
                )
            context = ssl.create_default_context(cafile=str(cert))

            def handshake() -> None:
                with socket.create_connection(
                    (stacks.HOST, server.port), timeout=30
                ) as tcp, context.wrap_socket(tcp, server_hostname="localhost"):
                    pass

            t_tls = median_us(handshake, args.rounds)
            print(f"of the intake, a connection and its TLS handshake alone: {t_tls:.0f} us")
        finally:
            server.stop()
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
