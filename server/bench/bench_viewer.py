"""How fast every viewer page answers on a large store, on SQLite and on PostgreSQL.

Fills a store of each engine with the report generator's bulk path (which saves each
report's triage as the intake would), starts the real `serve` on it (nginx, gunicorn, the
application), and times each viewer page over repeated requests from one signed-in client
on loopback: p50 and p95 in ms. The bare baseline, measured in the same run through the same
front end and application, is the sign-in form that a request with an expired session
cookie gets (401): the same path through nginx, gunicorn and the viewer, reading nothing
from the store.

    cd server && /usr/bin/python3 -m bench.bench_viewer [--count 100000] [--requests 40]
        [--engines sqlite,postgresql] [--work DIR] [--keep]
    cd server && /usr/bin/python3 -m bench.bench_viewer --quick     # a small store; asserts no timing

With --work DIR an earlier fill of the same count is used again. PostgreSQL runs in a
private cluster under the work folder (initdb, pg_ctl; never a system service).
"""
from __future__ import annotations

import argparse
import base64
import http.client
import os
import re
import shutil
import signal
import ssl
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from urllib.parse import urlencode

from feedback.storage import open_store
from tools import generate_reports as gen

SERVER_DIR = Path(__file__).resolve().parents[1]

SECRET = "viewer benchmark secret, long enough 42"


BARE = "sign-in form (bare baseline)"
EXPIRED = "__Host-feedback-viewer=expired"


def pages(top_id: str, sender: str, word: str, cursor: str) -> list[tuple[str, str]]:
    return [
        (BARE, "/viewer"),
        ("report list", "/viewer"),
        ("top crashes, 24 hours", "/viewer/top?window=24h"),
        ("top crashes, 7 days", "/viewer/top?window=7d"),
        ("top crashes, 30 days", "/viewer/top?window=30d"),
        ("top crashes, all", "/viewer/top?window=all"),
        ("signature page, 7 days", f"/viewer/signature/{top_id}?window=7d"),
        ("signature page, 30 days", f"/viewer/signature/{top_id}?window=30d"),
        ("list: signature", "/viewer?" + urlencode({"signature": top_id})),
        ("list: text", "/viewer?" + urlencode({"text": word})),
        ("list: sender", "/viewer?" + urlencode({"sender": sender})),
        ("list: runtime missing", "/viewer?missing=vc14-x86"),
        (
            "list: signature + missing + from",
            "/viewer?"
            + urlencode({"signature": top_id, "missing": "vc14-x86", "from": "2000-01-01"}),
        ),
        ("list: page 20", "/viewer?" + urlencode({"signature": top_id, "page": "20"})),
        # The same page as the list's own Older links reach it: from the row before it.
        (
            "list: page 20 from the row before",
            "/viewer?" + urlencode({"signature": top_id, "before": cursor}),
        ),
    ]


class Server:
    """serve on a free port of 127.0.0.1, in the foreground of a child process."""

    def __init__(self, data: Path, database: str | None):
        secret_file = data.parent / f"{data.name}-secret"
        secret_file.write_text(SECRET + "\n")
        os.chmod(secret_file, 0o600)
        args = [
            sys.executable,
            str(SERVER_DIR / "feedback_server.py"),
            "serve",
            "--port",
            "0",
            "--data",
            str(data),
            "--viewer-secret-file",
            str(secret_file),
        ] + (["--database", database] if database else [])
        self.proc = subprocess.Popen(
            args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True
        )
        line = self.proc.stdout.readline()
        match = re.fullmatch(r"listening on https://127\.0\.0\.1:(\d+)\n", line)
        if not match:
            self.stop()
            raise RuntimeError(f"serve did not start: {line!r}")
        self.port = int(match[1])
        self.context = ssl.create_default_context(cafile=str(data / "cert.pem"))
        self.cookie = None

    def get(self, path: str, cookie: str | None = None) -> tuple[int, bytes, float]:
        headers = (
            {"Cookie": cookie or self.cookie}
            if cookie or self.cookie
            else {
                "Authorization": "Basic " + base64.b64encode(b"bench:" + SECRET.encode()).decode()
            }
        )
        conn = http.client.HTTPSConnection(
            "127.0.0.1", self.port, context=self.context, timeout=120
        )
        try:
            conn.connect()  # the TLS handshake is not the page's time
            started = time.perf_counter()
            conn.request("GET", path, headers=headers)
            answer = conn.getresponse()
            body = answer.read()
            took = time.perf_counter() - started
            cookie = answer.headers.get("Set-Cookie")
            if cookie and not self.cookie and answer.status == 200:
                self.cookie = cookie.split(";", 1)[0]
            return answer.status, body, took
        finally:
            conn.close()

    def stop(self) -> None:
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(60)


def fill(data: Path, database: str | None, count: int) -> float:
    started = time.monotonic()
    store = (
        open_store(data, database) if database else gen.open_for_generation(str(data), None, True)
    )
    try:
        added, _ = gen.bulk_fill(store, gen.generate(count, 1, gen.dt.datetime.now(gen.UTC), 30))
    finally:
        store.close()
    if database:
        import psycopg

        with psycopg.connect(database, autocommit=True) as db:
            db.execute(
                "VACUUM ANALYZE"
            )  # as autovacuum would soon: index-only scans need the visibility map
    else:
        import sqlite3

        with sqlite3.connect(data / "reports.sqlite3") as db:
            db.execute("ANALYZE")
    return time.monotonic() - started


