"""Requests the way the crash reporter puts them on the wire, and a running server to send
them to over real HTTPS on loopback (with its report viewer on, when given a secret). The
server is always the real one: `feedback_server.py serve` in a process of its own, nginx
and gunicorn under it. Of the server's package only the form writer (feedback.form) is used
here: it is the one copy of libcurl's layout, and it imports nothing else of the server.

Shared by the server tests, the browser tests and make_screenshots.py.
"""
from __future__ import annotations

import base64
import http.client
import json
import os
import re
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
from pathlib import Path
from urllib.parse import urlencode, urlsplit

from feedback import form


# How the server before schema versions stored reports: a data folder made by it must open
# unchanged. Kept here, not taken from the server, since these tests never import it.
OLD_SCHEMA = """
CREATE TABLE reports (id TEXT PRIMARY KEY, received TEXT NOT NULL, sender TEXT);
CREATE TABLE parts (report_id TEXT NOT NULL REFERENCES reports(id), position INTEGER NOT NULL, name TEXT NOT NULL,
                    filename TEXT, content_type TEXT, headers BLOB NOT NULL, data BLOB NOT NULL,
                    PRIMARY KEY (report_id, position));
CREATE INDEX reports_by_time ON reports (received);
CREATE INDEX reports_by_sender ON reports (sender COLLATE NOCASE, received);
"""

SERVER_DIR = Path(__file__).resolve().parents[1]

BOUNDARY = form.BOUNDARY
FORM_TYPE = form.content_type()
SENDER = "3f2b8c1e-9a47-4d0b-b6e2-71c5d08a9f34"
INFO = b'{"platform":"PC","reason":"crash","sender":"%s"}' % SENDER.encode()
RTS = (
    b'{"dotnet":[],"vc":[{"arch":"x64","guid":"{7299052b-02a4-4627-81f2-1818da5d550d}",'
    b'"mscver":1400,"name":"MSVC++ 8.0 (2005)","revision":""}]}'
)


def curl_parts(info=INFO, rts=RTS, log=b"", comment=b""):
    """(name, filename, content type, data) of the four parts, in the client's order."""
    return form.report_parts(info, rts, log, comment)


part_head = form.part_head
encode_form = form.encode
raw_form = form.around  # a body around ready-made part blocks (headers, blank line, data)


def request(body=b"", *, method="POST", path="/report", headers=None):
    """Request bytes as libcurl lays them out; headers replaces Content-Length/Content-Type."""
    if headers is None:
        headers = [("Content-Length", str(len(body))), ("Content-Type", FORM_TYPE)]
    lines = [
        f"{method} {path} HTTP/1.1",
        "Host: 127.0.0.1:47443",
        "User-Agent: curl/8.14.1",
        "Accept: */*",
    ]
    lines += [f"{name}: {value}" for name, value in headers]
    return ("\r\n".join(lines) + "\r\n\r\n").encode() + body


def send(address, ca, raw: bytes | list[bytes], source: str | None = None):
    """Write raw request bytes, or a list of pieces of them (from the loopback address source,
    if given), verifying the certificate for "localhost"; returns (status, headers, body) of
    the answer."""
    context = ssl.create_default_context(cafile=str(ca))
    pieces = raw if isinstance(raw, list) else [raw]
    method = pieces[0].split(b" ", 1)[0].decode()
    with socket.create_connection(
        address[:2], timeout=30, source_address=(source, 0) if source else None
    ) as tcp, context.wrap_socket(tcp, server_hostname="localhost") as tls:
        for piece in pieces:
            tls.sendall(piece)
        answer = http.client.HTTPResponse(tls, method=method)
        answer.begin()
        with answer:
            return answer.status, answer.headers, answer.read()


