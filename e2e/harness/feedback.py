"""The feedback server as the end-to-end tests see it: the scripted peer on the port that
the test builds post to, keeping every request byte for byte and answering each report as a
test scripts it (a status 500, a 200 whose body is not JSON, a redirect, a body that never
ends, an answer held back, ...). A well-formed report that nothing was scripted for gets what
the real server answers: 200 with a new report ID. Tests that need a report stored and read
back use the real server instead (reference_server.py)."""
from __future__ import annotations

import json
import os
import threading
import uuid
from pathlib import Path

from . import form
from .peer import Answer, Peer
from .peer import Request as _WireRequest
from .waiting import PATIENCE, wait_for

# The port that the test build's REPORT_URL names (47443 in both presets; a build
# configured with another REPORT_URL port sets CRASHREPORTER_PORT to match).
PORT = int(os.environ.get("CRASHREPORTER_PORT", "47443"))
REPORT_PATH = "/report"


class Request(_WireRequest):
    @property
    def parts(self) -> list[form.Part]:
        return form.parse_form(self.header("Content-Type") or "", Peer.decoded_body(self))

    def part(self, name: str) -> form.Part:
        return next(p for p in self.parts if p.name == name)


class FeedbackServer:
    def __init__(self, data_dir: Path | None = None, port: int = PORT):
        # data_dir is kept for the callers that name one; the peer stores nothing.
        self.requests: list[Request] = []
        self.answers: list[Answer] = []  # what each well-formed report was answered
        self.scripted: list[Answer] = []
        self._lock = threading.Lock()
        self._held: tuple[threading.Event, float] | None = None
        self.peer = Peer(port, self._decide, self._capture)
        self.port = self.peer.port

    @property
    def streamed(self) -> int:
        """Bytes of endless answers that were written before the client left."""
        return self.peer.streamed

    @property
    def streams_ended(self) -> threading.Event:
        return self.peer.streams_ended

    def _capture(self, wire: _WireRequest) -> None:
        with self._lock:
            self.requests.append(Request(wire.head, wire.body))

    def _decide(self, wire: _WireRequest) -> Answer:
        request = Request(wire.head, wire.body)
        if request.path != REPORT_PATH:
            return Answer(404, b"not found\n", content_type="text/plain")
        if request.method != "POST":
            return Answer(405, b"method not allowed\n", (("Allow", "POST"),), "text/plain")
        try:
            form.check_report(request.parts)
        except form.FormError as err:
            return Answer(400, f"bad form: {err}\n".encode(), content_type="text/plain")
        with self._lock:
            held = self._held
        if held is not None:
            held[0].wait(held[1])
        with self._lock:
            answer = (
                self.scripted.pop(0)
                if self.scripted
                else Answer(200, json.dumps({"uuid": str(uuid.uuid4())}).encode())
            )
            self.answers.append(answer)
        return answer

    def answer_next(
        self, status: int, body: bytes | str = b"", headers: tuple[tuple[str, str], ...] = ()
    ) -> None:
        """Scripts the answer to the next well-formed report (in order of calls)."""
        with self._lock:
            self.scripted.append(
                Answer(status, body.encode() if isinstance(body, str) else body, headers)
            )

    def answer_next_without_end(self, status: int, start: bytes, filler: bytes) -> None:
        """Scripts an answer whose body begins with `start` and then goes on with `filler`,
        chunk after chunk, until the client stops reading or hangs up."""
        with self._lock:
            self.scripted.append(Answer(status, start, endless_filler=filler))

    def hold_answers(self, release: threading.Event, timeout: float) -> None:
        """Every well-formed report from now on waits for `release` (at most `timeout`
        seconds) before it is answered."""
        with self._lock:
            self._held = (release, timeout)

    def wait_requests(self, count: int, timeout: float = PATIENCE) -> list[Request]:
        wait_for(lambda: len(self.requests) >= count, timeout, f"{count} request(s)")
        with self._lock:
            return list(self.requests)

    def stop(self) -> None:
        self.peer.stop()
