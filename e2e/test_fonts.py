"""The window's font on a damaged install: a game font file that is damaged in any way
never stops the report, and without a usable game font the window draws its texts with a
system font that has Cyrillic, or with Dear ImGui's built-in font when there is none."""
from __future__ import annotations

import pytest

from harness.fonts import (
    add_system_font,
    clear_system_fonts,
    cut_inside,
    damaged_fonts,
    set_game_font,
)
from harness.keyboard import type_text
from harness.program import Reporter
from harness.screen import BOX_TOP, FRAME_GREY, IN_BOX, WINDOW_TITLE, View, close_to
from harness.waiting import wait_for

DAMAGED = damaged_fonts()
COMMENT = "xsent with a damaged font"


# The shipped program meets one damage of each kind: none at all to read, a file cut short,
# a whole font without the texts' letters. The check is the same code in both builds, and
# the i686 unit tests hold it against every damage; each row here costs the emulated
# program minutes of typing.
ON_THE_SHIPPED_BUILD = {"empty", "cut inside the glyphs", "without Cyrillic"}


@pytest.mark.parametrize(
    "damage",
    [
        pytest.param(
            damage,
            marks=()
            if damage in ON_THE_SHIPPED_BUILD
            else pytest.mark.builds(
                "win64", reason="one damage of each kind runs on the shipped build; see above"
            ),
        )
        for damage in sorted(DAMAGED)
    ],
)
def test_a_damaged_font_is_replaced_and_the_report_arrives_whole(
    damage, reporter, prefix, game, server, open_window
):
    # No system font either: the built-in font is all that is left.
    clear_system_fonts(prefix)
    set_game_font(game, DAMAGED[damage])
    reporter.start()
    window = open_window()
    # The built-in font's 13-pixel lines end the paragraph early, so the comment box begins
    # where a 22-pixel font would still be drawing it.
    view = window.view()
    assert close_to(view.pixel(400, 130), FRAME_GREY), view.pixel(400, 130)

    window.click(*IN_BOX)
    window.settle()
    type_text(window.display, COMMENT, window.settle)
    window.press_send()
    [request] = server.wait_requests(1)
    assert [part.name for part in request.parts] == ["info", "rts", "log", "comment"]
    assert request.part("log").data == b"game log\n"
    assert request.part("comment").data == COMMENT.encode()
    window.wait_for_view("the result view", View.shows_result)
    assert reporter.running()


def form_pixels(reporter: Reporter, display, open_window) -> tuple[View, bytes]:
    """The form at rest, and the pixels of its title bar and paragraph, row by row."""
    # The window of an earlier run must be gone, or it could be taken for this one's.
    wait_for(lambda: not display.find_windows(WINDOW_TITLE), 60, "the earlier window to close")
    reporter.start()
    try:
        window = open_window()
        window.move_away()
        view = window.wait_for_view("the form at rest", View.shows_form_at_rest)
        rows = b"".join(
            bytes(channel for x in range(800) for channel in view.pixel(x, y))
            for y in range(BOX_TOP)
        )
        return view, rows
    finally:
        # The launcher's process is not the program's: end every process of the prefix.
        reporter.kill()
        reporter.prefix.stop()


def test_without_a_usable_game_font_a_system_font_draws_the_texts(
    reporter, prefix, game, display, open_window
):
    clear_system_fonts(prefix)
    # What the game's own font draws: the stand-in font is the game's font here.
    reference_view, reference = form_pixels(reporter, display, open_window)
    assert reference_view.bright_columns(0, 34) is not None, "no caption"
    assert reference_view.bright_columns(42, BOX_TOP) is not None, "no paragraph"

    # The same font, found in the system's font folder: the caption and the paragraph come
    # out pixel for pixel as with the game's font, real glyphs and not the built-in font's
    # question marks (whose 13-pixel lines would not even put the box in the same place).
    add_system_font(prefix)
    for game_font in [None, cut_inside(b"glyf")]:
        set_game_font(game, game_font)
        view, pixels = form_pixels(reporter, display, open_window)
        assert close_to(view.pixel(400, BOX_TOP), FRAME_GREY)
        assert pixels == reference, "missing game font" if game_font is None else "cut game font"