class Client:
    """Speaks to a server on loopback port over HTTPS, checking its certificate against ca,
    from the loopback address source (any other 127.x.y.z: the front end's allowances are
    per address, so tests that share a server each take an address of their own)."""

    source: str | None = None

    def __init__(self, port: int, ca, secret: str | None):
        self.port, self.ca, self.secret = port, ca, secret
        self.origin = f"https://127.0.0.1:{port}"
        self.jar: dict[str, str] = {}  # Basic credentials -> the session cookie they earned

    def post(self, info=INFO, rts=RTS, log=b"", comment=b"") -> str:
        """Post a report exactly as the program does; its id."""
        status, _, body = send(
            ("127.0.0.1", self.port),
            self.ca,
            request(encode_form(curl_parts(info, rts, log, comment))),
            source=self.source,
        )
        assert status == 200, body
        return json.loads(body)["uuid"]

    def fetch(self, path, *, method="GET", body=None, headers=None, source=None, keep_cookie=True):
        """(status, headers, body) of one request over a fresh verified connection, from the
        loopback address source if given. Like a script with a cookie jar, requests with
        Basic credentials carry the session cookie that the same credentials earned before
        (unless keep_cookie is False), so that they are not held to the sign-in allowance."""
        headers = dict(headers or {})
        source = source or self.source
        credentials = headers.get("Authorization")
        if keep_cookie and credentials in self.jar and "Cookie" not in headers:
            headers["Cookie"] = self.jar[credentials]
        context = ssl.create_default_context(cafile=str(self.ca))
        conn = http.client.HTTPSConnection(
            "127.0.0.1",
            self.port,
            context=context,
            timeout=30,
            source_address=(source, 0) if source else None,
        )
        try:
            conn.request(method, path, body, headers)
            answer = conn.getresponse()
            cookie = answer.headers.get("Set-Cookie")
            if keep_cookie and credentials and cookie and answer.status < 400:
                self.jar[credentials] = cookie.split(";", 1)[0]
            return answer.status, answer.headers, answer.read()
        finally:
            conn.close()

    def sign_in_form(self, secret, *, origin="", referer=None, next_target="/viewer", source=None):
        """POST the sign-in form as a browser would from our own page; origin None sends no Origin."""
        headers = {"Content-Type": "application/x-www-form-urlencoded"}
        if origin is not None:
            headers["Origin"] = origin or self.origin
        if referer is not None:
            headers["Referer"] = referer
        return self.fetch(
            "/viewer/login",
            method="POST",
            headers=headers,
            source=source,
            body=urlencode({"secret": secret, "next": next_target}),
        )

    def session(self) -> dict[str, str]:
        """Request headers that carry a fresh session cookie."""
        status, headers, body = self.sign_in_form(self.secret)
        assert status == 303, body
        cookie = headers["Set-Cookie"].split(";", 1)[0]
        return {"Cookie": cookie}

    def basic(self, password: str) -> dict[str, str]:
        return {"Authorization": "Basic " + base64.b64encode(b"dev:" + password.encode()).decode()}

    def url(self, path: str) -> str:
        assert not urlsplit(path).netloc
        return self.origin + path


def make_certificate(folder) -> tuple[Path, Path]:
    """A self-signed pair for localhost and 127.0.0.1, as serve makes one."""
    folder = Path(folder)
    cert, key = folder / "cert.pem", folder / "key.pem"
    subprocess.run(
        [
            "openssl",
            "req",
            "-x509",
            "-newkey",
            "rsa:2048",
            "-nodes",
            "-sha256",
            "-days",
            "30",
            "-subj",
            "/CN=localhost",
            "-addext",
            "subjectAltName=DNS:localhost,IP:127.0.0.1",
            "-keyout",
            str(key),
            "-out",
            str(cert),
        ],
        check=True,
        capture_output=True,
    )
    os.chmod(key, 0o600)
    return cert, key


def run_cli(*args: str, env: dict | None = None) -> subprocess.CompletedProcess:
    """feedback_server.py with these arguments, as an operator runs it."""
    return subprocess.run(
        [sys.executable, str(SERVER_DIR / "feedback_server.py"), *args],
        capture_output=True,
        text=True,
        timeout=60,
        env=env,
    )


