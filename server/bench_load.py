#!/usr/bin/python3
"""Load figures for the reference feedback server, measured on loopback only.

    /usr/bin/python3 server/bench_load.py reports [--reports 2000] [--clients 16] [--size 102400]
    /usr/bin/python3 server/bench_load.py memory [--uploads 1 4 8]

`reports` sends many reports of about --size bytes from --clients concurrent clients, each
report on a TLS connection of its own as the game's crash reporter sends it, and prints
reports per second and latency percentiles. `memory` sends N maximum-size reports (64 MiB)
at once and prints the server's peak memory. Each figure is printed beside a bare baseline
measured in the same run: a standard-library HTTPS server that reads the body and answers,
parsing and storing nothing.

A benchmark, not a test: it checks nothing. Its counts and its running time are bounded,
and it starts and stops its own servers on 127.0.0.1.
"""
from __future__ import annotations

import argparse
import concurrent.futures
import http.client
import http.server
import json
import os
import re
import signal
import ssl
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import uuid
from pathlib import Path

SERVER_DIR = Path(__file__).resolve().parent
sys.path.insert(0, str(SERVER_DIR))
import feedback_server as fs  # noqa: E402

HOST = "127.0.0.1"  # never anything else
MAX_REPORTS, MAX_CLIENTS, MAX_UPLOADS, MAX_SIZE = 20_000, 32, 16, fs.MAX_BODY
TIME_LIMIT = 900  # seconds for a whole run
BOUNDARY = "------------------------BenchLoad7rT2qX9"
SENDER = "3f2b8c1e-9a47-4d0b-b6e2-71c5d08a9f34"


def report_body(size: int) -> bytes:
    """A report of the program's shape, size bytes in all, most of them log."""
    def part(name, filename, ctype, data):
        disposition = f'form-data; name="{name}"' + (f'; filename="{filename}"' if filename else "")
        return (f"--{BOUNDARY}\r\nContent-Disposition: {disposition}\r\nContent-Type: {ctype}\r\n\r\n").encode() \
            + data + b"\r\n"

    def form(log: bytes) -> bytes:
        return b"".join((part("info", None, "application/json",
                              json.dumps({"platform": "PC", "reason": "crash", "sender": SENDER}).encode()),
                         part("rts", None, "application/json", b'{"dotnet":[],"vc":[]}'),
                         part("log", "log.txt", "application/json", log),
                         part("comment", None, "text/plain", "Игра вылетела.".encode()),
                         f"--{BOUNDARY}--\r\n".encode()))

    return form(b"L" * max(0, size - len(form(b""))))


# --- the servers under load ----------------------------------------------------------------------

class Bare(http.server.BaseHTTPRequestHandler):
    """The baseline: reads the body whole and answers as the feedback server does."""
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        self.rfile.read(int(self.headers["Content-Length"]))
        body = json.dumps({"uuid": str(uuid.uuid4())}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def _serve_bare(cert: str, key: str) -> int:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)

    class Server(http.server.ThreadingHTTPServer):
        request_queue_size = 128

        def finish_request(self, request, client_address):
            with context.wrap_socket(request, server_side=True) as conn:
                Bare(conn, client_address, self)

    server = Server((HOST, 0), Bare)
    signal.signal(signal.SIGTERM, lambda *_: threading.Thread(target=server.shutdown).start())
    print(f"listening on https://{HOST}:{server.server_address[1]}", flush=True)
    server.serve_forever(0.2)
    return 0


class Running:
    """One server in a process of its own: the feedback server, or the bare baseline."""

    def __init__(self, kind: str, work: Path, tls: tuple[Path, Path]):
        if kind == "feedback":
            args = [str(SERVER_DIR / "feedback_server.py"), "serve", "--host", HOST, "--port", "0",
                    "--data", str(work / "data"), "--cert", str(tls[0]), "--key", str(tls[1])]
        else:
            args = [str(Path(__file__).resolve()), "bare", str(tls[0]), str(tls[1])]
        env = {k: v for k, v in os.environ.items() if k != "FEEDBACK_VIEWER_SECRET"}
        self.proc = subprocess.Popen([sys.executable, *args], stdout=subprocess.PIPE, text=True, env=env)
        match = re.fullmatch(r"listening on https://127\.0\.0\.1:(\d+)\n", self.proc.stdout.readline())
        if not match:
            self.proc.kill()
            raise RuntimeError(f"the {kind} server did not start")
        self.port, self.kind = int(match[1]), kind

    def memory(self, field: str) -> int:
        status = Path(f"/proc/{self.proc.pid}/status").read_text()
        return int(re.search(rf"^{field}:\s+(\d+) kB$", status, re.M)[1]) * 1024

    def reset_peak(self) -> None:
        Path(f"/proc/{self.proc.pid}/clear_refs").write_text("5")

    def stop(self) -> None:
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


# --- clients -----------------------------------------------------------------------------------

def post(port: int, ca: str, body: bytes, source: str = HOST) -> float:
    """Sends one report on a new connection; seconds until its answer was read."""
    context = ssl.create_default_context(cafile=ca)
    start = time.perf_counter()
    conn = http.client.HTTPSConnection(HOST, port, context=context, timeout=120, source_address=(source, 0))
    try:
        conn.request("POST", "/report", body, {"Content-Type": f"multipart/form-data; boundary={BOUNDARY}",
                                               "User-Agent": "curl/8.14.1", "Expect": ""})
        answer = conn.getresponse()
        data = answer.read()
        if answer.status != 200:
            raise RuntimeError(f"answer {answer.status}: {data[:200]!r}")
    finally:
        conn.close()
    return time.perf_counter() - start


