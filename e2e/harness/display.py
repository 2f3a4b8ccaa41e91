"""A private Xvfb display, the program's X11 windows, screenshots and real input events."""
from __future__ import annotations

import os
import re
import subprocess
from dataclasses import dataclass
from pathlib import Path

from .waiting import wait_for

SCREEN = (1280, 1024)


class Display:
    def __init__(self, name: str, process: subprocess.Popen):
        self.name = name
        self.process = process

    @classmethod
    def start(cls) -> "Display":
        for number in range(90, 140):
            if os.path.exists(f"/tmp/.X11-unix/X{number}") or os.path.exists(f"/tmp/.X{number}-lock"):
                continue
            # No auto-repeat: under load, or with the emulated program reading its input
            # late, xdotool's release can come long after its press, and the server would
            # repeat the key (seen: one Return typed, three line breaks arrived).
            process = subprocess.Popen(
                ["Xvfb", f":{number}", "-screen", "0", f"{SCREEN[0]}x{SCREEN[1]}x24",
                 "-nolisten", "tcp", "-r"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            display = cls(f":{number}", process)
            try:
                wait_for(lambda: os.path.exists(f"/tmp/.X11-unix/X{number}") or process.poll() is not None,
                         10, "Xvfb")
            except AssertionError:
                process.kill()
                continue
            if process.poll() is None:
                return display
        raise RuntimeError("no free X display number")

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