def measure(
    server: Server, path: str, requests: int, bare: bool = False
) -> tuple[float, float, int]:
    cookie, expected = (EXPIRED, 401) if bare else (None, 200)
    for _ in range(2):
        status, body, _ = server.get(path, cookie)
        if status != expected:
            raise RuntimeError(f"{path}: status {status}: {body[:300]!r}")
    times = []
    for _ in range(requests):
        status, body, took = server.get(path, cookie)
        if status != expected:
            raise RuntimeError(f"{path}: status {status}")
        times.append(took * 1000)
    times.sort()
    p95 = times[min(len(times) - 1, int(round(0.95 * (len(times) - 1))))]
    return statistics.median(times), p95, len(body)


def probe(data: Path, database: str | None) -> tuple[str, str, str, str]:
    """The top signature of 30 days, a sender with several reports, a word of the logs, and
    the list's cursor of the row before its 20th page."""
    store = open_store(data, database, create=False)
    try:
        now = gen.dt.datetime.now(gen.UTC)
        from feedback.storage.base import format_received

        _, top = store.signature_rows(None, format_received(now), 1)
        row = store.filtered_page(store_filter(top[0].signature_id), limit=1)[0]
        last = store.filtered_page(store_filter(top[0].signature_id), offset=949, limit=1) or [row]
    finally:
        store.close()
    return top[0].signature_id, row.sender or "", "texture", f"{last[0].received},{last[0].id}"


def store_filter(signature_id: str):
    from feedback.storage.base import ReportFilter

    return ReportFilter(signature_id=signature_id)


def run_engine(
    engine: str,
    work: Path,
    count: int,
    requests: int,
    cluster_holder: list,
    existing: str | None = None,
) -> dict:
    data = work / f"{engine}-{count}"
    database = None
    if engine == "postgresql" and existing:
        # A store filled before (by an earlier run, or another node's): measured as it is.
        import psycopg

        data.mkdir(parents=True, exist_ok=True)
        with psycopg.connect(existing, autocommit=True) as db:
            db.execute("VACUUM ANALYZE")
            count = db.execute("SELECT count(*) FROM reports").fetchone()[0]
        print(f"{engine}: {count:,} reports (filled before)", flush=True)
        return _measure_all(data, existing, requests)
    if engine == "postgresql":
        if not cluster_holder:
            from tests.postgres_cluster import PostgresCluster

            cluster = PostgresCluster({"fsync": "off", "shared_buffers": "512MB"})
            cluster.__enter__()
            cluster_holder.append(cluster)
        database = cluster_holder[0].create_database()
    filled = None
    if not (data / ".filled").exists() or database:
        shutil.rmtree(data, ignore_errors=True)
        data.mkdir(parents=True)
        filled = fill(data, database, count)
        (data / ".filled").write_text(str(count))
    print(
        f"{engine}: {count:,} reports"
        + (f", filled in {filled:,.0f} s" if filled else " (filled before)"),
        flush=True,
    )
    return _measure_all(data, database, requests)


def _measure_all(data: Path, database: str | None, requests: int) -> dict:
    top_id, sender, word, cursor = probe(data, database)
    server = Server(data, database)
    server.get("/viewer")  # Basic credentials once, for the session cookie the rest carry
    figures = {}
    try:
        for label, path in pages(top_id, sender, word, cursor):
            figures[label] = measure(server, path, requests, label == BARE)
            p50, p95, size = figures[label]
            print(
                f"  {label:36} p50 {p50:8.1f} ms  p95 {p95:8.1f} ms  ({size:,} bytes)", flush=True
            )
    finally:
        server.stop()
    return figures


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--count", type=int, default=100_000)
    parser.add_argument("--requests", type=int, default=40)
    parser.add_argument("--engines", default="sqlite,postgresql")
    parser.add_argument(
        "--work", help="folder for the stores (default: a temporary one, removed after)"
    )
    parser.add_argument(
        "--database", help="measure this filled PostgreSQL store instead of filling one"
    )
    parser.add_argument(
        "--quick", action="store_true", help="2,000 reports, 5 requests a page; no timing asserted"
    )
    args = parser.parse_args()
    if args.quick:
        args.count, args.requests = 2000, 5
    work = Path(args.work) if args.work else Path(tempfile.mkdtemp(prefix="bench-viewer-"))
    work.mkdir(parents=True, exist_ok=True)
    clusters: list = []
    results = {}
    try:
        for engine in args.engines.split(","):
            results[engine] = run_engine(
                engine, work, args.count, args.requests, clusters, args.database
            )
    finally:
        for cluster in clusters:
            cluster.__exit__(None, None, None)
        if not args.work:
            shutil.rmtree(work, ignore_errors=True)
    engines = list(results)
    print(f"\n{args.count:,} reports, {args.requests} requests a page, ms")
    print("| page | " + " | ".join(f"{e} p50 | {e} p95" for e in engines) + " |")
    print("|---|" + "---:|" * (2 * len(engines)))
    for label in results[engines[0]]:
        cells = " | ".join(
            f"{results[e][label][0]:.1f} | {results[e][label][1]:.1f}" for e in engines
        )
        print(f"| {label} | {cells} |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
