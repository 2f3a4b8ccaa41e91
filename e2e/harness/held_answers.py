"""Keeps the feedback server's answers back, so that a test can look at the program while
it waits for the server."""
from __future__ import annotations

import threading

from .feedback import FeedbackServer


def hold_answers(server: FeedbackServer, timeout: float = 120) -> threading.Event:
    """Every report that arrives from now on is captured as usual but answered only once the
    returned event is set (or after timeout seconds, so that a failed test cannot leave the
    program waiting forever)."""
    release = threading.Event()
    server.hold_answers(release, timeout)
    return release
