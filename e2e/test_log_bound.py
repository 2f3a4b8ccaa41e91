"""Logs of every size, up to several GiB, reach the server bounded: whole while they fit the
build's MAX_LOG_BYTES, else as their first MiB, a marker line and their last bytes. Each
log is a sparse file with text at its start, across the seams where the program cuts it
and at its end; what the report must hold is worked out here from the rule alone, from the
file. The window opens, the send button sends, and the program lives on to show the result.
"""
from __future__ import annotations

import re
from pathlib import Path

import pytest

from harness.frames import SETTLE
from harness.screen import SEND_BUTTON, ReportWindow, View

MiB = 1024 * 1024
GiB = 1024 * MiB
HEAD = MiB
CR_LF = b"\r\n"
CTRL_Z = b"\x1a"
MARKER = b"[crashreporter: %d bytes of core.log left out here]\n"


def max_log_bytes(build: Path) -> int:
    cache = (build / "CMakeCache.txt").read_text()
    return int(re.search(r"^MAX_LOG_BYTES:STRING=(\d+)$", cache, re.M).group(1))


def text_mode(data: bytes) -> bytes:
    """What the C run time's text mode reads of these bytes."""
    return data.split(CTRL_Z, 1)[0].replace(CR_LF, b"\n")


def read(path: Path, offset: int, count: int) -> bytes:
    with path.open("rb") as f:
        f.seek(offset)
        return f.read(count)


def ends(path: Path, bound: int):
    """How the rule cuts a file longer than the bound: the head's bytes in the file, its
    text, the line break before the marker, the bytes after the head, and the tail's length
    in the file (None when the text ends in the head)."""
    size = path.stat().st_size
    front = read(path, 0, HEAD + 1)
    # A CR LF pair that the head's end cuts belongs to the head.
    front = front if front[HEAD - 1 : HEAD + 1] == CR_LF else front[:HEAD]
    head = text_mode(front)
    lead = b"" if head.endswith(b"\n") else b"\n"
    rest = size - len(front)
    if CTRL_Z in front:
        return front, head, lead, rest, None
    if len(head) + rest <= bound:
        return front, head, lead, rest, rest

    def total(tail: int) -> int:
        return len(head) + len(lead + MARKER % (rest - tail)) + tail

    # The longest tail that fits beside the head and its marker.
    tail = bound - len(head) - len(lead + MARKER % rest)
    while total(tail + 1) <= bound:
        tail += 1
    return front, head, lead, rest, tail


def expected_log(path: Path, bound: int) -> bytes:
    """The log part that the rule gives for this file."""
    size = path.stat().st_size
    if size <= bound:
        return text_mode(path.read_bytes())
    front, head, lead, rest, tail = ends(path, bound)
    if tail is None:
        return head
    marker = b"" if tail == rest else lead + MARKER % (rest - tail)
    return head + marker + text_mode(read(path, size - tail, tail))


def write_log(path: Path, size: int, bound: int, head_ctrl_z: bool, tail_ctrl_z: bool) -> None:
    """A sparse file of `size` bytes: CR LF lines at its start and end, a CR LF pair across
    the head's end and, in a file over the bound, another across the tail's start, with a
    Ctrl-Z on each side of the part left out (which the program never reads); and, as asked,
    a Ctrl-Z in the head or in the tail."""
    start = b"first line\r\nsecond line\r\n"
    if head_ctrl_z:
        start += CTRL_Z + b"after the Ctrl-Z\r\n"
    end = b"the error, once more\r\nthe crash\r\n"
    if tail_ctrl_z:
        end += CTRL_Z + b"never read as text\r\n"
    over = size > bound
    with path.open("wb") as f:
        f.truncate(size)
        if size == 0:
            return
        f.write(start)
        f.seek(size - len(end))
        f.write(end)
        # Across the head's end: CR its last byte, LF the next; a Ctrl-Z after them.
        f.seek(HEAD - 3)
        f.write(b"ab\r\n" + CTRL_Z * over)
    if over and not head_ctrl_z:
        _, _, _, _, tail = ends(path, bound)
        with path.open("r+b") as f:
            # Across the tail's start: a Ctrl-Z and a CR left out, the LF its first byte.
            f.seek(size - tail - 2)
            f.write(CTRL_Z + CR_LF)


def press_send(window: ReportWindow) -> None:
    """The send button pressed as ReportWindow.press_send does it, with the frames that the
    program must show in between waited for as long as the window waits: while a large log
    is still being read, a busy machine draws the emulated program's frames slowly."""
    left, top, right, bottom = SEND_BUTTON
    window.display.move(*window.at((left + right) // 2, (top + bottom) // 2))
    window.clock.wait(SETTLE, timeout=300)
    window.display.xdotool("click", "1")


CASES = {
    # name: (size from the bound, Ctrl-Z in the head, Ctrl-Z in the tail)
    "0 B": (lambda bound: 0, False, False),
    "under the bound": (lambda bound: bound - 5 * MiB, False, False),
    "at the bound": (lambda bound: bound, False, False),
    "over the bound": (lambda bound: bound + 8 * MiB, False, False),
    "over the bound, Ctrl-Z in the head": (lambda bound: bound + 8 * MiB, True, False),
    "1.5 GiB": (lambda bound: 3 * GiB // 2, False, False),
    "3 GiB, Ctrl-Z in the tail": (lambda bound: 3 * GiB, False, True),
}


@pytest.mark.parametrize("size_of, head_ctrl_z, tail_ctrl_z", CASES.values(), ids=CASES.keys())
def test_log_part_is_the_bounded_text(
    build, reporter, server, game, display, tmp_path, size_of, head_ctrl_z, tail_ctrl_z
):
    bound = max_log_bytes(build)
    log = game / "core.log"
    write_log(log, size_of(bound), bound, head_ctrl_z, tail_ctrl_z)
    expected = expected_log(log, bound)

    reporter.start()
    # However large the log, the window comes up while it is read. The bound is generous,
    # for the emulated 32-bit Wine on a busy machine, and measures nothing.
    window = ReportWindow.wait_open(display, tmp_path / "shots", timeout=300)
    try:
        press_send(window)
        [request] = server.wait_requests(1, timeout=600)
        window.wait_for_view("the result view", View.shows_result, timeout=300)
    finally:
        window.close()
    assert reporter.running(), "the program ended instead of showing the result"

    sent = request.part("log").data
    assert len(sent) <= bound
    assert len(sent) == len(expected)
    assert sent == expected, "the first difference is at byte %d" % next(
        i for i, (a, b) in enumerate(zip(sent, expected)) if a != b
    )
    markers = re.findall(rb"^\[crashreporter: \d+ bytes of core\.log left out here\]$", sent, re.M)
    assert len(markers) == (log.stat().st_size > bound and not head_ctrl_z)
