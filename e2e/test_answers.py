"""What the program takes from the server's answer beyond its status and ID: an answer body
has a bound, and a redirect never carries the report to plain HTTP. The tests use the
windowless start, which sends at once; the same function sends from the window (the form's
tests show an oversized answer there, with the comment kept)."""
from __future__ import annotations

import json
import socket
import threading

import pytest

from harness import feedback
from harness.error_box import ERROR_CAPTION, dismiss_error_box, wait_error_box

BOUND = 1 << 20
REPORT_ID = "0e7c9a4b-2f1d-4c6e-8b3a-5d9f1e2c7a40"


def padded_answer(size: int) -> bytes:
    """A valid answer with a report ID, padded with blanks to exactly `size` bytes."""
    answer = json.dumps({"uuid": REPORT_ID}).encode()
    return answer + b" " * (size - len(answer))


@pytest.fixture
def windowless(prefix):
    prefix.disable_direct3d()
    return prefix


def ends_with_error_box(reporter, display) -> None:
    dismiss_error_box(display, wait_error_box(display, reporter))
    assert reporter.wait(60) == 0


def ends_without_error_box(reporter, display) -> None:
    assert reporter.wait(120) == 0
    assert display.find_windows(ERROR_CAPTION) == []


@pytest.mark.parametrize(
    "size, accepted",
    [(BOUND, True), (BOUND + 1, False)],
    ids=["exactly the bound", "one byte over"],
)
def test_an_answer_body_is_bounded(windowless, reporter, server, display, size, accepted):
    server.answer_next(200, padded_answer(size))
    reporter.start()
    if accepted:
        ends_without_error_box(reporter, display)
    else:
        ends_with_error_box(reporter, display)
    assert len(server.requests) == 1


def test_an_answer_without_end_is_cut_off_at_the_bound(windowless, reporter, server, display):
    # Without a bound the program would read on for as long as the server writes; the
    # stall guard never fires, because data keeps coming.
    server.answer_next_without_end(200, b'{"uuid":"' + REPORT_ID.encode() + b'"', b" " * 65536)
    reporter.start()
    ends_with_error_box(reporter, display)
    assert server.streams_ended.wait(60), "the program kept reading"
    # What the server wrote: the bound and what the network held in flight, no more.
    assert BOUND <= server.streamed < BOUND + (32 << 20)


@pytest.fixture
def plain_listener():
    """A plain-HTTP port on loopback that records every connection made to it."""
    listener = socket.create_server(("127.0.0.1", 0))
    connections = []
    stop = threading.Event()

    def accept():
        listener.settimeout(0.2)
        while not stop.is_set():
            try:
                connections.append(listener.accept()[0])
            except OSError:
                pass

    thread = threading.Thread(target=accept, daemon=True)
    thread.start()
    yield listener.getsockname()[1], connections
    stop.set()
    thread.join(5)
    for connection in connections:
        connection.close()
    listener.close()


@pytest.mark.parametrize("status", [301, 302, 303, 307, 308])
def test_a_redirect_to_plain_http_is_not_followed(
    windowless, reporter, server, display, plain_listener, status
):
    port, connections = plain_listener
    server.answer_next(status, b"", (("Location", f"http://127.0.0.1:{port}/report"),))
    reporter.start()
    ends_with_error_box(reporter, display)
    assert len(server.requests) == 1
    assert connections == [], "the report went on to plain HTTP"


def test_a_redirect_to_https_is_still_followed(windowless, reporter, server, display):
    # The report moves, whole and with its method, to the HTTPS address it is sent to.
    server.answer_next(307, b"", (("Location", f"https://127.0.0.1:{feedback.PORT}/report"),))
    reporter.start()
    ends_without_error_box(reporter, display)
    first, moved = server.wait_requests(2)
    assert moved.request_line == "POST /report HTTP/1.1"
    assert [(p.name, p.data) for p in moved.parts] == [(p.name, p.data) for p in first.parts]