class Served(Client):
    """The server as its command line starts it (nginx and gunicorn under serve), in a
    process of its own on a free port. secret turns the viewer on through a private file;
    database is a postgresql:// URL (else SQLite in data_dir); limits are serve's --limit
    settings. Stop it with stop() or close()."""

    def __init__(
        self,
        data_dir,
        *args: str,
        secret: str | None = None,
        env: dict | None = None,
        tls=None,
        database: str | None = None,
        limits: dict | None = None,
    ):
        """tls: a (cert, key) pair to use instead of making one in data_dir."""
        data_dir = Path(data_dir)
        self.data, self.database = data_dir, database
        if tls is not None:
            args = ("--cert", str(tls[0]), "--key", str(tls[1]), *args)
        if secret is not None:
            data_dir.parent.mkdir(parents=True, exist_ok=True)
            secret_file = data_dir.parent / f"{data_dir.name}-viewer-secret"
            secret_file.write_text(secret + "\n")
            os.chmod(secret_file, 0o600)
            args = ("--viewer-secret-file", str(secret_file), *args)
        if database:
            args = ("--database", database, *args)
        for name, value in (limits or {}).items():
            args = ("--limit", f"{name}={value}", *args)
        self.errors = tempfile.TemporaryFile("w+")
        environment = {k: v for k, v in os.environ.items() if k != "FEEDBACK_VIEWER_SECRET"}
        self.proc = subprocess.Popen(
            [
                sys.executable,
                str(SERVER_DIR / "feedback_server.py"),
                "serve",
                "--port",
                "0",
                "--data",
                str(data_dir),
                *args,
            ],
            stdout=subprocess.PIPE,
            stderr=self.errors,
            text=True,
            env={**environment, **(env or {})},
        )
        line = self.proc.stdout.readline()
        match = re.fullmatch(r"listening on https://127\.0\.0\.1:(\d+)\n", line)
        if not match:
            self.stop()
            raise RuntimeError(f"the server did not start: {line!r} {self.stderr()!r}")
        self.viewer_line = self.proc.stdout.readline()
        super().__init__(int(match[1]), tls[0] if tls else data_dir / "cert.pem", secret)

    def processes(self) -> list[int]:
        """serve and every process under it."""
        children = {}
        for status in Path("/proc").glob("[0-9]*/stat"):
            try:
                fields = status.read_text().rsplit(")", 1)[1].split()
            except OSError:
                continue
            children.setdefault(int(fields[1]), []).append(int(status.parent.name))
        found, todo = [], [self.proc.pid]
        while todo:
            pid = todo.pop()
            found.append(pid)
            todo += children.get(pid, [])
        return found

    def reset_peak(self) -> None:
        """Starts the peak (VmHWM) of every process of the server afresh, at what it holds now."""
        for pid in self.processes():
            try:
                Path(f"/proc/{pid}/clear_refs").write_text("5")
            except OSError:
                pass

    def memory(self, field: str = "VmHWM") -> dict[int, int]:
        """Bytes of memory of each process of the server, by pid: the most it used since it
        started or since reset_peak (VmHWM), or what it holds now (VmRSS). Each process on
        its own: a sum over all of them takes in whatever any of them allocated for a moment,
        and moves from run to run by more than the bounds the tests are about."""
        return {
            pid: int(found[1]) * 1024
            for pid, found in self._proc_fields("status", rf"^{field}:\s+(\d+) kB$")
        }

    def app_workers(self) -> list[int]:
        """The application's worker processes: the children of gunicorn's master, serve's
        child that is not nginx."""
        masters = [
            pid
            for pid in self.processes()
            if pid != self.proc.pid
            and self._parent(pid) == self.proc.pid
            and not self._cmdline(pid).startswith(b"nginx")
        ]
        return [pid for pid in self.processes() if self._parent(pid) in masters]

    def cpu_seconds(self) -> float:
        """Processor time that serve and all its children have used so far, in seconds: what
        a request cost the server, which, unlike the wall time a client waits, a loaded
        machine does not stretch."""
        ticks = 0
        for pid in self.processes():
            try:
                fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
            except OSError:
                continue
            ticks += int(fields[11]) + int(fields[12])  # utime, stime
        return ticks / os.sysconf("SC_CLK_TCK")

    @staticmethod
    def _parent(pid: int) -> int | None:
        try:
            return int(Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[1])
        except OSError:
            return None

    @staticmethod
    def _cmdline(pid: int) -> bytes:
        try:
            return Path(f"/proc/{pid}/cmdline").read_bytes()
        except OSError:
            return b""

    def _proc_fields(self, name: str, pattern: str):
        for pid in self.processes():
            try:
                text = Path(f"/proc/{pid}/{name}").read_text()
            except OSError:
                continue
            found = re.search(pattern, text, re.M)
            if found:
                yield pid, found

    def stderr(self) -> str:
        self.errors.seek(0)
        return self.errors.read()

    def stop(self, timeout: float = 60) -> tuple[int, str, str]:
        """SIGTERM, then the exit status and what it printed."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        out, _ = self.proc.communicate(timeout=timeout)
        return self.proc.returncode, out, self.stderr()

    close = stop

    def as_client(self, source: str) -> Client:
        """A client of this server that sends from another loopback address."""
        client = Client(self.port, self.ca, self.secret)
        client.source = source
        return client

    def cli(self, *args: str) -> subprocess.CompletedProcess:
        """list or show on this server's store."""
        extra = ("--database", self.database) if self.database else ()
        return run_cli(args[0], "--data", str(self.data), *extra, *args[1:])

    def stored(self) -> list[list[str]]:
        """The stored reports, newest first, as the fields of `list`: received, id, sender, size."""
        done = self.cli("list", "--limit", "100000")
        assert done.returncode == 0, done.stderr
        return (
            []
            if done.stdout == "no reports\n"
            else [line.split("  ") for line in done.stdout.splitlines()]
        )

    def download(self, report_id: str, name: str) -> bytes:
        """One part exactly as stored, through the viewer (needs its secret)."""
        status, _, body = self.fetch(
            f"/viewer/report/{report_id}/{name}", headers=self.basic(self.secret)
        )
        assert status == 200, body
        return body


Site = Served
