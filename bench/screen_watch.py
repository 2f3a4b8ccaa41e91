"""Watches the screen of the benchmark's Xvfb display from outside the programs: which
window a program maps, and the moment a pixel of it shows what a presented frame draws."""
from __future__ import annotations

import ctypes
import ctypes.util
import select
import time

_X11 = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
_X11.XOpenDisplay.restype = ctypes.c_void_p
_X11.XOpenDisplay.argtypes = [ctypes.c_char_p]
_X11.XCloseDisplay.argtypes = [ctypes.c_void_p]
_X11.XDefaultRootWindow.restype = ctypes.c_ulong
_X11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
_X11.XSelectInput.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_long]
_X11.XPending.argtypes = [ctypes.c_void_p]
_X11.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
_X11.XConnectionNumber.argtypes = [ctypes.c_void_p]
_X11.XFlush.argtypes = [ctypes.c_void_p]
_X11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
_X11.XGetGeometry.argtypes = [ctypes.c_void_p, ctypes.c_ulong] + [ctypes.c_void_p] * 7
_X11.XGetImage.restype = ctypes.c_void_p
_X11.XGetImage.argtypes = [
    ctypes.c_void_p,
    ctypes.c_ulong,
    ctypes.c_int,
    ctypes.c_int,
    ctypes.c_uint,
    ctypes.c_uint,
    ctypes.c_ulong,
    ctypes.c_int,
]
_X11.XGetPixel.restype = ctypes.c_ulong
_X11.XGetPixel.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int]
_X11.XDestroyImage.argtypes = [ctypes.c_void_p]

# Xlib's own error handler ends the process; a window that is gone while it is looked at
# (its program has ended) must not end the benchmark.
_ERROR_HANDLER = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)(
    lambda connection, error: 0
)
_X11.XSetErrorHandler.restype = ctypes.c_void_p
_X11.XSetErrorHandler.argtypes = [ctypes.c_void_p]
_X11.XSetErrorHandler(ctypes.cast(_ERROR_HANDLER, ctypes.c_void_p))

_SUBSTRUCTURE_NOTIFY = 1 << 19
_MAP_NOTIFY = 19
_ALL_PLANES = 0xFFFFFFFF
_Z_PIXMAP = 2

# How often a pixel is read while a frame is awaited: the resolution of the start-up figures.
POLL_SECONDS = 0.002


class Timeout(AssertionError):
    pass


class ScreenWatch:
    """Opened before a program starts, so that none of its windows goes unseen."""

    def __init__(self, display_name: str):
        self._connection = _X11.XOpenDisplay(display_name.encode())
        if not self._connection:
            raise RuntimeError(f"cannot open display {display_name}")
        self._root = _X11.XDefaultRootWindow(self._connection)
        _X11.XSelectInput(self._connection, self._root, _SUBSTRUCTURE_NOTIFY)
        _X11.XSync(self._connection, 0)
        self._event = (ctypes.c_long * 24)()

    def close(self) -> None:
        if self._connection:
            _X11.XCloseDisplay(self._connection)
            self._connection = None

    def __enter__(self) -> "ScreenWatch":
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def geometry(self, window: int) -> tuple[int, int, int, int]:
        root, x, y = ctypes.c_ulong(), ctypes.c_int(), ctypes.c_int()
        width, height, border, depth = (
            ctypes.c_uint(),
            ctypes.c_uint(),
            ctypes.c_uint(),
            ctypes.c_uint(),
        )
        if not _X11.XGetGeometry(
            self._connection,
            window,
            ctypes.byref(root),
            ctypes.byref(x),
            ctypes.byref(y),
            ctypes.byref(width),
            ctypes.byref(height),
            ctypes.byref(border),
            ctypes.byref(depth),
        ):
            return (0, 0, 0, 0)
        return (x.value, y.value, width.value, height.value)

    def wait_mapped(self, size: tuple[int, int], timeout: float) -> tuple[int, int, int]:
        """The first top-level window of this size mapped since the watch began: its id and
        its left and top on the screen."""
        deadline = time.monotonic() + timeout
        while True:
            while _X11.XPending(self._connection):
                _X11.XNextEvent(self._connection, self._event)
                if ctypes.cast(self._event, ctypes.POINTER(ctypes.c_int))[0] != _MAP_NOTIFY:
                    continue
                # XMapEvent: type, serial, send_event, display, event, window, ...
                window = self._event[5]
                x, y, width, height = self.geometry(window)
                if (width, height) == size:
                    return window, x, y
            left = deadline - time.monotonic()
            if left <= 0:
                raise Timeout(f"no {size[0]}x{size[1]} window within {timeout:.0f} s")
            select.select([_X11.XConnectionNumber(self._connection)], [], [], min(left, 0.05))

    def pixel(self, x: int, y: int) -> tuple[int, int, int]:
        """The colour on screen at x, y (24-bit TrueColor, as Xvfb's screen is)."""
        image = _X11.XGetImage(self._connection, self._root, x, y, 1, 1, _ALL_PLANES, _Z_PIXMAP)
        if not image:
            return (-1, -1, -1)
        value = _X11.XGetPixel(image, 0, 0)
        _X11.XDestroyImage(image)
        return ((value >> 16) & 0xFF, (value >> 8) & 0xFF, value & 0xFF)

    def wait_colour(
        self, x: int, y: int, colours, timeout: float, tolerance: int = 3, alive=lambda: True
    ) -> float:
        """Polls the pixel at x, y until it shows one of the colours; returns the monotonic
        time at which it first did."""
        deadline = time.monotonic() + timeout
        while True:
            seen = self.pixel(x, y)
            now = time.monotonic()
            if any(all(abs(a - b) <= tolerance for a, b in zip(seen, c)) for c in colours):
                return now
            if now > deadline:
                raise Timeout(f"pixel {x},{y} still {seen} after {timeout:.0f} s")
            if not alive():
                raise Timeout(f"the program ended with pixel {x},{y} at {seen}")
            time.sleep(POLL_SECONDS)
