"""The feedback server beside its bare floor, in one run: scripts/bench-server [--quick].

Rows: the floor (nginx with the server's TLS settings and workers, answering 200 once it
has read the body), the server on SQLite, the server on a private PostgreSQL cluster. For
each: 100 KB reports from 16 and from 64 concurrent clients on one address, each on a new
TLS connection (ab); one report with a 63 MiB log sent by curl; the peak resident memory of
the stack's processes during 8 such uploads at once. Rounds go row after row, so that each
ratio compares runs that saw the same load of the machine.

The full run writes docs/server-benchmarks.md and its chart. --quick runs every row once
with small counts and checks only that everything answered, never a time.
"""
from __future__ import annotations

import argparse
import os
import platform
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from datetime import datetime, timezone
from pathlib import Path

from . import load, page, stacks

TOP = Path(__file__).resolve().parents[2]
SMALL, LOG_LARGE = 100 * 1024, 63 * load.MiB

FULL = {"rounds": 3, "reports16": 800, "reports64": 1280, "uploads": 3, "concurrent": 8}
QUICK = {"rounds": 1, "reports16": 32, "reports64": 64, "uploads": 1, "concurrent": 2}


def measure_row(stack: stacks.Stack, plan: dict, small: Path, large: Path, cafile: Path) -> dict:
    warm = load.curl_upload(stack, small, cafile)
    cpu0 = load.cpu_seconds(stack)
    r16 = load.ab(stack, small, plan["reports16"], 16)
    cpu1 = load.cpu_seconds(stack)
    r64 = load.ab(stack, small, plan["reports64"], 64)
    cpu2 = load.cpu_seconds(stack)
    uploads = [load.curl_upload(stack, large, cafile) for _ in range(plan["uploads"])]
    cpu3 = load.cpu_seconds(stack)
    memory = load.concurrent_uploads(stack, large, cafile, plan["concurrent"])

    def spent(a: dict, b: dict) -> dict:
        return {k: b.get(k, 0.0) - a.get(k, 0.0) for k in b}

    return {
        "warm": warm["status"],
        "r16": r16,
        "r64": r64,
        "uploads": uploads,
        "memory": memory,
        "cpu16": spent(cpu0, cpu1),
        "cpu_upload": spent(cpu2, cpu3),
    }


def versions() -> dict:
    def first_line(args: list[str]) -> str:
        try:
            done = subprocess.run(args, capture_output=True, text=True, timeout=30)
            return (done.stdout or done.stderr).strip().splitlines()[0]
        except (OSError, IndexError, subprocess.TimeoutExpired):
            return "?"

    def package(name: str) -> str:
        return first_line(["dpkg-query", "-W", "-f=${Version}", name])

    cpu = next(
        (
            line.split(":", 1)[1].strip()
            for line in Path("/proc/cpuinfo").read_text().splitlines()
            if line.startswith("model name")
        ),
        platform.processor(),
    )
    mem = int(Path("/proc/meminfo").read_text().split()[1]) / (1 << 20)
    return {
        "cpu": cpu,
        "cores": os.cpu_count(),
        "memory": f"{mem:.1f} GiB",
        "kernel": platform.release(),
        "nginx": package("nginx-light") or package("nginx"),
        "gunicorn": package("gunicorn"),
        "postgresql": package("postgresql-15"),
        "ab": package("apache2-utils"),
        "curl": package("curl"),
        "openssl": package("openssl"),
        "python": platform.python_version(),
    }


def print_round(name: str, row: dict) -> None:
    r16, r64, mem = row["r16"], row["r64"], row["memory"]
    mbs = statistics.median(u["mb_per_s"] for u in row["uploads"])
    print(
        f"  {name:<18} 16: {r16['per_second']:7.1f}/s p50 {r16['p50']:5.0f} p99 {r16['p99']:5.0f} ms "
        f"not 200: {r16['non200']}+{r16['no_answer']} | 64: {r64['per_second']:7.1f}/s p50 {r64['p50']:5.0f} "
        f"p99 {r64['p99']:5.0f} ms not 200: {r64['non200']}+{r64['no_answer']} | 63 MiB: {mbs:6.1f} MB/s "
        f"{[u['status'] for u in row['uploads']]} | memory {mem['idle'] / load.MiB:.0f} -> "
        f"{mem['peak'] / load.MiB:.0f} MiB {mem['statuses']}",
        flush=True,
    )


