"""The load the server benchmark puts on a stack, with clients from Debian's packages: ab for
many 100 KB reports, each on a new TLS connection as the crash reporter sends them (ab
without -k opens one per request), and curl for the large reports. Also the report bodies,
of the program's four-part shape, and the sampling of a stack's memory and CPU time.
"""
from __future__ import annotations

import json
import re
import resource
import subprocess
import tempfile
import threading
import time
from pathlib import Path

from feedback import form

from . import stacks

BOUNDARY = "------------------------BenchServer7rT2qX9"
CONTENT_TYPE = form.content_type(BOUNDARY)
MiB = 1 << 20


def report_with_log(log_size: int) -> bytes:
    """A report as the program sends one: info and rts JSON, the log, the player's comment."""
    info = json.dumps(
        {
            "platform": "PC",
            "reason": "crash",
            "sender": "3f2b8c1e-9a47-4d0b-b6e2-71c5d08a9f34",
            "version": "1.4.2",
            "os": "Windows 10 22H2",
            "gpu": "Radeon RX 6600",
        }
    ).encode()
    rts = json.dumps(
        {"dotnet": ["4.8.09037"], "vc": ["14.38.33135 x86", "14.38.33135 x64"]}
    ).encode()
    comment = "The game crashed while loading the second map.\nИгра вылетела.".encode()
    line = (
        b"[12:04:31.512] render: frame 48213 took 16.7 ms, 2 draw lists, 14 textures resident\r\n"
    )
    log = (line * (log_size // len(line) + 1))[:log_size]
    return form.encode(
        [
            ("info", None, "application/json", info),
            ("rts", None, "application/json", rts),
            ("log", "core.log", "application/octet-stream", log),
            ("comment", None, "text/plain; charset=utf-8", comment),
        ],
        BOUNDARY,
    )


def report_body(size: int) -> bytes:
    """A report of size bytes in all, most of them log."""
    return report_with_log(max(0, size - len(report_with_log(0))))


def write(path: Path, body: bytes) -> Path:
    path.write_bytes(body)
    return path


def ab(stack: stacks.Stack, body: Path, requests: int, clients: int, timeout: float = 120) -> dict:
    """requests reports from clients concurrent clients on one address, each on a new TLS
    connection; ab's own figures, and what came back other than 200."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.monotonic()
    done = subprocess.run(
        [
            "ab",
            "-v",
            "2",
            "-r",
            "-l",
            "-s",
            str(int(timeout)),
            "-n",
            str(requests),
            "-c",
            str(clients),
            "-p",
            str(body),
            "-T",
            CONTENT_TYPE,
            stack.url(),
        ],
        capture_output=True,
        text=True,
        timeout=timeout + requests * 2,
    )
    seconds = time.monotonic() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    client_cpu = after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime
    out = done.stdout

    def number(pattern: str, default: float | None = None) -> float:
        found = re.search(pattern, out, re.M)
        if found:
            return float(found[1])
        if default is None:
            raise RuntimeError(
                f"ab gave no figure for {pattern!r} (status {done.returncode}):\n{out}\n{done.stderr}"
            )
        return default

    # ab counts a connection closed without an answer as complete; its log of each answer's
    # header (-v 2) says which requests really were answered, and with what.
    statuses = [
        int(code) for code in re.findall(r"^LOG: header received:\nHTTP/1\.[01] (\d{3})", out, re.M)
    ]
    complete = int(number(r"^Complete requests:\s+(\d+)"))
    return {
        "requests": requests,
        "clients": clients,
        "complete": complete,
        "seconds": seconds,
        # Reports that got their 200, per second of the whole load: ab's own rate counts the
        # connections closed without an answer too.
        "per_second": statuses.count(200) / number(r"^Time taken for tests:\s+([\d.]+) seconds"),
        "p50": number(r"^\s+50%\s+(\d+)"),
        "p99": number(r"^\s+99%\s+(\d+)"),
        "non200": sum(1 for code in statuses if code != 200),
        "no_answer": requests - len(statuses),
        "ok": statuses.count(200),
        "client_cpu": client_cpu,
    }


def curl_upload(stack: stacks.Stack, body: Path, cafile: Path, timeout: float = 300) -> dict:
    """One report sent by curl: its status and MB/s from the first byte sent to the answer."""
    done = subprocess.run(
        [
            "curl",
            "-sS",
            "--cacert",
            str(cafile),
            "-o",
            "/dev/null",
            "-H",
            f"Content-Type: {CONTENT_TYPE}",
            "-H",
            "Expect:",
            "--max-time",
            str(int(timeout)),
            "--data-binary",
            f"@{body}",
            "-w",
            "%{http_code} %{size_upload} %{time_pretransfer} %{time_total}",
            stack.url(),
        ],
        capture_output=True,
        text=True,
        timeout=timeout + 30,
    )
    fields = done.stdout.split()
    if len(fields) != 4:
        return {"status": 0, "mb_per_s": 0.0, "seconds": 0.0, "error": done.stderr.strip()}
    status, sent, before, total = (
        int(fields[0]),
        float(fields[1]),
        float(fields[2]),
        float(fields[3]),
    )
    seconds = total - before
    return {
        "status": status,
        "seconds": seconds,
        "mb_per_s": sent / seconds / 1e6 if seconds > 0 else 0.0,
    }


class Sampler:
    """The peak resident memory of a stack's processes, summed, sampled while a load runs."""

    def __init__(self, stack: stacks.Stack, every: float = 0.01):
        self.stack, self.every, self.peak = stack, every, 0
        self.at_peak: dict[str, int] = {}  # resident memory by kind of process at the peak
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)

    def _run(self) -> None:
        roles: dict[int, str] = {}
        while not self.stopping.is_set():
            by_role: dict[str, int] = {}
            for p in self.stack.processes():
                if p.pid not in roles:
                    roles[p.pid] = stacks.role(p)
                by_role[roles[p.pid]] = by_role.get(roles[p.pid], 0) + stacks.rss([p])
            if sum(by_role.values()) > self.peak:
                self.peak, self.at_peak = sum(by_role.values()), by_role
            self.stopping.wait(self.every)

    def __enter__(self) -> "Sampler":
        self.thread.start()
        return self

    def __exit__(self, *_) -> None:
        self.stopping.set()
        self.thread.join()


def concurrent_uploads(
    stack: stacks.Stack, body: Path, cafile: Path, count: int, timeout: float = 600
) -> dict:
    """count curl uploads of body at once; the stack's idle and peak memory around them."""
    idle = stacks.rss(stack.processes())
    start = time.monotonic()
    with Sampler(stack) as sampler:
        procs = [
            subprocess.Popen(
                [
                    "curl",
                    "-sS",
                    "--cacert",
                    str(cafile),
                    "-o",
                    "/dev/null",
                    "-H",
                    f"Content-Type: {CONTENT_TYPE}",
                    "-H",
                    "Expect:",
                    "--max-time",
                    str(int(timeout)),
                    "--data-binary",
                    f"@{body}",
                    "-w",
                    "%{http_code}",
                    stack.url(),
                ],
                stdout=subprocess.PIPE,
                stderr=subprocess.DEVNULL,
                text=True,
            )
            for _ in range(count)
        ]
        statuses = [int(p.communicate(timeout=timeout + 30)[0] or 0) for p in procs]
    return {
        "idle": idle,
        "peak": max(sampler.peak, idle),
        "at_peak": sampler.at_peak,
        "count": count,
        "statuses": statuses,
        "seconds": time.monotonic() - start,
        "processes": len(stack.processes()),
    }


def cpu_seconds(stack: stacks.Stack) -> dict[str, float]:
    """CPU time used so far by each kind of process of the stack (user and system)."""
    by_role: dict[str, float] = {}
    for p in stack.all_processes():
        try:
            times = p.cpu_times()
            spent = times.user + times.system + times.children_user + times.children_system
        except stacks.psutil.Error:
            continue
        by_role[stacks.role(p)] = by_role.get(stacks.role(p), 0.0) + spent
    return by_role


IDLE_WAITS = {
    "epoll_wait",
    "epoll_pwait",
    "select",
    "pselect6",
    "poll",
    "ppoll",
    "accept",
    "accept4",
    "wait4",
    "rt_sigtimedwait",
    "clock_nanosleep",
    "nanosleep",
    "restart_syscall",
    # a thread waiting for work and one waiting for the interpreter lock look the same
    "futex",
}


def syscall_time(stack: stacks.Stack, what: str, work) -> dict:
    """Where the application's processes wait: strace -c -w (wall time in each system call,
    summed over the processes and their threads) while work() runs. Tracing slows them, so
    the figures are proportions, not times of their own; calls that only wait for new work
    are left out."""
    pids = [
        p.pid for p in stack.processes() if stacks.role(p) in ("gunicorn workers", "supervisor")
    ]
    out = Path(tempfile.mkstemp(prefix="strace-", suffix=".txt")[1])
    tracer = subprocess.Popen(
        ["strace", "-c", "-w", "-f", "-q", "-o", str(out), *[f"-p{p}" for p in pids]],
        stderr=subprocess.DEVNULL,
    )

    def traced(pid: int) -> bool:
        try:
            return (
                int(
                    re.search(
                        r"^TracerPid:\s+(\d+)", Path(f"/proc/{pid}/status").read_text(), re.M
                    )[1]
                )
                != 0
            )
        except (OSError, TypeError):
            return True

    deadline = time.monotonic() + 30
    while not all(traced(p) for p in pids) and time.monotonic() < deadline:
        time.sleep(0.02)
    try:
        answered, sent = work()
    finally:
        tracer.send_signal(2)
        tracer.wait(60)
    calls = {}
    for line in out.read_text(errors="replace").splitlines():
        fields = line.split()
        if (
            len(fields) >= 5
            and re.fullmatch(r"[\d.]+", fields[0])
            and fields[-1] not in IDLE_WAITS
            and fields[-1] != "total"
        ):
            calls[fields[-1]] = {"seconds": float(fields[1]), "calls": int(fields[3])}
    out.unlink()
    top = dict(sorted(calls.items(), key=lambda kv: -kv[1]["seconds"])[:6])
    return {"what": what, "sent": sent, "answered": answered, "processes": len(pids), "calls": top}
