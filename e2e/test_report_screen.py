"""The report screen of the real program under wine64 on Xvfb, driven with real mouse and
keyboard events: its look, the comment form, the result view, a failed send, the title bar
drag and the missing font."""
from __future__ import annotations

import json
import os
import subprocess

import pytest

from harness.error_box import ERROR_CAPTION, dismiss_error_box, wait_error_box
from harness.feedback import FeedbackServer
from harness.fonts import clear_system_fonts
from harness.keyboard import russian_layout, type_text
from harness.program import Reporter, make_game_folder
from harness.screen import (
    BOX_TOP,
    CLOSE_BUTTON,
    CONTENT_GREY,
    FRAME_GREY,
    IN_BOX,
    PARAGRAPH_TOP,
    RESULT_FIRST_LINE,
    RESULT_LINE_STEP,
    RIGHT_PADDING,
    SEND_BUTTON,
    SIZE,
    TITLE_BAR_HEIGHT,
    WINDOW_TITLE,
    ReportWindow,
    View,
    close_to,
)
from harness.waiting import wait_for

SCREEN_ORIGIN = (240, 212)  # centred on the 1280 x 1024 screen

# (client x, client y, expected colour): the layout at chosen points of the form.
FORM_POINTS = {
    # The title bar's gradient, sampled a pixel inside each corner.
    "title bar, upper left": (1, 1, (31, 30, 30)),
    "title bar, upper right": (798, 1, (36, 35, 35)),
    "title bar, lower right": (798, 32, (31, 30, 30)),
    "title bar, lower left": (1, 32, (26, 25, 25)),
    # The content window starts right below the bar's 34 rows.
    "content, first row": (1, TITLE_BAR_HEIGHT, CONTENT_GREY),
    "content, left padding": (4, 300, CONTENT_GREY),
    "content, right padding": (796, 300, CONTENT_GREY),
    "content, below the paragraph": (400, BOX_TOP - 1, CONTENT_GREY),
    # The comment box: 8 to 792 across, from below the paragraph to 4 above the button.
    "comment box, top": (400, BOX_TOP, FRAME_GREY),
    "comment box, middle": (400, 300, FRAME_GREY),
    "comment box, left edge": (8, 300, FRAME_GREY),
    "left of the comment box": (7, 300, CONTENT_GREY),
    "comment box, right edge": (791, 300, FRAME_GREY),
    "right of the comment box": (792, 300, CONTENT_GREY),
    "comment box, last row": (400, 557, FRAME_GREY),
    "below the comment box": (400, 558, CONTENT_GREY),
    "above the send button": (260, 561, CONTENT_GREY),
    # The send button: 300 x 30, centred, its lower edge 8 pixels above the bottom.
    "send button, upper left": (250, 562, FRAME_GREY),
    "send button, lower right": (549, 591, FRAME_GREY),
    "left of the send button": (249, 577, CONTENT_GREY),
    "right of the send button": (550, 577, CONTENT_GREY),
    "below the send button": (260, 592, CONTENT_GREY),
    "bottom padding": (400, 599, CONTENT_GREY),
}


def type_into_box(window: ReportWindow, lines: list[str]) -> None:
    window.click(*IN_BOX)
    window.settle()  # the box is active before the first key arrives
    type_text(window.display, "\n".join(lines), window.settle)


def assert_centred(view: View, top: int, bottom: int, what: str) -> None:
    columns = view.bright_columns(top, bottom)
    assert columns is not None, f"nothing drawn for {what}"
    left, right = columns
    assert abs((left + right) / 2 - SIZE[0] / 2) <= 2, f"{what} spans {left}..{right}"


def test_the_form_has_its_layout_at_chosen_points(reporter, display, server, open_window):
    reporter.start()
    window = open_window()
    geometry = display.geometry(window.id)
    assert (geometry.x, geometry.y, geometry.width, geometry.height) == (*SCREEN_ORIGIN, *SIZE)
    window.move_away()
    view = window.wait_for_view("the form at rest", View.shows_form_at_rest)

    wrong = {
        what: view.pixel(x, y)
        for what, (x, y, colour) in FORM_POINTS.items()
        if not close_to(view.pixel(x, y), colour)
    }
    assert wrong == {}
    # The bar's bottom row still belongs to the gradient, lighter than the content below.
    assert all(25 <= channel <= 32 for channel in view.pixel(400, TITLE_BAR_HEIGHT - 1))
    # The caption is centred in the bar, the paragraph starts at the padding corner.
    assert_centred(view, 0, TITLE_BAR_HEIGHT, "the caption")
    left, _ = view.bright_columns(PARAGRAPH_TOP, BOX_TOP - 4)
    assert 8 <= left <= 11


