"""The real feedback server, run as the operator runs it (`feedback_server.py serve`), for
the tests that need a report stored and read back: through its `list` command and through
its report viewer with Basic credentials, as a script of the game's developers would."""
from __future__ import annotations

import base64
import http.client
import os
import secrets
import select
import signal
import ssl
import subprocess
import threading
from pathlib import Path
from urllib.parse import quote

from .feedback import PORT
from .peer import certificate

ROOT = Path(__file__).resolve().parents[2]
PROGRAM = ROOT / "server" / "feedback_server.py"
PYTHON = "/usr/bin/python3"
DOWNLOADS = {"info": "info.json", "rts": "rts.json", "log": "log.txt", "comment": "comment.txt"}


class ReferenceServer:
    def __init__(self, data_dir: Path, port: int = PORT, start_timeout: float = 120):
        self.data = data_dir
        data_dir.mkdir(parents=True, exist_ok=True)
        self.secret = secrets.token_urlsafe(32)
        secret_file = data_dir.parent / f"{data_dir.name}-viewer-secret"
        secret_file.write_text(self.secret + "\n")
        os.chmod(secret_file, 0o600)
        self.cert, key = certificate()
        self.log = data_dir.parent / f"{data_dir.name}.log"
        self.output: list[str] = []
        # A session of its own: whatever processes `serve` runs, they end with it.
        self.process = subprocess.Popen(
            [
                PYTHON,
                str(PROGRAM),
                "serve",
                "--host",
                "127.0.0.1",
                "--port",
                str(port),
                "--data",
                str(data_dir),
                "--cert",
                str(self.cert),
                "--key",
                str(key),
                "--viewer-secret-file",
                str(secret_file),
            ],
            stdout=subprocess.PIPE,
            stderr=open(self.log, "wb"),
            start_new_session=True,
        )
        first = self._first_line(start_timeout)
        expected = f"listening on https://127.0.0.1:{port}"
        if first != expected:
            self.stop()
            raise AssertionError(
                f"the server said {first!r}, not {expected!r}; "
                f"see {self.log}: {self.log.read_text(errors='replace')[-2000:]}"
            )
        self.port = port
        threading.Thread(target=self._drain, daemon=True).start()

    def _first_line(self, timeout: float) -> str:
        ready, _, _ = select.select([self.process.stdout], [], [], timeout)
        if not ready:
            return f"(nothing within {timeout:.0f} s)"
        return self.process.stdout.readline().decode("utf-8", "replace").rstrip("\n")

    def _drain(self) -> None:
        for line in self.process.stdout:
            self.output.append(line.decode("utf-8", "replace").rstrip("\n"))

    # --- the command line -------------------------------------------------------------

    def command(self, *args: str) -> str:
        done = subprocess.run(
            [PYTHON, str(PROGRAM), *args, "--data", str(self.data)],
            capture_output=True,
            timeout=120,
        )
        if done.returncode != 0:
            raise AssertionError(
                f"feedback_server.py {' '.join(args)}: exit {done.returncode}: "
                f"{done.stderr.decode(errors='replace')}"
            )
        return done.stdout.decode("utf-8", "replace")

    def report_ids(self) -> list[str]:
        """The stored reports' IDs, newest first, as `list` prints them."""
        lines = self.command("list").splitlines()
        if lines == ["no reports"]:
            return []
        return [line.split()[1] for line in lines if line.strip()]

    # --- the report viewer ------------------------------------------------------------

    def get(self, path: str) -> tuple[int, dict[str, str], bytes]:
        """A GET with the viewer's secret as Basic credentials, the server's certificate
        verified."""
        context = ssl.create_default_context(cafile=str(self.cert))
        connection = http.client.HTTPSConnection(
            "127.0.0.1", self.port, context=context, timeout=60
        )
        credentials = base64.b64encode(f"developer:{self.secret}".encode()).decode()
        try:
            connection.request("GET", path, headers={"Authorization": f"Basic {credentials}"})
            answer = connection.getresponse()
            return answer.status, {k.lower(): v for k, v in answer.getheaders()}, answer.read()
        finally:
            connection.close()

    def report_page(self, report_id: str) -> tuple[int, str]:
        status, _, body = self.get(f"/viewer/report/{quote(report_id)}")
        return status, body.decode("utf-8", "replace")

    def stored(self, report_id: str) -> dict[str, bytes]:
        """Each part of a stored report, as the viewer's downloads give it."""
        parts = {}
        for name, file in DOWNLOADS.items():
            status, _, body = self.get(f"/viewer/report/{quote(report_id)}/{file}")
            if status != 200:
                raise AssertionError(f"the viewer answered {status} for {file} of {report_id}")
            parts[name] = body
        return parts

    def stop(self, timeout: float = 60) -> None:
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, signal.SIGKILL)
                self.process.wait(30)
        # Anything `serve` started and left behind in its session goes with it.
        try:
            os.killpg(self.process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.process.stdout.close()
