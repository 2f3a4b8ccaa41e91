"""The one message the player can get: the error box of a failed delivery."""
from __future__ import annotations

from .display import Display
from .program import Reporter
from .waiting import PATIENCE, wait_for

ERROR_CAPTION = "Ошибка"


def wait_error_box(display: Display, reporter: Reporter, timeout: float = PATIENCE) -> str:
    """The box's X11 window, once it is up; fails at once if the program ends without one."""

    def box():
        found = display.find_windows(ERROR_CAPTION)
        if not found:
            assert (
                reporter.running()
            ), f"the program ended (exit code {reporter.process.returncode}) without an error box"
        return found[0] if found else None

    return wait_for(box, timeout, f"the {ERROR_CAPTION!r} box", interval=0.2)


def dismiss_error_box(display: Display, window: str) -> None:
    display.xdotool("key", "--window", window, "Return")
