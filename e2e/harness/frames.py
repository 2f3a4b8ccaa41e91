"""Counting the frames that the program presents, through the X DAMAGE extension.

The program reads input once per frame, and some of its behaviour depends on how many
frames saw an input state (the title bar drag starts on the second frame of a press). A
test that must let frames pass between two input events waits here for presents of the
window instead of sleeping. Every present redraws the window, which the X server reports
as damage; a frame may report more than once, so a wait asks for a generous count."""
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
_DAMAGE.XDamageQueryExtension.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_int),
                                          ctypes.POINTER(ctypes.c_int)]
_DAMAGE.XDamageCreate.restype = ctypes.c_ulong
_DAMAGE.XDamageCreate.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int]
_DAMAGE.XDamageSubtract.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong,
                                    ctypes.c_ulong]
_REPORT_NON_EMPTY = 3

# Xlib's own error handler ends the process; a window that is gone while it is watched
# (the program has ended) must not end the test run.
_ERROR_HANDLER = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)(
    lambda connection, error: 0)
_X11.XSetErrorHandler.restype = ctypes.c_void_p
_X11.XSetErrorHandler.argtypes = [ctypes.c_void_p]
_X11.XSetErrorHandler(ctypes.cast(_ERROR_HANDLER, ctypes.c_void_p))

# Direct3D under Wine may queue up to three frames ahead of the one on screen; waiting for
# more presents than that, and twice over for frames that report twice, makes sure that
# the program has read its input at least twice since the wait began.
SETTLE = 12


class FrameClock:
    def __init__(self, display: Display, window: str):
        self._connection = _X11.XOpenDisplay(display.name.encode())
        if not self._connection:
            raise RuntimeError(f"cannot open display {display.name}")
        event_base, error_base = ctypes.c_int(), ctypes.c_int()
        if not _DAMAGE.XDamageQueryExtension(self._connection, ctypes.byref(event_base),
                                             ctypes.byref(error_base)):
            self.close()
            raise RuntimeError("the display has no DAMAGE extension")
        self._notify = event_base.value  # XDamageNotify is the extension's first event
        self._damage = _DAMAGE.XDamageCreate(self._connection, int(window, 0),
                                             _REPORT_NON_EMPTY)
        _X11.XFlush(self._connection)
        self._event = (ctypes.c_long * 24)()

    def _drain(self) -> int:
        count = 0
        while _X11.XPending(self._connection):
            _X11.XNextEvent(self._connection, self._event)
            if ctypes.cast(self._event, ctypes.POINTER(ctypes.c_int))[0] == self._notify:
                count += 1
                _DAMAGE.XDamageSubtract(self._connection, self._damage, 0, 0)
        _X11.XFlush(self._connection)
        return count

    def wait(self, presents: int = SETTLE, timeout: float = PATIENCE) -> None:
        """Returns once the window has been redrawn this many times since the call."""
        self._drain()
        seen = 0
        deadline = time.monotonic() + timeout
        while seen < presents:
            left = deadline - time.monotonic()
            if left <= 0:
                raise Timeout(f"timed out after {timeout:.0f} s waiting for {presents} frames "
                              f"({seen} seen)")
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
