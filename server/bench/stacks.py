"""The stacks that the server benchmark measures, each started by the benchmark on 127.0.0.1:
the bare floor (nginx alone, answering 200 once it has read the whole body), the feedback
server on SQLite, and the feedback server on a private PostgreSQL cluster. Each stack is
one process tree, so its memory and its CPU time are sums over the tree.
"""
from __future__ import annotations

import os
import re
import signal
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path

import psutil

from tests import wire

HOST = "127.0.0.1"  # never anything else
SERVER = Path(__file__).resolve().parents[1] / "feedback_server.py"
START_TIMEOUT = 60

# Directives of the server's generated nginx configuration that the floor copies, so that
# both do the same TLS work with the same number of workers. Paths (certificates, temp
# folders) are the floor's own.
COPIED = (
    "worker_processes",
    "worker_connections",
    "client_body_buffer_size",
    "client_max_body_size",
    "ssl_protocols",
    "ssl_ciphers",
    "ssl_prefer_server_ciphers",
    "ssl_ecdh_curve",
    "ssl_conf_command",
    "ssl_session_cache",
    "ssl_session_timeout",
    "ssl_session_tickets",
    "ssl_early_data",
    "ssl_buffer_size",
    "keepalive_timeout",
    "keepalive_requests",
    "sendfile",
    "tcp_nopush",
    "tcp_nodelay",
    "client_body_timeout",
    "client_header_timeout",
    "send_timeout",
    "lingering_close",
    "reset_timedout_connection",
)
FLOOR_DEFAULTS = {
    "worker_processes": "auto",
    "worker_connections": "1024",
    "client_max_body_size": "64m",
    "ssl_protocols": "TLSv1.2 TLSv1.3",
}


def free_port() -> int:
    with socket.socket() as s:
        s.bind((HOST, 0))
        return s.getsockname()[1]


def tree(pid: int) -> list[psutil.Process]:
    """The process and all its descendants that are alive now."""
    try:
        root = psutil.Process(pid)
        return [root, *root.children(recursive=True)]
    except psutil.NoSuchProcess:
        return []


def rss(processes: list[psutil.Process]) -> int:
    total = 0
    for p in processes:
        try:
            total += p.memory_info().rss
        except psutil.Error:
            pass
    return total


def role(p: psutil.Process) -> str:
    """What a process of a stack is, for the CPU and memory breakdowns."""

    def kind(q: psutil.Process) -> str:
        name, cmdline = q.name(), " ".join(q.cmdline())
        if "nginx" in name or cmdline.startswith("nginx"):
            return "nginx"
        if "gunicorn" in cmdline or "gunicorn" in name:
            return "gunicorn"
        if name.startswith("postgres") or "postgres:" in cmdline:
            return "PostgreSQL"
        return "supervisor"

    try:
        mine = kind(p)
        parent = p.parent()
        under_same = parent is not None and kind(parent) == mine
    except psutil.Error:
        return "gone"
    if mine in ("nginx", "gunicorn"):
        return f"{mine} {'workers' if under_same else 'master'}"
    return mine


class Stack:
    """One started stack: its root process, its port and where its logs go."""

    def __init__(
        self, name: str, proc: subprocess.Popen, port: int, log: Path, conf: Path | None = None
    ):
        self.name, self.proc, self.port, self.log, self.conf = name, proc, port, log, conf
        self.extra_pids: list[int] = []  # processes outside the tree that serve it (the database)

    def processes(self) -> list[psutil.Process]:
        return tree(self.proc.pid)

    def all_processes(self) -> list[psutil.Process]:
        return [*self.processes(), *(p for pid in self.extra_pids for p in tree(pid))]

    def url(self, path: str = "/report") -> str:
        return f"https://{HOST}:{self.port}{path}"

    def stop(self, grace: float = 30) -> None:
        started = self.processes()  # a child that its parent left behind is no longer in the tree
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=grace)
            except subprocess.TimeoutExpired:
                pass
        for p in [*started, *self.processes()]:  # whatever a supervisor left behind
            try:
                p.kill()
            except psutil.Error:
                pass
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


