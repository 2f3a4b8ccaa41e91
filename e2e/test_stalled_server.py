"""A server that accepts the connection and then goes silent must not freeze the player's
window for good: past the program's bounds the attempt fails like any other (the error
box), and the player can try again. Both cases use the windowless start, which sends at
once; the same function sends from the window."""
import socket
import threading
import time

import pytest

from harness import feedback
from harness.error_box import dismiss_error_box, wait_error_box
from harness.held_answers import hold_answers

# The program gives up on a silent connection after 30 s; allow for Wine's pace. Counted
# from the connection, since Wine's own start-up has taken minutes on a loaded machine.
BOUND = 90


@pytest.fixture
def silent_listener():
    """Accepts TCP connections on the report port and never says a word. Yields the
    connections as (socket, time.monotonic() when it was accepted)."""
    listener = socket.create_server(("127.0.0.1", feedback.PORT))
    held = []
    stop = threading.Event()

    def accept():
        listener.settimeout(0.2)
        while not stop.is_set():
            try:
                held.append((listener.accept()[0], time.monotonic()))
            except OSError:
                pass

    thread = threading.Thread(target=accept, daemon=True)
    thread.start()
    yield held
    stop.set()
    thread.join(5)
    for connection, _ in held:
        connection.close()
    listener.close()


def test_silent_connection_ends_in_the_error_box(reporter, prefix, display, silent_listener):
    prefix.disable_direct3d()
    reporter.start()
    box = wait_error_box(display, reporter)
    shown = time.monotonic()
    assert silent_listener, "the program never connected"
    assert shown - silent_listener[0][1] < BOUND
    dismiss_error_box(display, box)
    assert reporter.wait(60) == 0


def test_server_that_never_answers_ends_in_the_error_box(reporter, prefix, display, server):
    # The server reads the whole report and holds its answer past the program's patience.
    release = hold_answers(server, timeout=BOUND * 2)
    prefix.disable_direct3d()
    reporter.start()
    try:
        dismiss_error_box(display, wait_error_box(display, reporter))
        assert reporter.wait(60) == 0
        assert len(server.requests) == 1, "the report itself went out whole"
    finally:
        release.set()
