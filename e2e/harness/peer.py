"""A small scripted HTTPS peer on loopback, the test double the end-to-end tests and the
benchmark send to. A production front end would tidy requests up before anything saw them;
the tests need the opposite: every request as the program wrote it, byte for byte, and
answers of any shape (a given status, body and headers, a body that never ends, an answer
held back, a redirect). Its owner decides each answer; the peer only speaks the protocol.

Standard library only: ssl over plain sockets, a thread per connection."""
from __future__ import annotations

import atexit
import http
import shutil
import socket
import ssl
import subprocess
import tempfile
import threading
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Callable

MAX_HEAD = 64 * 1024
# A connection that says nothing for this long is dropped, so that no thread outlives a test
# by much; the tests that stall the program stall it from this side.
IDLE_SECONDS = 300

_certificate: tuple[Path, Path] | None = None
_certificate_lock = threading.Lock()


def certificate() -> tuple[Path, Path]:
    """(cert.pem, key.pem): one self-signed pair for 127.0.0.1 and localhost per process."""
    global _certificate
    with _certificate_lock:
        if _certificate is None:
            folder = Path(tempfile.mkdtemp(prefix="crashreporter-peer-"))
            atexit.register(shutil.rmtree, folder, True)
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
                timeout=60,
            )
            _certificate = cert, key
        return _certificate


@dataclass
class Request:
    """One request as it came: the head up to and with its blank line, and the body as it
    came over the wire (chunked bodies with their framing)."""

    head: bytes
    body: bytes

    @property
    def request_line(self) -> str:
        return self.head.split(b"\r\n", 1)[0].decode("latin-1")

    @property
    def method(self) -> str:
        return self.request_line.split(" ")[0]

    @property
    def path(self) -> str:
        words = self.request_line.split(" ")
        return words[1].split("?")[0] if len(words) > 1 else ""

    @property
    def headers(self) -> list[tuple[str, str]]:
        lines = self.head.decode("latin-1").split("\r\n")[1:]
        return [tuple(part.strip() for part in line.split(":", 1)) for line in lines if line]

    def header(self, name: str) -> str | None:
        found = [value for key, value in self.headers if key.lower() == name.lower()]
        return found[0] if found else None


@dataclass
class Answer:
    status: int
    body: bytes = b""
    headers: tuple[tuple[str, str], ...] = ()
    content_type: str = "application/json"
    # Sent in chunks after the body for as long as the client reads them.
    endless_filler: bytes = b""


@dataclass
class Timing:
    status: int
    ms: float  # from taking the connection (before the TLS handshake) to the answer written


class _Refused(Exception):
    def __init__(self, answer: Answer, seen: bytes = b""):
        super().__init__(answer.status)
        self.answer = answer
        self.seen = seen


def _plain(status: int, text: str) -> Answer:
    return Answer(status, text.encode() + b"\n", content_type="text/plain; charset=utf-8")


