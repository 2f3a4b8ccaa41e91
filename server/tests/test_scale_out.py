"""Two serve nodes over one PostgreSQL: reports go to both at once, every process of one node
is killed with SIGKILL in the middle, and still every report that was answered 200 is
stored exactly once and shown by the viewer of either node.

A system test: it starts the nodes as an operator would (feedback_server.py serve on a
private PostgreSQL cluster) and speaks to them only over HTTPS.
"""
from __future__ import annotations

import base64
import html
import http.client
import os
import re
import secrets
import signal
import ssl
import subprocess
import sys
import threading
import time
from pathlib import Path

import psutil
import pytest

from postgres_cluster import PostgresCluster
from wire import encode_form

SERVER = Path(__file__).resolve().parents[1] / "feedback_server.py"
HOST = "127.0.0.1"
BOUNDARY = "------------------------ScaleOut4kQ9"
SENDERS = 6  # threads posting at once, each to both nodes in turn
BEFORE_KILL = 30  # reports answered 200 before one node is killed
AFTER_KILL = 30  # and answered by the survivor afterwards
WAIT = 120  # seconds for any one condition


def wait_for(condition, what: str, timeout: float = WAIT):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError(f"timed out after {timeout} s waiting for {what}")


class Node:
    """One `serve` process with everything it starts under it."""

    def __init__(self, name: str, data: Path, database: str, secret_file: Path, log: Path):
        self.name, self.data, self.log = name, data, log
        self.proc = subprocess.Popen(
            [
                sys.executable,
                str(SERVER),
                "serve",
                "--host",
                HOST,
                "--port",
                "0",
                "--data",
                str(data),
                "--database",
                database,
                "--viewer-secret-file",
                str(secret_file),
                "--grace",
                "5",
            ],
            stdout=subprocess.PIPE,
            stderr=log.open("ab"),
            text=True,
            env={k: v for k, v in os.environ.items() if k != "FEEDBACK_VIEWER_SECRET"},
        )
        first: list[str] = []
        reader = threading.Thread(
            target=lambda: first.append(self.proc.stdout.readline()), daemon=True
        )
        reader.start()
        reader.join(WAIT)
        match = re.fullmatch(
            r"listening on https://127\.0\.0\.1:(\d+)\n", first[0] if first else ""
        )
        if not match:
            self.kill()
            raise AssertionError(
                f"{name} did not start: {first!r}\n{log.read_text(errors='replace')[-3000:]}"
            )
        threading.Thread(target=self.proc.stdout.read, daemon=True).start()
        self.port = int(match[1])
        self.context = ssl.create_default_context(cafile=str(data / "cert.pem"))

    def processes(self) -> list[psutil.Process]:
        try:
            root = psutil.Process(self.proc.pid)
            return [root, *root.children(recursive=True)]
        except psutil.NoSuchProcess:
            return []

    def kill(self) -> list[int]:
        """SIGKILL to every process of the node at once, as a machine that dies would stop
        them: first all are stopped, so that none can start another or take over."""
        seen: dict[int, psutil.Process] = {}
        while True:
            fresh = [p for p in self.processes() if p.pid not in seen]
            if not fresh:
                break
            for p in fresh:
                seen[p.pid] = p
                try:
                    p.send_signal(signal.SIGSTOP)
                except psutil.Error:
                    pass
        for p in seen.values():
            try:
                p.send_signal(signal.SIGKILL)
            except psutil.Error:
                pass
        _, alive = psutil.wait_procs(list(seen.values()), timeout=WAIT)
        self.proc.wait(WAIT)
        assert not alive, f"{self.name}: still alive after SIGKILL: {alive}"
        return sorted(seen)

    def stop(self) -> None:
        started = self.processes()  # a child that its parent left behind is no longer in the tree
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                pass
        if self.processes() or self.proc.poll() is None:
            self.kill()
        for p in started:
            try:
                p.kill()
            except psutil.Error:
                pass

    def post(self, marker: str) -> tuple[int, str | None]:
        """One report on a new connection, as the program sends it: (status, uuid); (0, None)
        when the connection failed or closed without an answer; a 200 without an id has None."""
        log = (f"log of {marker}\r\n" * 200).encode()
        parts = [
            (
                "info",
                None,
                "application/json",
                b'{"platform": "PC", "reason": "crash", "sender": "scale-out"}',
            ),
            ("rts", None, "application/json", b'{"dotnet": [], "vc": []}'),
            ("log", "core.log", "application/octet-stream", log),
            ("comment", None, "text/plain; charset=utf-8", marker.encode()),
        ]
        body = encode_form(parts, BOUNDARY)
        conn = http.client.HTTPSConnection(HOST, self.port, context=self.context, timeout=60)
        try:
            conn.request(
                "POST",
                "/report",
                body,
                {"Content-Type": f"multipart/form-data; boundary={BOUNDARY}"},
            )
            answer = conn.getresponse()
            data = answer.read()
        except (OSError, http.client.HTTPException):
            return 0, None
        finally:
            conn.close()
        found = (
            re.fullmatch(rb'\{"uuid": ?"([0-9a-f-]{36})"\}\s*', data)
            if answer.status == 200
            else None
        )
        return answer.status, found[1].decode() if found else None

    def stored(self, secret: str) -> list[tuple[str, str]]:
        """(report id, comment) of every report in the viewer's list, all pages, with Basic
        credentials as a script would read them."""
        auth = "Basic " + base64.b64encode(f"scale-out:{secret}".encode()).decode()
        # The session cookie that a first Basic answer sets goes along with the rest, as the
        # viewer offers scripts: Basic credentials alone count against the sign-in limit, and
        # a store of more than ten pages would then read 429 part of the way through.
        headers = {"Authorization": auth}
        rows, page = [], 1
        while True:
            conn = http.client.HTTPSConnection(HOST, self.port, context=self.context, timeout=60)
            try:
                conn.request("GET", f"/viewer?page={page}", headers=headers)
                answer = conn.getresponse()
                text = answer.read().decode()
                cookie = answer.getheader("Set-Cookie")
            finally:
                conn.close()
            assert (
                answer.status == 200
            ), f"{self.name} viewer answered {answer.status}: {text[:300]}"
            if cookie:
                headers["Cookie"] = cookie.split(";", 1)[0]
            found = re.findall(
                r'href="/viewer/report/([0-9a-f-]{36})".*?<td class="u">(.*?)</td>', text, re.S
            )
            rows += [(rid, html.unescape(comment)) for rid, comment in found]
            if "Older &rarr;" not in text:
                return rows
            page += 1
            assert page < 1000