def _wait_listening(port: int, proc: subprocess.Popen, log: Path) -> None:
    deadline = time.monotonic() + START_TIMEOUT
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError(
                f"exited with status {proc.returncode}: {log.read_text(errors='replace')[-2000:]}"
            )
        try:
            socket.create_connection((HOST, port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"not listening on port {port} after {START_TIMEOUT} s")


def make_certificate(folder: Path) -> tuple[Path, Path]:
    """One RSA 2048 pair for every stack, the kind the server makes for itself: the tests'."""
    folder.mkdir(parents=True, exist_ok=True)
    return wire.make_certificate(folder)


def generated_nginx_conf(data: Path) -> Path | None:
    """The nginx configuration that serve wrote under its data folder, if it runs nginx."""
    found = [
        p
        for p in sorted(data.rglob("*.conf"))
        if p.is_file() and "ssl_certificate" in p.read_text(errors="replace")
    ]
    return found[0] if found else None


def floor_settings(conf: Path | None) -> dict[str, str]:
    settings = dict(FLOOR_DEFAULTS)
    if conf is not None:
        text = re.sub(r"#[^\n]*", "", conf.read_text(errors="replace"))
        seen: set[str] = set()
        for name, value in re.findall(r"(?m)^\s*([a-z_0-9]+)\s+([^;{}]*);", text):
            # The first one: a location's own (the viewer's smaller body limit) comes later.
            if name in COPIED and name not in seen:
                settings[name] = value.strip()
                seen.add(name)
    return settings


def start_floor(work: Path, cert: Path, key: Path, settings: dict[str, str]) -> Stack:
    """nginx with the server's TLS settings and workers; POST /report is answered 200 only
    after the body was read: the mirror module reads it whole before the content phase,
    which then finds no file and turns that into the answer."""
    work.mkdir(parents=True, exist_ok=True)
    (work / "empty").mkdir(exist_ok=True)
    port = free_port()
    main = {k: v for k, v in settings.items() if k == "worker_processes"}
    events = {k: v for k, v in settings.items() if k == "worker_connections"}
    http = {
        k: v
        for k, v in settings.items()
        if k not in main and k not in events and not k.startswith("ssl_")
    }
    ssl = {k: v for k, v in settings.items() if k.startswith("ssl_")}
    user = "user root root;\n" if os.geteuid() == 0 else ""  # else the workers run as nobody
    lines = lambda d, indent: "".join(f"{indent}{k} {v};\n" for k, v in d.items())  # noqa: E731
    conf = work / "floor.conf"
    conf.write_text(
        f"daemon off;\nmaster_process on;\n{user}pid {work}/nginx.pid;\nerror_log {work}/error.log warn;\n"
        + lines(main, "")
        + "events {\n"
        + lines(events, "  ")
        + "}\n"
        + "http {\n  access_log off;\n  log_not_found off;\n"
        + "".join(
            f"  {t}_temp_path {work}/{t};\n"
            for t in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi")
        )
        + lines(http, "  ")
        + f"  server {{\n    listen {HOST}:{port} ssl;\n    ssl_certificate {cert};\n    ssl_certificate_key {key};\n"
        + lines(ssl, "    ")
        + f"    root {work}/empty;\n"
        + "    location = /report { mirror /discard; mirror_request_body on; error_page 404 405 =200 @answer; }\n"
        + "    location = /discard { internal; return 204; }\n"
        + "    location @answer { default_type application/json;"
        + ' return 200 \'{"uuid": "00000000-0000-4000-8000-000000000000"}\'; }\n'
        + "    location / { return 404; }\n  }\n}\n"
    )
    log = work / "nginx.log"
    proc = subprocess.Popen(
        ["nginx", "-p", str(work), "-c", str(conf), "-e", str(work / "error.log")],
        stdout=log.open("wb"),
        stderr=subprocess.STDOUT,
        start_new_session=True,
    )
    try:
        _wait_listening(port, proc, log)
    except BaseException:
        proc.kill()
        proc.wait()
        raise
    return Stack("floor", proc, port, log, conf)


def start_server(
    name: str, work: Path, cert: Path, key: Path, database: str | None = None
) -> Stack:
    """feedback_server.py serve on a free port, as an operator starts it."""
    work.mkdir(parents=True, exist_ok=True)
    log = work / "serve.log"
    args = [
        sys.executable,
        str(SERVER),
        "serve",
        "--host",
        HOST,
        "--port",
        "0",
        "--data",
        str(work / "data"),
        "--cert",
        str(cert),
        "--key",
        str(key),
        "--grace",
        "10",
    ]
    if database:
        args += ["--database", database]
    env = {k: v for k, v in os.environ.items() if k != "FEEDBACK_VIEWER_SECRET"}
    proc = subprocess.Popen(
        args,
        stdout=subprocess.PIPE,
        stderr=log.open("wb"),
        text=True,
        env=env,
        start_new_session=True,
    )
    first: list[str] = []
    reader = threading.Thread(target=lambda: first.append(proc.stdout.readline()), daemon=True)
    reader.start()
    reader.join(START_TIMEOUT)
    match = re.fullmatch(r"listening on https://127\.0\.0\.1:(\d+)\n", first[0] if first else "")
    if not match:
        proc.kill()
        proc.wait()
        raise RuntimeError(f"{name} did not start: {log.read_text(errors='replace')[-2000:]}")
    # Keep draining what it prints so that a full pipe never stalls it.
    threading.Thread(target=lambda: proc.stdout.read(), daemon=True).start()
    stack = Stack(name, proc, int(match[1]), log, generated_nginx_conf(work / "data"))
    return stack


class Postgres:
    """A private PostgreSQL cluster for one run, from the tests' helper, with the settings a
    deployment keeps (fsync on): the server's commits cost what they would in production."""

    def __init__(self):
        from tests.postgres_cluster import PostgresCluster

        # In a folder of its own under the system's temporary folder: the run's work folder
        # is private to root, and the cluster runs as postgres when root starts it.
        self.cluster = PostgresCluster({"max_connections": "300"}).start()
        self.url = self.cluster.create_database("reports")

    def postmaster_pid(self) -> int:
        return int((self.cluster.data_dir / "postmaster.pid").read_text().split()[0])

    def stop(self, *_) -> None:
        self.cluster.stop()
