"""Counting the frames that the program presents, through the X DAMAGE extension.

The program reads input once per frame, and some of its behaviour depends on how many
frames saw an input state (the title bar drag starts on the second frame of a press). A
test that must let frames pass between two input events waits here for presents of the
window instead of sleeping. Every present copies the whole back buffer to the window, which
the X server reports as one damaged rectangle the size of the window; smaller rectangles
(anything else that draws there) are not frames and are not counted."""
from __future__ import annotations

import ctypes
import ctypes.util
import select
import time

from .display import X11 as _X11, Display
from .waiting import PATIENCE, Timeout

_DAMAGE = ctypes.CDLL(ctypes.util.find_library("Xdamage") or "libXdamage.so.1")
_X11.XPending.argtypes = [ctypes.c_void_p]
_X11.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
_X11.XConnectionNumber.argtypes = [ctypes.c_void_p]
_X11.XFlush.argtypes = [ctypes.c_void_p]
_DAMAGE.XDamageQueryExtension.argtypes = [
    ctypes.c_void_p,
    ctypes.POINTER(ctypes.c_int),
    ctypes.POINTER(ctypes.c_int),
]
_DAMAGE.XDamageCreate.restype = ctypes.c_ulong
_DAMAGE.XDamageCreate.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int]
_REPORT_RAW_RECTANGLES = 0

# Xlib's own error handler ends the process; a window that is gone while it is watched
# (the program has ended) must not end the test run.
_ERROR_HANDLER = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)(
    lambda connection, error: 0
)
_X11.XSetErrorHandler.restype = ctypes.c_void_p
_X11.XSetErrorHandler.argtypes = [ctypes.c_void_p]
_X11.XSetErrorHandler(ctypes.cast(_ERROR_HANDLER, ctypes.c_void_p))

# The prefixes run Direct3D without Wine's command stream thread (see wine.py), so a frame
# is on the window when Present returns. When a wait begins, one present may still be on
# its way to us and the frame being built may have read its input already; the frame after
# it reads the input, and the one after that reads it a second time. One more for margin.
# (Measured under the emulated Wine: a pointer move showed in the second or third present.)
SETTLE = 5


class _DamageNotify(ctypes.Structure):
    # Xlib's XDamageNotifyEvent.
    _fields_ = [
        ("type", ctypes.c_int),
        ("serial", ctypes.c_ulong),
        ("send_event", ctypes.c_int),
        ("display", ctypes.c_void_p),
        ("drawable", ctypes.c_ulong),
        ("damage", ctypes.c_ulong),
        ("level", ctypes.c_int),
        ("more", ctypes.c_int),
        ("timestamp", ctypes.c_ulong),
        ("area", ctypes.c_short * 4),
        ("geometry", ctypes.c_short * 4),
    ]


def _covers_the_drawable(notify: _DamageNotify) -> bool:
    # XRectangle: x, y, then width and height (unsigned, but a window is far below 32768).
    return (notify.area[0], notify.area[1]) == (0, 0) and (notify.area[2], notify.area[3]) == (
        notify.geometry[2],
        notify.geometry[3],
    )


class FrameClock:
    def __init__(self, display: Display, window: str):
        self._connection = _X11.XOpenDisplay(display.name.encode())
        if not self._connection:
            raise RuntimeError(f"cannot open display {display.name}")
        event_base, error_base = ctypes.c_int(), ctypes.c_int()
        if not _DAMAGE.XDamageQueryExtension(
            self._connection, ctypes.byref(event_base), ctypes.byref(error_base)
        ):
            self.close()
            raise RuntimeError("the display has no DAMAGE extension")
        self._notify = event_base.value  # XDamageNotify is the extension's first event
        self._damage = _DAMAGE.XDamageCreate(
            self._connection, int(window, 0), _REPORT_RAW_RECTANGLES
        )
        _X11.XFlush(self._connection)
        self._event = (ctypes.c_long * 24)()

    def _drain(self) -> int:
        """Presents reported since the last call."""
        count = 0
        while _X11.XPending(self._connection):
            _X11.XNextEvent(self._connection, self._event)
            event = ctypes.cast(self._event, ctypes.POINTER(_DamageNotify))[0]
            if event.type == self._notify and _covers_the_drawable(event):
                count += 1
        return count

    def wait(self, presents: int = SETTLE, timeout: float = PATIENCE) -> None:
        """Returns once the window has been redrawn this many times since the call."""
        self._drain()
        seen = 0
        deadline = time.monotonic() + timeout
        while seen < presents:
            left = deadline - time.monotonic()
            if left <= 0:
                raise Timeout(
                    f"timed out after {timeout:.0f} s waiting for {presents} frames "
                    f"({seen} seen)"
                )
            select.select([_X11.XConnectionNumber(self._connection)], [], [], min(left, 0.5))
            seen += self._drain()

    def close(self) -> None:
        if self._connection:
            _X11.XCloseDisplay(self._connection)
            self._connection = None

    def __enter__(self) -> "FrameClock":
        return self

    def __exit__(self, *exc) -> None:
        self.close()