@pytest.fixture
def cluster():
    with PostgresCluster() as c:
        yield c


def test_two_nodes_lose_nothing_answered_when_one_is_killed(cluster, tmp_path):
    database = cluster.create_database("reports")
    secret = base64.b64encode(secrets.token_bytes(24)).decode()
    secret_file = tmp_path / "viewer-secret"
    secret_file.write_text(secret + "\n")
    secret_file.chmod(0o600)
    log = tmp_path / "nodes.log"
    nodes: list[Node] = []
    try:
        nodes += [Node("node A", tmp_path / "a", database, secret_file, log)]
        nodes += [Node("node B", tmp_path / "b", database, secret_file, log)]
        victim, survivor = nodes

        answered: dict[str, str] = {}  # marker -> report id, for every 200
        attempted: set[str] = set()
        other: list[tuple[str, int]] = []  # (node, status) of answers other than 200
        after_kill = {"killed": False, "answered": 0}
        per_node = {node.name: 0 for node in nodes}
        in_flight = {node.name: 0 for node in nodes}
        lock, stopping = threading.Lock(), threading.Event()

        def sender(k: int) -> None:
            n = 0
            while not stopping.is_set():
                node = nodes[(k + n) % 2]
                marker = f"scale-out report {k}-{n}"
                n += 1
                with lock:
                    attempted.add(marker)
                    in_flight[node.name] += 1
                status, report_id = node.post(marker)
                with lock:
                    in_flight[node.name] -= 1
                    if status == 200 and report_id:
                        answered[marker] = report_id
                        per_node[node.name] += 1
                        if after_kill["killed"] and node is survivor:
                            after_kill["answered"] += 1
                    elif status:
                        other.append((node.name, status))
                if node is victim and after_kill["killed"] and not status:
                    time.sleep(0.01)  # refused at once: keep the survivor busy rather than spin

        threads = [threading.Thread(target=sender, args=(k,), daemon=True) for k in range(SENDERS)]
        for t in threads:
            t.start()
        try:
            wait_for(
                lambda: all(n >= BEFORE_KILL // 2 for n in per_node.values()),
                f"{BEFORE_KILL} reports answered by the two nodes",
            )
            wait_for(
                lambda: in_flight[victim.name] >= 2, "reports in flight to the node to be killed"
            )
            with lock:
                after_kill["killed"] = True
            killed = victim.kill()
            assert len(killed) >= 2, f"a node is more than one process, killed only {killed}"
            wait_for(
                lambda: after_kill["answered"] >= AFTER_KILL,
                f"{AFTER_KILL} reports answered by the survivor",
            )
        finally:
            stopping.set()
            for t in threads:
                t.join(WAIT)
        assert not any(t.is_alive() for t in threads)
        assert (victim.name, 200) not in other, "the killed node answered 200 without a report id"
        # Past its caps a node answers 503; anything else from the survivor is a fault.
        assert not [
            o for o in other if o[0] == survivor.name and o[1] != 503
        ], f"survivor's answers: {other}"

        def check(node: Node) -> None:
            rows = node.stored(secret)
            by_marker: dict[str, list[str]] = {}
            for rid, comment in rows:
                by_marker.setdefault(comment, []).append(rid)
            assert len({rid for rid, _ in rows}) == len(
                rows
            ), f"{node.name}: a report id listed twice"
            unknown = set(by_marker) - attempted
            assert not unknown, f"{node.name} shows reports nobody sent: {sorted(unknown)[:5]}"
            for marker, report_id in answered.items():
                assert by_marker.get(marker) == [
                    report_id
                ], f"{node.name}: {marker!r} answered {report_id} but stored as {by_marker.get(marker)}"
            # Reports in flight to the killed node got no answer; each is stored once or not at all.
            assert all(len(ids) == 1 for ids in by_marker.values())

        check(survivor)
        nodes[0] = Node("node A, restarted", tmp_path / "a", database, secret_file, log)
        check(nodes[0])
    finally:
        for node in nodes:
            node.stop()