def _client(port: int, ca: str, count: int, size: int, source: str, deadline: float) -> list[float]:
    """One client process: count reports one after another."""
    body = report_body(size)
    latencies = []
    for _ in range(count):
        if time.time() > deadline:
            break
        latencies.append(post(port, ca, body, source))
    return latencies


def load(server: Running, ca: str, reports: int, clients: int, size: int, deadline: float) -> dict:
    # Each client process speaks from a loopback address of its own, as players do from theirs,
    # so that the cap per address is not what is measured.
    shares = [reports // clients + (i < reports % clients) for i in range(clients)]
    start = time.perf_counter()
    with concurrent.futures.ProcessPoolExecutor(clients) as pool:
        futures = [pool.submit(_client, server.port, ca, n, size, f"127.0.0.{2 + i}", deadline)
                   for i, n in enumerate(shares)]
        latencies = sorted(x for f in futures for x in f.result())
    seconds = time.perf_counter() - start
    quantiles = statistics.quantiles(latencies, n=100, method="inclusive")
    return {"reports": len(latencies), "seconds": seconds, "per_second": len(latencies) / seconds,
            "p50": quantiles[49], "p90": quantiles[89], "p99": quantiles[98], "max": latencies[-1]}


def _cmd_reports(args, work: Path, tls, deadline: float) -> None:
    print(f"{args.reports} reports of {args.size:,} bytes from {args.clients} concurrent clients, "
          f"each on a new TLS connection, on {os.cpu_count()} cores (load average now "
          f"{os.getloadavg()[0]:.1f})")
    print(f"{'server':<10} {'reports/s':>10} {'p50 ms':>8} {'p90 ms':>8} {'p99 ms':>8} {'max ms':>8}")
    for kind in ("bare", "feedback"):
        server = Running(kind, work, tls)
        try:
            post(server.port, str(tls[0]), report_body(args.size))  # warm up
            r = load(server, str(tls[0]), args.reports, args.clients, args.size, deadline)
        finally:
            server.stop()
        print(f"{kind:<10} {r['per_second']:>10.1f} {r['p50'] * 1000:>8.0f} {r['p90'] * 1000:>8.0f} "
              f"{r['p99'] * 1000:>8.0f} {r['max'] * 1000:>8.0f}   ({r['reports']} in {r['seconds']:.1f} s)")


def _cmd_memory(args, work: Path, tls, deadline: float) -> None:
    body = report_body(fs.MAX_BODY)
    mib = 1 << 20
    print(f"N concurrent reports of {len(body) / mib:.0f} MiB each; peak resident memory of the server process")
    print(f"{'N':>3} {'server':<10} {'idle MiB':>9} {'peak MiB':>9} {'peak-idle':>10} {'N x body':>9} {'seconds':>8}")
    for count in args.uploads:
        for kind in ("bare", "feedback"):
            if time.time() > deadline:
                return
            server = Running(kind, work / f"{kind}-{count}", tls)
            try:
                post(server.port, str(tls[0]), report_body(100_000))
                idle = server.memory("VmRSS")
                server.reset_peak()
                start = time.perf_counter()
                with concurrent.futures.ThreadPoolExecutor(count) as pool:
                    list(pool.map(lambda i: post(server.port, str(tls[0]), body, f"127.0.0.{2 + i}"), range(count)))
                seconds = time.perf_counter() - start
                peak = server.memory("VmHWM")
            finally:
                server.stop()
            print(f"{count:>3} {kind:<10} {idle / mib:>9.0f} {peak / mib:>9.0f} {(peak - idle) / mib:>10.0f} "
                  f"{count * len(body) / mib:>9.0f} {seconds:>8.1f}")


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    commands = parser.add_subparsers(dest="command", required=True)
    reports = commands.add_parser("reports", help="reports per second and latency under concurrent load")
    reports.add_argument("--reports", type=int, default=2000)
    reports.add_argument("--clients", type=int, default=16)
    reports.add_argument("--size", type=int, default=100 * 1024)
    memory = commands.add_parser("memory", help="peak memory for N concurrent maximum-size reports")
    memory.add_argument("--uploads", type=int, nargs="+", default=[1, 4, 8])
    bare = commands.add_parser("bare")  # the baseline server, started by this script itself
    bare.add_argument("cert")
    bare.add_argument("key")
    args = parser.parse_args(argv)
    if args.command == "bare":
        return _serve_bare(args.cert, args.key)
    if args.command == "reports" and not (1 <= args.reports <= MAX_REPORTS and 1 <= args.clients <= MAX_CLIENTS
                                          and 1000 <= args.size <= MAX_SIZE):
        parser.error(f"at most {MAX_REPORTS} reports, {MAX_CLIENTS} clients and {MAX_SIZE} bytes a report")
    if args.command == "memory" and not all(1 <= n <= MAX_UPLOADS for n in args.uploads):
        parser.error(f"at most {MAX_UPLOADS} uploads at once")

    deadline = time.time() + TIME_LIMIT
    with tempfile.TemporaryDirectory(prefix="bench-load-") as tmp:
        work = Path(tmp)
        tls = fs.ensure_certificate(work / "tls")
        {"reports": _cmd_reports, "memory": _cmd_memory}[args.command](args, work, tls, deadline)
    if time.time() > deadline:
        print(f"stopped at the time limit of {TIME_LIMIT} s; the figures above are from what was done")
    return 0


if __name__ == "__main__":
    sys.exit(main())
