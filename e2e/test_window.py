"""The window shell of the real program: a centred frameless 800 by 600 window, closed from
outside with exit code 0; without a render device the report goes out with no window; the
keyboard menu keys open nothing and leave the keys with the comment box."""
from harness.close_request import request_close
from harness.display import SCREEN, Geometry
from harness.held_answers import hold_answers
from harness.waiting import PATIENCE, wait_for

TITLE = "Ваша игра крашнулась!"
LEFT = SCREEN[0] // 2 - 400
TOP = SCREEN[1] // 2 - 300
WIDTH, HEIGHT = 800, 600
# The title bar's gradient runs between these greys. Where the system kept a frame, those
# rows would hold its caption or border, or lie outside a smaller X window (Wine leaves
# the frame to a window manager, and there is none here).
TITLE_BAR_GREYS = range(24, 40)
CONTENT_GREYS = range(17, 24)  # the content window's background, 0.08 of full scale
SEND_BUTTON = (LEFT + WIDTH // 2, TOP + HEIGHT - 8 - 15)
COMMENT_BOX = (LEFT + WIDTH // 2, TOP + HEIGHT // 2)


def is_grey(pixel, greys) -> bool:
    return all(channel in greys for channel in pixel) and max(pixel) - min(pixel) <= 2


def wait_for_first_frame(display, tmp_path):
    """A screenshot once the program has drawn its title bar."""

    def drawn():
        shot = display.screenshot(tmp_path / "screen.png")
        return shot if is_grey(shot.pixel(LEFT + 20, TOP + 1), TITLE_BAR_GREYS) else None

    return wait_for(drawn, PATIENCE, "the first frame")


def visible_windows(display) -> set[str]:
    # Under Wine every top-level window, a popup menu included, is an X11 window.
    return set(display.xdotool("search", "--onlyvisible", "--name", "", check=False).split())


def test_frameless_centred_window_closes_from_outside_with_code_0(
    reporter, server, display, tmp_path
):
    reporter.start()
    window = display.wait_window(TITLE)
    assert display.find_windows(TITLE) == [window]
    assert display.geometry(window) == Geometry(LEFT, TOP, WIDTH, HEIGHT)

    # The X window is 800 by 600 with or without a frame; what shows that the client area
    # is the whole window is what is drawn in its outermost rows and columns.
    shot = wait_for_first_frame(display, tmp_path)
    title_bar = {f"top row at {x}": (x, 0) for x in (0, 20, 200, 600, 780, WIDTH - 1)}
    title_bar.update({f"title bar at {y}": (20, y) for y in (1, 2, 16, 33)})
    content = {
        "left edge": (0, 300),
        "right edge": (WIDTH - 1, 300),
        "bottom row": (200, HEIGHT - 1),
        "bottom corner": (WIDTH - 1, HEIGHT - 1),
        "first content row": (20, 34),
    }
    for where, (x, y) in title_bar.items():
        pixel = shot.pixel(LEFT + x, TOP + y)
        assert is_grey(pixel, TITLE_BAR_GREYS), f"{where}: {pixel}"
    for where, (x, y) in content.items():
        pixel = shot.pixel(LEFT + x, TOP + y)
        assert is_grey(pixel, CONTENT_GREYS), f"{where}: {pixel}"

    request_close(display.name, window)
    assert reporter.wait(60) == 0
    assert display.find_windows(TITLE) == []
    assert server.requests == []


def test_without_render_device_the_report_goes_out_with_no_window(
    reporter, prefix, server, display
):
    prefix.disable_direct3d()
    release = hold_answers(server)
    try:
        reporter.start()
        report = server.wait_requests(1)[0]
        # While the program waits for the answer, its window is already gone.
        assert reporter.running()
        assert display.find_windows(TITLE) == []
    finally:
        release.set()
    assert reporter.wait(120) == 0
    assert report.part("comment").data == b"no comment because failed to create a window"
    assert len(server.requests) == 1
    assert display.find_windows(TITLE) == []


def test_menu_keys_open_no_menu_and_typing_still_reaches_the_comment_box(
    reporter, server, display, tmp_path
):
    reporter.start()
    display.wait_window(TITLE)
    wait_for_first_frame(display, tmp_path)
    display.click(*COMMENT_BOX)
    before = visible_windows(display)

    display.key("alt")
    display.key("F10")
    display.key("alt+space")
    display.type("abc")
    display.click(*SEND_BUTTON)

    # The send is handled after every key before it, so by now any menu would be open, and
    # a menu's modal loop would have taken the letters.
    report = server.wait_requests(1)[0]
    assert report.part("comment").data == b"abc"
    assert visible_windows(display) == before