def test_a_typed_comment_reaches_the_server_as_its_utf8_bytes(
    reporter, display, server, open_window
):
    # A Latin letter first: a keyboard group switch has been seen to swallow the first key.
    lines = ["xПривет, мир!", "Ёжик в тумане: 42 км/ч", "", "Latin line, the end"]
    with russian_layout(display):
        reporter.start()
        window = open_window()
        type_into_box(window, lines)
        window.press_send()
        request = server.wait_requests(1)[0]
    comment = request.part("comment").data
    assert comment.decode("utf-8", "replace") == "\n".join(lines)
    assert comment == "\n".join(lines).encode("utf-8")


def test_an_empty_comment_is_sent_too(reporter, server, open_window):
    reporter.start()
    window = open_window()
    window.press_send()
    request = server.wait_requests(1)[0]
    assert [part.name for part in request.parts] == ["info", "rts", "log", "comment"]
    assert request.part("comment").data == b""


class XClipboard:
    """The X clipboard of the test display, owned at first by xclip with a marker text."""

    def __init__(self, display, text: str):
        self.env = {**os.environ, "DISPLAY": display.name}
        # -quiet keeps xclip in the foreground, so that it can be ended by its own handle.
        self.owner = subprocess.Popen(
            ["xclip", "-quiet", "-selection", "clipboard", "-i"],
            stdin=subprocess.PIPE,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
            env=self.env,
        )
        self.owner.stdin.write(text.encode("utf-8"))
        self.owner.stdin.close()
        wait_for(lambda: self.read() == text, 30, "xclip to own the clipboard")

    def read(self) -> str | None:
        done = subprocess.run(
            ["xclip", "-o", "-selection", "clipboard"],
            env=self.env,
            capture_output=True,
            timeout=30,
        )
        return done.stdout.decode("utf-8") if done.returncode == 0 else None

    def close(self) -> None:
        if self.owner.poll() is None:
            self.owner.terminate()
            self.owner.wait(10)


