"""A private Xvfb display, the program's X11 windows, screenshots and real input events."""
from __future__ import annotations

import os
import re
import select
import subprocess
import time
from dataclasses import dataclass
from pathlib import Path

from .waiting import wait_for

SCREEN = (1280, 1024)


class Display:
    def __init__(self, name: str, process: subprocess.Popen):
        self.name = name
        self.process = process

    @classmethod
    def start(cls, timeout: float = 30) -> "Display":
        """Xvfb on a display number of its own choosing: it takes the first free one and
        writes it to a pipe once it accepts clients, so that runs side by side never race
        for a number."""
        read_end, write_end = os.pipe()
        # No auto-repeat: under load, or with the emulated program reading its input
        # late, xdotool's release can come long after its press, and the server would
        # repeat the key (seen: one Return typed, three line breaks arrived).
        process = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0",
             f"{SCREEN[0]}x{SCREEN[1]}x24", "-nolisten", "tcp", "-r"],
            pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        said = b""
        try:
            deadline = time.monotonic() + timeout
            while not said.endswith(b"\n"):
                left = deadline - time.monotonic()
                if left <= 0 or not select.select([read_end], [], [], left)[0]:
                    break
                piece = os.read(read_end, 64)
                if not piece:
                    break
                said += piece
        finally:
            os.close(read_end)
        if not said.strip().isdigit():
            process.kill()
            process.wait(10)
            raise RuntimeError(f"Xvfb named no display within {timeout:.0f} s (it said {said!r})")
        return cls(f":{said.strip().decode()}", process)

    def stop(self) -> None:
        self.process.terminate()
        self.process.wait(10)

    def _run(self, *args: str, check: bool = True) -> str:
        done = subprocess.run(list(args), env={**os.environ, "DISPLAY": self.name},
                              capture_output=True, timeout=30, check=check)
        return done.stdout.decode("utf-8", "replace")

    def xdotool(self, *args: str, check: bool = True) -> str:
        return self._run("xdotool", *args, check=check)

    # --- windows ---------------------------------------------------------------------

    def find_windows(self, name: str) -> list[str]:
        """Visible X11 windows whose name is exactly this."""
        out = self._run("xdotool", "search", "--onlyvisible", "--name", f"^{re.escape(name)}$",
                        check=False)
        return [line for line in out.split() if line.strip()]

    def top_windows(self) -> list[str]:
        """The top-level windows that have a name, as xwininfo describes them: for a failure
        message that has to say what was on the screen instead of the expected window."""
        out = self._run("xwininfo", "-root", "-children", check=False)
        return [line.strip() for line in out.splitlines() if re.match(r'\s+0x[0-9a-f]+ "', line)]

    def wait_window(self, name: str, timeout: float = 60) -> str:
        return wait_for(lambda: (self.find_windows(name) or [None])[0], timeout, f"window {name!r}")

    def geometry(self, window: str) -> "Geometry":
        out = self._run("xwininfo", "-id", window)
        value = lambda label: int(re.search(rf"{label}:\s+(-?\d+)", out).group(1))
        return Geometry(value("Absolute upper-left X"), value("Absolute upper-left Y"),
                        value("Width"), value("Height"))

    # --- pictures --------------------------------------------------------------------

    def screenshot(self, path: Path) -> "Screenshot":
        self._run("import", "-silent", "-window", "root", str(path))
        raw = subprocess.run(["convert", str(path), "-depth", "8", "rgb:-"], capture_output=True,
                             check=True, timeout=30).stdout
        return Screenshot(path, SCREEN[0], SCREEN[1], raw)

    # --- input -----------------------------------------------------------------------

    def move(self, x: int, y: int) -> None:
        self.xdotool("mousemove", "--sync", str(x), str(y))

    def click(self, x: int, y: int) -> None:
        self.move(x, y)
        self.xdotool("click", "1")

    def press(self) -> None:
        self.xdotool("mousedown", "1")

    def release(self) -> None:
        self.xdotool("mouseup", "1")

    def key(self, *keys: str) -> None:
        self.xdotool("key", "--delay", "80", *keys)

    def type(self, text: str) -> None:
        self.xdotool("type", "--delay", "60", text)


@dataclass
class Geometry:
    x: int
    y: int
    width: int
    height: int


@dataclass
class Screenshot:
    path: Path
    width: int
    height: int
    rgb: bytes

    def pixel(self, x: int, y: int) -> tuple[int, int, int]:
        at = (y * self.width + x) * 3
        return tuple(self.rgb[at:at + 3])
