"""`serve`: starts nginx and gunicorn as children in the foreground and watches them.

Both get their configuration from here: nginx from a file written into a run folder of
this server's own under the data folder (mode 0700, removed on exit), gunicorn from the
settings sent over a pipe (see worker.py). SIGTERM or Ctrl-C stops them in order: nginx
first, gracefully, so that it stops accepting and lets the requests in flight reach the
application and get their answers; then gunicorn, whose workers finish what they hold.
If either child dies on its own, the other is stopped and serve exits non-zero.
"""
from __future__ import annotations

import ctypes
import json
import os
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path
from typing import NamedTuple

SERVER_DIR = Path(__file__).resolve().parents[2]  # server/, which holds the feedback package
NGINX = "/usr/sbin/nginx"
_PR_SET_PDEATHSIG = 1
_PR_SET_CHILD_SUBREAPER = 36
_SIGNALS = {signal.SIGTERM, signal.SIGINT, signal.SIGCHLD}


class Limits(NamedTuple):
    """What the front end allows; `serve --limit NAME=VALUE` changes one (tests make the
    deadlines short so that a trickling client is seen cut off quickly)."""

    max_body: int = 64 * 1024 * 1024  # bytes
    header_timeout: int = 30  # seconds for the handshake and a request's head
    body_timeout: int = 60  # seconds between two reads of a body (and two writes of an answer)
    per_address: int = 256  # requests handled at once from one address
    per_node: int = 1024  # requests handled at once in all
    signin_burst: int = 10  # sign-in attempts at once per address...
    signin_rate: int = 10  # ...then this many a minute
    workers: int = 2  # gunicorn worker processes
    threads: int = 16  # threads in each


def parse_limits(items: list[str]) -> Limits:
    values = {}
    for item in items:
        name, eq, value = item.partition("=")
        if not eq or name not in Limits._fields or not value.isdigit() or int(value) < 1:
            raise ValueError(
                f"--limit takes NAME=POSITIVE-NUMBER with NAME one of {', '.join(Limits._fields)}"
            )
        values[name] = int(value)
    return Limits(**values)


_REFUSALS = [
    # (statuses nginx gives, the status sent, text, seconds for Retry-After)
    ("400", 400, "bad request: malformed request line, header fields or body framing", None),
    ("411", 411, "Content-Length required", None),
    ("413", 413, "body larger than {max_body} bytes", None),
    ("414", 414, "request line longer than 8192 bytes", None),
    ("494", 431, "request header fields too large: at most 8 KiB each and 32 KiB together", None),
    ("429", 429, "too many sign-in attempts from your address; try again in {retry} s", "retry"),
    ("501", 501, "only chunked transfer coding is supported", None),
    ("503", 503, "too many requests at once; try again shortly", 5),
    ("502 504", 503, "the application is not answering; try again shortly", 5),
]


def _refusals(limits: Limits) -> str:
    retry = max(1, round(60 / limits.signin_rate))
    out = []
    for i, (codes, status, text, after) in enumerate(_REFUSALS):
        text = text.format(max_body=limits.max_body, retry=retry)
        after = retry if after == "retry" else after
        # A URI, not a named location: a request refused while its line was read has none of
        # its own, and nginx will not hand such a request to a named location.
        name = f"/.refused-{i}"
        out.append(f"        error_page {codes} ={status} {name};")
        out.append(f"        location = {name} {{")
        out.append("            internal;")
        out.append('            default_type "text/plain; charset=utf-8";')
        if after:
            out.append(f"            add_header Retry-After {after} always;")
        out.append(f'            return {status} "{text}\\n";')
        out.append("        }")
    return "\n".join(out)


def nginx_config(
    run: Path, socket_path: str, listen: str, cert: Path, key: Path, limits: Limits
) -> str:
    template = (Path(__file__).parent / "nginx.conf.in").read_text()
    user = ""
    if os.geteuid() == 0:
        # As root nginx would hand its workers to "nobody", who cannot enter the run folder.
        import grp
        import pwd

        user = f"user {pwd.getpwuid(0).pw_name} {grp.getgrgid(0).gr_name};"
    fields = {
        "run": str(run),
        "user": user,
        "workers": "2",
        "worker_connections": "4096",
        "header_timeout": limits.header_timeout,
        "body_timeout": limits.body_timeout,
        "max_body": limits.max_body,
        "per_address": limits.per_address,
        "per_node": limits.per_node,
        "signin_rate": limits.signin_rate,
        "signin_burst": limits.signin_burst - 1,
        "socket": socket_path,
        "listen": listen,
        "cert": str(cert),
        "key": str(key),
        "refusals": _refusals(limits),
    }
    for name, value in fields.items():
        template = template.replace(f"@{name}@", str(value))
    return template


