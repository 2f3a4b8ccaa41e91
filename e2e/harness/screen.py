"""The program's window as the player sees it: where its parts are, what colour they are,
and which of its two views is on screen."""
from __future__ import annotations

import subprocess
from dataclasses import dataclass
from pathlib import Path

from .display import Display, Screenshot
from .frames import FrameClock
from .waiting import PATIENCE, Timeout, wait_for

WINDOW_TITLE = "Ваша игра крашнулась!"
SIZE = (800, 600)

# Client coordinates of the layout with the game's 22-pixel font.
TITLE_BAR_HEIGHT = 34
PARAGRAPH_TOP = TITLE_BAR_HEIGHT + 8
# The paragraph's six lines take eight with the stand-in font: two of them are wider than
# the content window and are broken in two.
PARAGRAPH_LINES = 8
BOX_TOP = PARAGRAPH_TOP + PARAGRAPH_LINES * 22 + 4  # one item spacing below the paragraph
RIGHT_PADDING = SIZE[0] - 8  # the first column of the content window's right padding
SEND_BUTTON = (250, 562, 550, 592)  # left, top, right, bottom (exclusive)
CLOSE_BUTTON = (275, 562, 525, 592)
RESULT_FIRST_LINE = 34 + (566 // 2 - 88)
RESULT_LINE_STEP = 22 + 4  # font size and item spacing

CONTENT_GREY = (20, 20, 20)  # 0.08
FRAME_GREY = (38, 38, 38)  # 0.15: comment box and buttons at rest
HOVERED_GREY = (43, 43, 43)  # 0.17
PRESSED_GREY = (28, 28, 28)  # 0.11
BUTTON_GREYS = (FRAME_GREY, HOVERED_GREY, PRESSED_GREY)

IN_BOX = (400, 400)  # inside the comment box whatever the font
LEFT_OF_LABEL = (260, 577)  # in the send button left of its label; left of the close one
RIGHT_OF_CLOSE_LABEL = (285, 577)  # in the close button, left of its label
PADDING = (4, 300)  # the content window's left padding


def close_to(colour, expected, tolerance: int = 2) -> bool:
    return all(abs(a - b) <= tolerance for a, b in zip(colour, expected))


def close_to_any(colour, expected: tuple, tolerance: int = 2) -> bool:
    return any(close_to(colour, e, tolerance) for e in expected)


@dataclass
class View:
    """A screenshot seen through the window: pixels in client coordinates."""

    shot: Screenshot
    x: int
    y: int

    def pixel(self, x: int, y: int) -> tuple[int, int, int]:
        return self.shot.pixel(self.x + x, self.y + y)

    def shows_form(self) -> bool:
        return (
            close_to(self.pixel(*IN_BOX), FRAME_GREY)
            and close_to_any(self.pixel(*LEFT_OF_LABEL), BUTTON_GREYS)
            and close_to(self.pixel(*PADDING), CONTENT_GREY)
        )

    def shows_result(self) -> bool:
        return (
            close_to(self.pixel(*IN_BOX), CONTENT_GREY)
            and close_to(self.pixel(*LEFT_OF_LABEL), CONTENT_GREY)
            and close_to_any(self.pixel(*RIGHT_OF_CLOSE_LABEL), BUTTON_GREYS)
        )

    def shows_form_at_rest(self) -> bool:
        """The form, with its button neither hovered nor pressed."""
        return self.shows_form() and close_to(self.pixel(*LEFT_OF_LABEL), FRAME_GREY)

    def shows_result_at_rest(self) -> bool:
        return self.shows_result() and close_to(self.pixel(*RIGHT_OF_CLOSE_LABEL), FRAME_GREY)

    def bright_columns(self, top: int, bottom: int, threshold: int = 128) -> tuple[int, int] | None:
        """First and last column with a bright (text) pixel in the rows [top, bottom)."""
        columns = [
            x
            for x in range(SIZE[0])
            for y in range(top, bottom)
            if min(self.pixel(x, y)) >= threshold
        ]
        return (min(columns), max(columns)) if columns else None


class ReportWindow:
    """The open window, with a clock of its frames: input is given time to be read, as a
    person's hand would give it. (A pointer that jumps onto a button and clicks at once can
    miss it under Wine: Wine may post no WM_MOUSEMOVE for that motion, its own cursor
    position having caught up already, so the button messages reach Dear ImGui before any
    news of the new position, and the click lands where the pointer was before.)"""

    def __init__(self, display: Display, window: str, shots: Path):
        self.display = display
        self.id = window
        self.shots = shots  # a folder; each view overwrites the last screenshot in it
        self.clock = FrameClock(display, window)

    @classmethod
    def wait_open(cls, display: Display, shots: Path, timeout: float = PATIENCE) -> "ReportWindow":
        """Waits for the window and its first drawn form. Wine may replace the window's X
        window while it sets the window up, so the window is looked up again until it has
        drawn."""
        shots.mkdir(parents=True, exist_ok=True)
        seen = {"windows": 0}

        def drawn():
            windows = display.find_windows(WINDOW_TITLE)
            seen["windows"] = max(seen["windows"], len(windows))
            for window in windows:
                try:
                    geometry = display.geometry(window)
                except subprocess.CalledProcessError:
                    continue  # gone meanwhile
                shot = display.screenshot(shots / "screen.png")
                if View(shot, geometry.x, geometry.y).shows_form():
                    return window
            return None

        try:
            window = wait_for(drawn, timeout, "the comment form", interval=0.2)
        except Timeout as timeout_error:
            # Say what the screen held instead: no window at all, or one that never drew
            # the form (its last picture is kept), and what else was open.
            found = (
                "a window with the title appeared but never showed the form; its last "
                f"picture: {shots / 'screen.png'}"
                if seen["windows"]
                else "no visible window with the title ever appeared"
            )
            others = "\n  ".join(display.top_windows()) or "(none)"
            raise Timeout(f"{timeout_error}: {found}\ntop-level windows now:\n  {others}") from None
        return cls(display, window, shots)

    def close(self) -> None:
        self.clock.close()

    def settle(self) -> None:
        """Returns once the program has read its input at least twice since the call."""
        self.clock.wait()

    def origin(self) -> tuple[int, int]:
        geometry = self.display.geometry(self.id)
        return geometry.x, geometry.y

    def view(self) -> View:
        self.shots.mkdir(parents=True, exist_ok=True)
        shot = self.display.screenshot(self.shots / "screen.png")
        return View(shot, *self.origin())

    def wait_for_view(self, what: str, condition, timeout: float = PATIENCE) -> View:
        def check():
            view = self.view()
            return view if condition(view) else None

        return wait_for(check, timeout, what, interval=0.2)

    def at(self, x: int, y: int) -> tuple[int, int]:
        """Screen position of a client position."""
        left, top = self.origin()
        return left + x, top + y

    def move(self, x: int, y: int) -> None:
        """The pointer to a client position, and frames for the program to see it there."""
        self.display.move(*self.at(x, y))
        self.settle()

    def click(self, x: int, y: int) -> None:
        self.move(x, y)
        self.display.xdotool("click", "1")

    def press_send(self) -> None:
        left, top, right, bottom = SEND_BUTTON
        self.click((left + right) // 2, (top + bottom) // 2)

    def move_away(self) -> None:
        """The pointer off the window, so that nothing in it is hovered."""
        self.display.move(5, 5)
        self.settle()