def test_the_result_view_copies_only_the_id_and_closes(reporter, display, server, open_window):
    report_id = "3f2b9c1e-7d4a-4e8b-a6c5-0d1e2f3a4b5c"
    server.answer_next(200, json.dumps({"uuid": report_id}))
    reporter.start()
    window = open_window()
    window.press_send()
    server.wait_requests(1)
    window.wait_for_view("the result view", View.shows_result)
    window.move_away()
    view = window.wait_for_view("the result view at rest", View.shows_result_at_rest)

    lines = {
        name: RESULT_FIRST_LINE + number * RESULT_LINE_STEP
        for number, name in enumerate(["confirmation", "label", "id", "copy hint", "forum hint"])
    }
    for name, top in lines.items():
        assert_centred(view, top, top + 22, f"the {name} line")
    assert view.bright_columns(lines["forum hint"] + 26, CLOSE_BUTTON[1]) is None
    left, top, right, bottom = CLOSE_BUTTON
    for x, y, colour in [
        (left, top, FRAME_GREY),
        (right - 1, bottom - 1, FRAME_GREY),
        (left - 1, 577, CONTENT_GREY),
        (right, 577, CONTENT_GREY),
        (SEND_BUTTON[0] + 5, 577, CONTENT_GREY),
        (400, bottom, CONTENT_GREY),
    ]:
        assert close_to(view.pixel(x, y), colour), (x, y, view.pixel(x, y))

    clipboard = XClipboard(display, "before any click")
    try:
        elsewhere = [
            (400, lines["confirmation"] + 11),
            (400, lines["label"] + 11),
            (400, lines["copy hint"] + 11),
            (400, lines["forum hint"] + 11),
            (100, lines["id"] + 11),
            (400, 100),
        ]
        for x, y in elsewhere:
            window.click(x, y)
            window.settle()
            assert clipboard.read() == "before any click", f"a click at ({x}, {y})"
        window.click(400, lines["id"] + 11)
        wait_for(lambda: clipboard.read() == report_id, 60, "the ID on the clipboard")
        window.click(400, lines["copy hint"] + 11)
        window.settle()
        assert clipboard.read() == report_id
    finally:
        clipboard.close()

    window.click((left + right) // 2, (top + bottom) // 2)
    assert reporter.wait(30) == 0
    # The launcher's exit can reach us before the X server has torn down the program's
    # window, under load and under emulation alike.
    wait_for(lambda: display.find_windows(WINDOW_TITLE) == [], 30, "the window to go")


# An answer that would be accepted but for its size: a report ID padded to 2 MiB.
OVERSIZED_ANSWER = b'{"uuid":"7d1e5a42-0b6c-4f3e-9a8d-1c2b3a4d5e6f"}' + b" " * (2 << 20)


# On the shipped build one failure brings the form back: the emulated program types slowly,
# and the other two failures' error boxes are shown on that build without a window (no
# server, an answer over the bound).
EMULATED_TOO_SLOW = pytest.mark.builds(
    "win64", reason="one failure of the three runs on the shipped build; see above"
)


@pytest.mark.parametrize(
    "failure",
    [
        "status 500",
        pytest.param("no server", marks=EMULATED_TOO_SLOW),
        pytest.param("answer over the bound", marks=EMULATED_TOO_SLOW),
    ],
)
def test_after_a_failed_send_the_form_is_back_and_sends_again(
    reporter, display, tmp_path, open_window, failure
):
    lines = ["xfirst try", "second line"]
    server = None
    if failure == "status 500":
        server = FeedbackServer(tmp_path / "server")
        server.answer_next(500, b'{"error":"try later"}')
    if failure == "answer over the bound":
        server = FeedbackServer(tmp_path / "server")
        server.answer_next(200, OVERSIZED_ANSWER)
    try:
        reporter.start()
        window = open_window()
        type_into_box(window, lines)
        window.press_send()
        error_box = wait_error_box(display, reporter, 120)
        if server is not None:
            assert len(server.requests) == 1
        dismiss_error_box(display, error_box)
        wait_for(lambda: not display.find_windows(ERROR_CAPTION), 60, "the error box to close")

        window.move_away()
        view = window.wait_for_view("the form again", View.shows_form)
        # The comment is still in the box: its two lines are drawn at the box's top.
        assert view.bright_columns(BOX_TOP + 3, BOX_TOP + 3 + 2 * 22) is not None

        if server is None:
            server = FeedbackServer(tmp_path / "server")
        window.press_send()
        requests = server.wait_requests(1 if failure == "no server" else 2)
        window.wait_for_view("the result view", View.shows_result)
    finally:
        if server is not None:
            server.stop()
    assert requests[-1].part("comment").data == "\n".join(lines).encode("utf-8")
    if failure != "no server":
        first, again = requests
        assert [(p.name, p.data) for p in again.parts] == [(p.name, p.data) for p in first.parts]


def test_no_text_reaches_the_right_padding(reporter, server, open_window):
    # Too long for one line, and without a single blank to break it at.
    report_id = "".join(f"{n:04d}-a5c3e9f1b7d2" for n in range(6))
    server.answer_next(200, json.dumps({"uuid": report_id}))
    reporter.start()
    window = open_window()
    window.move_away()
    form = window.wait_for_view("the form at rest", View.shows_form_at_rest)
    # The paragraph's two long lines are broken: eight lines, all inside the padding.
    left, right = form.bright_columns(PARAGRAPH_TOP, BOX_TOP)
    assert 8 <= left and right < RIGHT_PADDING
    for line in range(8):
        top = PARAGRAPH_TOP + 22 * line
        assert form.bright_columns(top, top + 22) is not None, f"line {line + 1} is empty"
    assert close_to(form.pixel(400, BOX_TOP), FRAME_GREY)

    window.press_send()
    server.wait_requests(1)
    window.wait_for_view("the result view", View.shows_result)
    window.move_away()
    result = window.wait_for_view("the result view at rest", View.shows_result_at_rest)
    left, right = result.bright_columns(RESULT_FIRST_LINE, CLOSE_BUTTON[1])
    assert 8 <= left and right < RIGHT_PADDING
    # Confirmation, label, the ID in two centred pieces, copy hint, forum hint.
    id_top = RESULT_FIRST_LINE + 2 * RESULT_LINE_STEP
    for piece in range(2):
        top = id_top + piece * RESULT_LINE_STEP
        assert_centred(result, top, top + 22, f"piece {piece + 1} of the ID")
    for number, what in [(4, "copy hint"), (5, "forum hint")]:
        top = RESULT_FIRST_LINE + number * RESULT_LINE_STEP
        assert_centred(result, top, top + 22, f"the {what}")

    # A click on any piece copies the whole ID.
    clipboard = XClipboard(window.display, "before any click")
    try:
        window.click(400, id_top + RESULT_LINE_STEP + 11)
        wait_for(lambda: clipboard.read() == report_id, 60, "the ID on the clipboard")
    finally:
        clipboard.close()


def wait_at_rest(window: ReportWindow, expected: tuple[int, int]) -> None:
    """Until the window has reached a position and stays there for a few frames while the
    pointer stands still: a window that went on moving by the last offset would leave it."""

    def at_rest() -> bool:
        if window.origin() != expected:
            return False
        window.settle()
        return window.origin() == expected

    wait_for(at_rest, 90, f"the window to rest at {expected}")


def drag(
    window: ReportWindow, grab: tuple[int, int], steps: list[tuple[int, int]]
) -> tuple[int, int]:
    """Presses the left button at a client position, moves the pointer by the steps and
    releases it, letting the program see each state; checks after each step that the
    window followed the pointer. Returns the window's last origin."""
    display = window.display
    x0, y0 = window.origin()
    start = (x0 + grab[0], y0 + grab[1])
    window.move(*grab)
    display.press()
    window.settle()
    dx = dy = 0
    for step_x, step_y in steps:
        dx, dy = dx + step_x, dy + step_y
        display.move(start[0] + dx, start[1] + dy)
        wait_at_rest(window, (x0 + dx, y0 + dy))
    display.release()
    window.settle()
    assert window.origin() == (x0 + dx, y0 + dy)
    return window.origin()


def test_dragging_the_title_bar_moves_the_window_by_the_pointer(reporter, server, open_window):
    reporter.start()
    window = open_window()
    assert window.origin() == SCREEN_ORIGIN
    # The pointer also leaves the strip (below the bar) while the window follows it.
    first = drag(window, (100, 17), [(20, 12), (25, 30), (-15, -20), (30, 5)])
    assert first == (SCREEN_ORIGIN[0] + 60, SCREEN_ORIGIN[1] + 27)
    # A second drag, grabbed elsewhere, continues from where the first left the window.
    second = drag(window, (700, 8), [(-40, 20), (-40, 20), (0, -5)])
    assert second == (first[0] - 80, first[1] + 35)
    # The drag is over: moving the pointer along the bar moves nothing.
    window.move(300, 20)
    window.move(500, 30)
    assert window.origin() == second


def test_a_press_in_the_content_area_moved_into_the_bar_moves_nothing(
    reporter, server, open_window
):
    reporter.start()
    window = open_window()
    window.move(400, 100)  # the paragraph
    window.display.press()
    window.settle()
    for x, y in [(400, 60), (410, 34), (420, 20), (450, 8), (300, 17)]:
        window.move(x, y)
    window.display.release()
    window.settle()
    assert window.origin() == SCREEN_ORIGIN
    # The bar itself still drags: the press above started nothing that lingers.
    assert drag(window, (300, 17), [(10, 10)]) == (SCREEN_ORIGIN[0] + 10, SCREEN_ORIGIN[1] + 10)


def test_without_the_font_file_the_window_works_with_the_built_in_font(
    build, prefix, server, open_window, tmp_path
):
    # Nor any font in the system's font folder that the program could take instead.
    clear_system_fonts(prefix)
    folder = make_game_folder(tmp_path / "game without font", log=b"game log\n", font=False)
    run = Reporter(build, prefix, folder).start()
    try:
        window = open_window()
        # The built-in font's lines are lower than the game font's 22 pixels, so the box
        # begins higher: at y = 130 the game font would still be drawing the paragraph.
        view = window.view()
        assert close_to(view.pixel(400, 130), FRAME_GREY), view.pixel(400, 130)
        type_into_box(window, ["xno font", "still works"])
        window.press_send()
        request = server.wait_requests(1)[0]
        assert request.part("comment").data == b"xno font\nstill works"
        window.move_away()
        window.wait_for_view("the result view", View.shows_result)
    finally:
        run.kill()
