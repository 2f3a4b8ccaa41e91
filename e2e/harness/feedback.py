"""The reference feedback server on loopback, with what the tests need on top of it: every
request kept byte for byte, and answers that a test can script (a status 500, a 200 whose
body is not JSON, a redirect, a body that never ends, ...)."""
from __future__ import annotations

import os
import sys
import threading
from dataclasses import dataclass
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "server"))
import feedback_server  # noqa: E402

from .waiting import wait_for  # noqa: E402

# The port that the test build's REPORT_URL names (47443 in the win64 preset; a build
# configured with another REPORT_URL port sets CRASHREPORTER_PORT to match).
PORT = int(os.environ.get("CRASHREPORTER_PORT", "47443"))


@dataclass
class Request:
    head: bytes
    body: bytes

    @property
    def request_line(self) -> str:
        return self.head.split(b"\r\n", 1)[0].decode("latin-1")

    @property
    def headers(self) -> list[tuple[str, str]]:
        lines = self.head.decode("latin-1").split("\r\n")[1:]
        return [tuple(part.strip() for part in line.split(":", 1)) for line in lines if line]

    def header(self, name: str) -> str | None:
        found = [value for key, value in self.headers if key.lower() == name.lower()]
        return found[0] if found else None

    @property
    def parts(self) -> list[feedback_server.Part]:
        return feedback_server.parse_form(self.header("Content-Type") or "", self.body)

    def part(self, name: str) -> feedback_server.Part:
        return next(p for p in self.parts if p.name == name)


@dataclass
class Scripted:
    status: int
    body: bytes
    headers: tuple[tuple[str, str], ...] = ()
    # Sent in chunks after the body for as long as the client reads them.
    endless_filler: bytes = b""


class FeedbackServer:
    def __init__(self, data_dir: Path, port: int = PORT):
        self.requests: list[Request] = []
        self.scripted: list[Scripted] = []
        self.streamed = 0  # bytes of endless answers that were written before the client left
        self.streams_ended = threading.Event()
        self._lock = threading.Lock()
        outer = self

        class Handler(feedback_server.ReportHandler):
            scripted_answer: Scripted | None = None

            def on_request(self, raw_head: bytes, body: bytes) -> None:
                with outer._lock:
                    outer.requests.append(Request(raw_head, body))

            def answer_report(self, parts):
                with outer._lock:
                    scripted = outer.scripted.pop(0) if outer.scripted else None
                if scripted is None:
                    return super().answer_report(parts)
                self.scripted_answer = scripted
                return feedback_server.Answer(scripted.status, "application/json", scripted.body)

            def _send(self, answer, *headers):
                scripted, self.scripted_answer = self.scripted_answer, None
                if scripted is None:
                    return super()._send(answer, *headers)
                if not scripted.endless_filler:
                    return super()._send(answer, *headers, *scripted.headers)
                self._send_endless(scripted)

            def _send_endless(self, scripted: Scripted) -> None:
                self.send_response(scripted.status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Transfer-Encoding", "chunked")
                for name, value in scripted.headers:
                    self.send_header(name, value)
                self.end_headers()
                self.close_connection = True
                chunk = scripted.endless_filler
                try:
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(scripted.body), scripted.body))
                    while True:
                        self.wfile.write(b"%x\r\n%s\r\n" % (len(chunk), chunk))
                        with outer._lock:
                            outer.streamed += len(chunk)
                except OSError:
                    pass  # the client hung up: what the test waits for
                finally:
                    outer.streams_ended.set()

        self.store_dir = data_dir
        self.server = feedback_server.make_server("127.0.0.1", port, data_dir,
                                                  handler_class=Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def answer_next(self, status: int, body: bytes | str = b"",
                    headers: tuple[tuple[str, str], ...] = ()) -> None:
        """Scripts the answer to the next well-formed report (in order of calls)."""
        self.scripted.append(Scripted(status, body.encode() if isinstance(body, str) else body,
                                      headers))

    def answer_next_without_end(self, status: int, start: bytes, filler: bytes) -> None:
        """Scripts an answer whose body begins with `start` and then goes on with `filler`,
        chunk after chunk, until the client stops reading or hangs up."""
        self.scripted.append(Scripted(status, start, (), filler))

    def wait_requests(self, count: int, timeout: float = 120) -> list[Request]:
        wait_for(lambda: len(self.requests) >= count, timeout, f"{count} request(s)")
        return list(self.requests)

    def stored(self, report_id: str):
        return self.server.store.get(report_id)

    def stop(self) -> None:
        self.server.shutdown()
        self.server.server_close()
