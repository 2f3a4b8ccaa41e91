"""A private Xvfb display, the program's X11 windows, screenshots and real input events."""
from __future__ import annotations

import ctypes
import ctypes.util
import os
import re
import select
import struct
import subprocess
import time
import zlib
from dataclasses import dataclass
from pathlib import Path

from .waiting import PATIENCE, wait_for

SCREEN = (1280, 1024)

# Screenshots are read straight from the X server: ImageMagick's import and convert cost
# about half a second of CPU a picture, taken from the emulated program that a test waits
# for, and the waits poll the screen several times a second.
X11 = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
X11.XOpenDisplay.restype = ctypes.c_void_p
X11.XOpenDisplay.argtypes = [ctypes.c_char_p]
X11.XCloseDisplay.argtypes = [ctypes.c_void_p]
X11.XDefaultRootWindow.restype = ctypes.c_ulong
X11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
X11.XGetImage.restype = ctypes.c_void_p
X11.XGetImage.argtypes = [
    ctypes.c_void_p,
    ctypes.c_ulong,
    ctypes.c_int,
    ctypes.c_int,
    ctypes.c_uint,
    ctypes.c_uint,
    ctypes.c_ulong,
    ctypes.c_int,
]
X11.XDestroyImage.argtypes = [ctypes.c_void_p]
_Z_PIXMAP = 2
_ALL_PLANES = 0xFFFFFFFF


class _XImage(ctypes.Structure):
    # The leading fields of Xlib's XImage, as far as the pixels need.
    _fields_ = [
        ("width", ctypes.c_int),
        ("height", ctypes.c_int),
        ("xoffset", ctypes.c_int),
        ("format", ctypes.c_int),
        ("data", ctypes.c_void_p),
        ("byte_order", ctypes.c_int),
        ("bitmap_unit", ctypes.c_int),
        ("bitmap_bit_order", ctypes.c_int),
        ("bitmap_pad", ctypes.c_int),
        ("depth", ctypes.c_int),
        ("bytes_per_line", ctypes.c_int),
        ("bits_per_pixel", ctypes.c_int),
    ]


class Display:
    def __init__(self, name: str, process: subprocess.Popen):
        self.name = name
        self.process = process
        self._connection = None  # opened at the first screenshot, kept until stop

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
            [
                "Xvfb",
                "-displayfd",
                str(write_end),
                "-screen",
                "0",
                f"{SCREEN[0]}x{SCREEN[1]}x24",
                "-nolisten",
                "tcp",
                "-r",
            ],
            pass_fds=(write_end,),
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
        )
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
        if self._connection:
            X11.XCloseDisplay(self._connection)
            self._connection = None
        self.process.terminate()
        self.process.wait(10)

    def _run(self, *args: str, check: bool = True) -> str:
        done = subprocess.run(
            list(args),
            env={**os.environ, "DISPLAY": self.name},
            capture_output=True,
            timeout=30,
            check=check,
        )
        return done.stdout.decode("utf-8", "replace")

    def xdotool(self, *args: str, check: bool = True) -> str:
        return self._run("xdotool", *args, check=check)

    # --- windows ---------------------------------------------------------------------

    def find_windows(self, name: str) -> list[str]:
        """Visible X11 windows whose name is exactly this."""
        out = self._run(
            "xdotool", "search", "--onlyvisible", "--name", f"^{re.escape(name)}$", check=False
        )
        return [line for line in out.split() if line.strip()]

    def top_windows(self) -> list[str]:
        """The top-level windows that have a name, as xwininfo describes them: for a failure
        message that has to say what was on the screen instead of the expected window."""
        out = self._run("xwininfo", "-root", "-children", check=False)
        return [line.strip() for line in out.splitlines() if re.match(r'\s+0x[0-9a-f]+ "', line)]

    def wait_window(self, name: str, timeout: float = PATIENCE) -> str:
        return wait_for(lambda: (self.find_windows(name) or [None])[0], timeout, f"window {name!r}")

    def geometry(self, window: str) -> "Geometry":
        out = self._run("xwininfo", "-id", window)
        value = lambda label: int(re.search(rf"{label}:\s+(-?\d+)", out).group(1))
        return Geometry(
            value("Absolute upper-left X"),
            value("Absolute upper-left Y"),
            value("Width"),
            value("Height"),
        )

    # --- pictures --------------------------------------------------------------------

    def screenshot(self, path: Path) -> "Screenshot":
        """The whole screen, also written to path as a PNG for a person to look at."""
        if not self._connection:
            self._connection = X11.XOpenDisplay(self.name.encode())
            if not self._connection:
                raise RuntimeError(f"cannot open display {self.name}")
        width, height = SCREEN
        image = X11.XGetImage(
            self._connection,
            X11.XDefaultRootWindow(self._connection),
            0,
            0,
            width,
            height,
            _ALL_PLANES,
            _Z_PIXMAP,
        )
        if not image:
            raise RuntimeError(f"cannot read the screen of display {self.name}")
        try:
            fields = _XImage.from_address(image)
            if fields.bits_per_pixel != 32 or fields.byte_order != 0:
                raise RuntimeError(
                    f"unexpected screen format: {fields.bits_per_pixel} bits a "
                    f"pixel, byte order {fields.byte_order}"
                )
            pitch = fields.bytes_per_line
            raw = ctypes.string_at(fields.data, pitch * height)
        finally:
            X11.XDestroyImage(image)
        if pitch != width * 4:
            raw = b"".join(raw[row * pitch : row * pitch + width * 4] for row in range(height))
        # Each pixel is blue, green, red and a pad byte, least significant first.
        rgb = bytearray(width * height * 3)
        rgb[0::3], rgb[1::3], rgb[2::3] = raw[2::4], raw[1::4], raw[0::4]
        shot = Screenshot(path, width, height, bytes(rgb))
        write_png(path, shot)
        return shot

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
        return tuple(self.rgb[at : at + 3])


def write_png(path: Path, shot: Screenshot) -> None:
    """An 8-bit RGB PNG of the shot, compressed fast: it is written at every look."""
    rows = b"".join(
        b"\0" + shot.rgb[y * shot.width * 3 : (y + 1) * shot.width * 3] for y in range(shot.height)
    )

    def chunk(kind: bytes, body: bytes) -> bytes:
        return (
            struct.pack(">I", len(body))
            + kind
            + body
            + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)
        )

    header = struct.pack(">IIBBBBB", shot.width, shot.height, 8, 2, 0, 0, 0)
    path.write_bytes(
        b"\x89PNG\r\n\x1a\n"
        + chunk(b"IHDR", header)
        + chunk(b"IDAT", zlib.compress(rows, 1))
        + chunk(b"IEND", b"")
    )