def _free_port(host: str) -> int:
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(family) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def _child_setup() -> None:
    # The children take signals only from serve: not the terminal's Ctrl-C (serve stops them
    # in order), and SIGTERM when serve itself is gone, so that none outlives it.
    signal.pthread_sigmask(signal.SIG_UNBLOCK, _SIGNALS)
    ctypes.CDLL(None, use_errno=True).prctl(_PR_SET_PDEATHSIG, signal.SIGTERM, 0, 0, 0)


def _listening(host: str, port: int) -> bool:
    try:
        with socket.create_connection((host, port), timeout=1):
            return True
    except OSError:
        return False


class Node:
    """The two children of one serve, and the run folder they share."""

    def __init__(self, run: Path):
        self.run = run
        self.nginx: subprocess.Popen | None = None
        self.app: subprocess.Popen | None = None
        self.nginx_errors: list[str] = []  # what nginx wrote to its stderr, passed on to ours

    def children(self):
        return [p for p in (self.nginx, self.app) if p is not None]

    def start_app(self, settings: dict) -> None:
        read_end, write_end = os.pipe()
        with os.fdopen(write_end, "wb") as pipe:
            pipe.write(json.dumps(settings).encode())  # a few hundred bytes: fits the pipe's buffer
        env = {k: v for k, v in os.environ.items() if k not in ("FEEDBACK_VIEWER_SECRET",)}
        env["PYTHONPATH"] = str(SERVER_DIR)
        env["FEEDBACK_SETTINGS_FD"] = str(read_end)
        try:
            self.app = subprocess.Popen(
                [
                    sys.executable,
                    "-m",
                    "gunicorn",
                    "-c",
                    "python:feedback.deploy.gunicorn_conf",
                    "feedback.deploy.worker:application()",
                ],
                pass_fds=(read_end,),
                env=env,
                stdin=subprocess.DEVNULL,
                stdout=sys.stderr,
                preexec_fn=_child_setup,
                process_group=0,
                cwd=str(self.run),
            )
        finally:
            os.close(read_end)

    def start_nginx(self, config: Path) -> None:
        self.nginx_errors = []
        self.nginx = subprocess.Popen(
            [NGINX, "-c", str(config), "-p", str(self.run) + "/", "-e", "stderr"],
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT,
            preexec_fn=_child_setup,
            process_group=0,
        )
        lines, pipe = self.nginx_errors, self.nginx.stdout

        def copy() -> None:
            for line in pipe:
                text = line.decode("utf-8", "replace")
                lines.append(text)
                if self.quiet_nginx is False:
                    sys.stderr.write(text)
                    sys.stderr.flush()

        self.quiet_nginx = (
            True  # until it is known to have started: a failed start is retried or summed up
        )
        threading.Thread(target=copy, daemon=True).start()

    def wait_until(self, ready, what: str, seconds: float = 60) -> None:
        end = time.monotonic() + seconds
        while not ready():
            for child in self.children():
                if child.poll() is not None:
                    raise ChildError(f"{what} exited at start (status {child.returncode})")
            if time.monotonic() > end:
                raise ChildError(f"{what} did not start within {seconds:g} s")
            time.sleep(0.02)

    def signal(self, child, signum) -> None:
        if child is not None and child.poll() is None:
            child.send_signal(signum)

    def wait(self, child, seconds: float) -> bool:
        if child is None:
            return True
        try:
            child.wait(max(seconds, 0))
            return True
        except subprocess.TimeoutExpired:
            return False

    def kill_all(self) -> None:
        for child in self.children():
            self.signal(child, signal.SIGKILL)
            child.wait()


class ChildError(RuntimeError):
    pass


def _socket_path(run: Path) -> tuple[str, Path | None]:
    """The Unix socket's path: in the run folder unless that path is too long for one."""
    path = run / "app.sock"
    if len(os.fsencode(path)) < 100:
        return str(path), None
    short = Path(tempfile.mkdtemp(prefix="feedback-"))
    return str(short / "app.sock"), short