def problems(results: dict) -> list[str]:
    """What shows that a row did not work at all (the quick mode's only checks)."""
    found = []
    for name, rounds in results.items():
        for row in rounds:
            if row["warm"] != 200:
                found.append(f"{name}: a 100 KB report was answered {row['warm']}")
            for key in ("r16", "r64"):
                if row[key]["ok"] < 1:
                    found.append(
                        f"{name}: no report of {row[key]['clients']} concurrent clients got its 200"
                    )
            if any(u["status"] != 200 for u in row["uploads"]):
                found.append(
                    f"{name}: the 63 MiB report was answered {[u['status'] for u in row['uploads']]}"
                )
            if not any(s == 200 for s in row["memory"]["statuses"]):
                found.append(f"{name}: none of the concurrent 63 MiB uploads got its 200")
    return found


def run(plan: dict, work: Path, quick: bool) -> tuple[dict, dict, dict]:
    cert, key = stacks.make_certificate(work / "tls")
    small = load.write(work / "report-100k.bin", load.report_body(SMALL))
    large = load.write(work / "report-63m.bin", load.report_with_log(LOG_LARGE))
    started: list = []
    try:
        sqlite = stacks.start_server("server, SQLite", work / "sqlite", cert, key)
        started.append(sqlite)
        settings = stacks.floor_settings(sqlite.conf)
        floor = stacks.start_floor(work / "floor", cert, key, settings)
        started.append(floor)
        rows = [floor, sqlite]
        postgres = stacks.Postgres()
        started.append(postgres)
        try:
            pg = stacks.start_server("server, PostgreSQL", work / "pg", cert, key, postgres.url)
        except RuntimeError as e:
            # Until serve takes --database, the row cannot run; the others still can.
            print(
                f"bench-server: the server on PostgreSQL did not start, row left out: {e}",
                file=sys.stderr,
            )
        else:
            pg.extra_pids = [postgres.postmaster_pid()]
            started.append(pg)
            rows.append(pg)
        setup = {
            "floor_settings": settings,
            "server_conf": str(sqlite.conf) if sqlite.conf else None,
            "processes": {s.name: len(s.processes()) for s in rows},
            "plan": plan,
        }
        results: dict[str, list] = {s.name: [] for s in rows}
        for n in range(plan["rounds"]):
            print(
                f"round {n + 1} of {plan['rounds']} (load average {os.getloadavg()[0]:.2f})",
                flush=True,
            )
            for stack in rows:
                row = measure_row(stack, plan, small, large, cert)
                results[stack.name].append(row)
                print_round(stack.name, row)
        if not quick:
            print("where the servers wait: strace -c -w during one more load", flush=True)
            setup["syscalls"] = []
            for s in rows[1:]:

                def reports(s=s):
                    r = load.ab(s, small, 160, 16)
                    return r["ok"], r["requests"]

                def upload(s=s):
                    return int(load.curl_upload(s, large, cert)["status"] == 200), 1

                setup["syscalls"] += [
                    (s.name, load.syscall_time(s, "160 reports of 100 KB, 16 clients", reports)),
                    (s.name, load.syscall_time(s, "one 63 MiB report", upload)),
                ]
        return results, setup, {s.name: s for s in rows}
    finally:
        for thing in reversed(started):
            thing.stop()


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument(
        "--quick", action="store_true", help="every row once, small counts, no page"
    )
    parser.add_argument(
        "--note",
        action="append",
        default=[],
        help="a paragraph for the page, such as what else the machine was doing",
    )
    parser.add_argument(
        "--out",
        default=str(TOP / "docs"),
        help="where the page and chart go (full run); a relative path is from server/",
    )
    args = parser.parse_args(argv)
    plan = QUICK if args.quick else FULL
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))  # so that the stacks are stopped

    began = time.monotonic()
    load_before = os.getloadavg()
    when = datetime.now(timezone.utc)
    with tempfile.TemporaryDirectory(prefix="bench-server-") as tmp:
        results, setup, _ = run(plan, Path(tmp), args.quick)
    machine = {
        **versions(),
        "load_before": load_before,
        "load_after": os.getloadavg(),
        "when": when,
        "minutes": (time.monotonic() - began) / 60,
    }
    summary = page.summarise(results)
    print(page.text_table(summary))
    found = problems(results)
    for p in found:
        print(f"bench-server: {p}", file=sys.stderr)
    if not args.quick:
        out = Path(args.out)
        setup["notes"] = args.note
        page.write(
            out / "server-benchmarks.md", out / "server-benchmarks.png", summary, setup, machine
        )
        print(f"wrote {out / 'server-benchmarks.md'} and {out / 'server-benchmarks.png'}")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