class Peer:
    """Listens on 127.0.0.1:port. `decide` turns each request into an answer; `captured`
    sees every request before it is answered (also one refused for its framing)."""

    def __init__(
        self,
        port: int,
        decide: Callable[[Request], Answer],
        captured: Callable[[Request], None] = lambda request: None,
    ):
        self.decide = decide
        self.captured = captured
        self.timings: list[Timing] = []
        self.streamed = 0  # bytes of endless answers written before the client left
        self.streams_ended = threading.Event()
        self._lock = threading.Lock()
        self._connections: set[socket.socket] = set()
        self._stopping = threading.Event()
        cert, key = certificate()
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.minimum_version = ssl.TLSVersion.TLSv1_2
        self.context.load_cert_chain(cert, key)
        self.listener = socket.create_server(("127.0.0.1", port))
        self.port = self.listener.getsockname()[1]
        self.listener.settimeout(0.2)
        self._thread = threading.Thread(target=self._accept, daemon=True)
        self._thread.start()

    # --- connections ------------------------------------------------------------------

    def _accept(self) -> None:
        while not self._stopping.is_set():
            try:
                connection, _ = self.listener.accept()
            except OSError:
                continue
            accepted = time.monotonic()
            with self._lock:
                self._connections.add(connection)
            threading.Thread(target=self._serve, args=(connection, accepted), daemon=True).start()

    def _serve(self, connection: socket.socket, accepted: float) -> None:
        try:
            connection.settimeout(IDLE_SECONDS)
            tls = self.context.wrap_socket(connection, server_side=True)
        except (OSError, ssl.SSLError):
            self._forget(connection)
            return
        with self._lock:
            self._connections.discard(connection)
            self._connections.add(tls)
        try:
            reader = tls.makefile("rb")
            while not self._stopping.is_set():
                if not self._one_request(tls, reader, accepted):
                    break
                accepted = time.monotonic()
        except (OSError, ssl.SSLError):
            pass  # the client left; whatever it sent so far was captured
        finally:
            self._forget(tls)

    def _forget(self, connection: socket.socket) -> None:
        with self._lock:
            self._connections.discard(connection)
        try:
            connection.close()
        except OSError:
            pass

    def _one_request(self, tls: ssl.SSLSocket, reader, accepted: float) -> bool:
        """Reads, captures and answers one request; False when the connection is to end."""
        head = self._read_head(reader)
        if head is None:
            return False
        request = Request(head, b"")
        try:
            request.body = self._read_body(tls, reader, request)
        except _Refused as refused:
            request.body = refused.seen
            self.captured(request)
            self._write(tls, refused.answer, close=True)
            self._timed(refused.answer.status, accepted)
            return False
        self.captured(request)
        answer = self.decide(request)
        close = (request.header("Connection") or "").lower() == "close"
        if answer.endless_filler:
            self._write_endless(tls, answer)
            return False
        self._write(tls, answer, close)
        self._timed(answer.status, accepted)
        return not close

    @staticmethod
    def _read_head(reader) -> bytes | None:
        head = bytearray()
        while True:
            line = reader.readline(MAX_HEAD + 1)
            if not line:
                return None if not head else bytes(head)
            head += line
            if len(head) > MAX_HEAD:
                return bytes(head)  # refused below for want of a body framing we trust
            if line in (b"\r\n", b"\n"):
                if len(head) == len(line):
                    head.clear()  # blank lines between requests are allowed
                    continue
                return bytes(head)

    @staticmethod
    def _read_body(tls: ssl.SSLSocket, reader, request: Request) -> bytes:
        if len(request.head) > MAX_HEAD:
            raise _Refused(_plain(431, "request head too long"))
        length = request.header("Content-Length")
        chunked = (request.header("Transfer-Encoding") or "").lower() == "chunked"
        if length is None and not chunked:
            if request.method == "POST":
                raise _Refused(_plain(411, "Content-Length required"))
            return b""
        if (request.header("Expect") or "").lower() == "100-continue":
            tls.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
        if chunked:
            return Peer._read_chunked(reader)
        if not length.isdigit():
            raise _Refused(_plain(400, "bad Content-Length"))
        body = reader.read(int(length))
        if len(body) < int(length):
            raise _Refused(_plain(400, "body shorter than Content-Length"), body)
        return body

    @staticmethod
    def _read_chunked(reader) -> bytes:
        wire = bytearray()
        while True:
            line = reader.readline(1024)
            wire += line
            try:
                size = int(line.split(b";")[0].strip(), 16)
            except ValueError:
                raise _Refused(_plain(400, "bad chunk size"), bytes(wire)) from None
            if size == 0:
                while True:  # trailer fields, then the blank line
                    trailer = reader.readline(1024)
                    wire += trailer
                    if trailer in (b"\r\n", b"\n", b""):
                        return bytes(wire)
            wire += reader.read(size + 2)

    @staticmethod
    def decoded_body(request: Request) -> bytes:
        """The body without chunked framing."""
        if (request.header("Transfer-Encoding") or "").lower() != "chunked":
            return request.body
        body, pos = bytearray(), 0
        while True:
            end = request.body.index(b"\r\n", pos)
            size = int(request.body[pos:end].split(b";")[0], 16)
            if size == 0:
                return bytes(body)
            body += request.body[end + 2 : end + 2 + size]
            pos = end + 2 + size + 2

    # --- answers ----------------------------------------------------------------------

    @staticmethod
    def _status_line(status: int) -> bytes:
        try:
            phrase = http.HTTPStatus(status).phrase
        except ValueError:
            phrase = "Status"
        return f"HTTP/1.1 {status} {phrase}\r\n".encode("latin-1")

    def _write(self, tls: ssl.SSLSocket, answer: Answer, close: bool) -> None:
        head = [
            self._status_line(answer.status),
            f"Content-Type: {answer.content_type}\r\n".encode("latin-1"),
        ]
        if answer.status != 204 and answer.status >= 200:
            head.append(f"Content-Length: {len(answer.body)}\r\n".encode("latin-1"))
        head += [f"{name}: {value}\r\n".encode("latin-1") for name, value in answer.headers]
        if close:
            head.append(b"Connection: close\r\n")
        tls.sendall(b"".join(head) + b"\r\n" + (answer.body if answer.status != 204 else b""))

    def _write_endless(self, tls: ssl.SSLSocket, answer: Answer) -> None:
        head = [
            self._status_line(answer.status),
            f"Content-Type: {answer.content_type}\r\n".encode("latin-1"),
            b"Transfer-Encoding: chunked\r\n",
            b"Connection: close\r\n",
        ]
        head += [f"{name}: {value}\r\n".encode("latin-1") for name, value in answer.headers]
        chunk = answer.endless_filler
        try:
            tls.sendall(
                b"".join(head) + b"\r\n" + b"%x\r\n%s\r\n" % (len(answer.body), answer.body)
            )
            while not self._stopping.is_set():
                tls.sendall(b"%x\r\n%s\r\n" % (len(chunk), chunk))
                with self._lock:
                    self.streamed += len(chunk)
        except (OSError, ssl.SSLError):
            pass  # the client hung up: what a test of an endless answer waits for
        finally:
            self.streams_ended.set()

    def _timed(self, status: int, accepted: float) -> None:
        with self._lock:
            self.timings.append(Timing(status, (time.monotonic() - accepted) * 1000))

    def stop(self) -> None:
        self._stopping.set()
        self._thread.join(10)
        self.listener.close()
        with self._lock:
            connections = list(self._connections)
        for connection in connections:
            try:
                connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            self._forget(connection)