def serve(
    host: str,
    port: int,
    data: Path,
    cert: Path,
    key: Path,
    secret: str | None,
    database: str | None,
    grace: float,
    limits: Limits,
    announce,
    signature_rules: str | None = None,
) -> int:
    """Runs the node until SIGTERM or SIGINT; announce(port) prints the start-up lines once it listens."""
    runs = data / "run"
    runs.mkdir(mode=0o700, exist_ok=True)
    run = Path(tempfile.mkdtemp(prefix="serve-", dir=runs))
    for sub in ("body", "proxy", "fastcgi", "uwsgi", "scgi", "spool"):
        (run / sub).mkdir(mode=0o700)
    socket_path, short_dir = _socket_path(run)
    # Workers whose master died come to us rather than to init, so that none outlives serve
    # (an nginx worker left behind would keep the port).
    ctypes.CDLL(None, use_errno=True).prctl(_PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
    signal.pthread_sigmask(signal.SIG_BLOCK, _SIGNALS)
    node = Node(run)
    try:
        node.start_app(
            {
                "data": str(data),
                "database": database,
                "secret": secret,
                "session_key": secrets.token_hex(32),
                "revoked_file": str(run / "revoked-sessions"),
                "spool": str(run / "spool"),
                "run": str(run),
                "socket": socket_path,
                "max_body": limits.max_body,
                "workers": limits.workers,
                "threads": limits.threads,
                "grace": max(1, int(grace + 0.999)),
                "signature_rules": signature_rules,
            }
        )

        def app_ready() -> bool:
            try:
                with socket.socket(socket.AF_UNIX) as s:
                    s.connect(socket_path)
                    return True
            except OSError:
                return False

        node.wait_until(app_ready, "gunicorn")
        for attempt in range(8):
            chosen = port or _free_port(host)
            listen = f"[{host}]:{chosen}" if ":" in host else f"{host}:{chosen}"
            config = run / "nginx.conf"
            config.write_text(nginx_config(run, socket_path, listen, cert, key, limits))
            os.chmod(config, 0o600)
            node.start_nginx(config)
            try:
                node.wait_until(lambda: _listening(host, chosen), "nginx")
                break
            except ChildError:
                node.signal(node.nginx, signal.SIGTERM)
                node.nginx.wait()
                errors = "".join(node.nginx_errors)
                node.nginx = None
                if port == 0 and "Address already in use" in errors and attempt < 7:
                    continue  # another program took the free port in the meantime
                raise ChildError("nginx did not start: " + errors.strip().replace("\n", "; "))
        sys.stderr.write("".join(node.nginx_errors))
        node.quiet_nginx = False
        announce(chosen)
        return _supervise(node, grace)
    except ChildError as err:
        print(f"feedback_server: {err}", file=sys.stderr, flush=True)
        for child in node.children():
            node.signal(child, signal.SIGTERM)
        for child in node.children():
            if not node.wait(child, 10):
                node.signal(child, signal.SIGKILL)
                child.wait()
        return 1
    finally:
        node.kill_all()
        _end_strays()
        shutil.rmtree(run, ignore_errors=True)
        if short_dir:
            shutil.rmtree(short_dir, ignore_errors=True)
        signal.pthread_sigmask(signal.SIG_UNBLOCK, _SIGNALS)


def _end_strays() -> None:
    """Kills and reaps the processes left to us by a child that died before them."""
    me = str(os.getpid())
    for stat in Path("/proc").glob("[0-9]*/stat"):
        try:
            fields = stat.read_text().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if fields[1] == me:
            pid = int(stat.parent.name)
            try:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
            except (ProcessLookupError, ChildProcessError):
                pass


def _supervise(node: Node, grace: float) -> int:
    while True:
        info = signal.sigwaitinfo(_SIGNALS)
        if info.si_signo in (signal.SIGTERM, signal.SIGINT):
            return _stop(node, grace)
        for name, child in (("nginx", node.nginx), ("gunicorn", node.app)):
            if child.poll() is not None:
                print(
                    f"feedback_server: {name} stopped unexpectedly (status {child.returncode}); "
                    "stopping the server",
                    file=sys.stderr,
                    flush=True,
                )
                for other in node.children():
                    node.signal(other, signal.SIGTERM)
                for other in node.children():
                    if not node.wait(other, 10):
                        node.signal(other, signal.SIGKILL)
                return 1


def _stop(node: Node, grace: float) -> int:
    end = time.monotonic() + grace
    # nginx's graceful stop: no new connections; requests in flight go on to their answers.
    node.signal(node.nginx, signal.SIGQUIT)
    finished = _wait_or_second_signal(node, node.nginx, end)
    if finished is None:
        return 1
    forced = not finished
    if forced:
        # Uploads still coming in after the grace period are dropped before they reach the
        # application, so they are not stored and the client's retry makes no duplicate.
        node.signal(node.nginx, signal.SIGTERM)
        node.wait(node.nginx, 5)
        print(
            f"feedback_server: stopped with requests unfinished after {grace:g} s; none of the uploads "
            "still coming in was stored",
            file=sys.stderr,
            flush=True,
        )
    node.signal(node.app, signal.SIGTERM)
    node.wait(node.app, max(end - time.monotonic(), 0) + 10)
    return 0


def _wait_or_second_signal(node: Node, child, end: float):
    """True when child exited before end; False when end passed; None after a second
    SIGTERM or SIGINT, which stops everything at once."""
    while child.poll() is None:
        left = end - time.monotonic()
        if left <= 0:
            return False
        info = signal.sigtimedwait(_SIGNALS, min(left, 0.5))
        if info is not None and info.si_signo in (signal.SIGTERM, signal.SIGINT):
            print(
                "feedback_server: stopped at once; requests in flight were cut off",
                file=sys.stderr,
                flush=True,
            )
            node.kill_all()
            return None
    return True
