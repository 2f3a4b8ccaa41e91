"""A Russian keyboard layout next to the US one, for tests that type Cyrillic.

For a character that the display's keyboard map lacks, xdotool binds a spare key to it for
the one key press and unbinds it right after. Wine reads X events only while the program
pumps its messages, once a frame; when it reads the press together with the unbinding, the
press maps to nothing and the character is lost (seen: "Привет мир" arrived as "Привт мр"). With the layouts "us,ru" every Russian letter has a key of its own, which
xdotool reaches by switching the keyboard group, as a player with a Russian keyboard does.

The character of a key evidently follows the group in force when the program translates
the key message, not the one of the key press: typed in one go, the comma after "Привет"
arrived as a Russian letter, under load. So the program must have read every key typed in
one group before xdotool switches to the other; type_text lets frames pass at each switch."""
from __future__ import annotations

import contextlib
import ctypes
import ctypes.util
import itertools
import subprocess
from typing import Callable

from .display import Display

_X11 = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
_X11.XOpenDisplay.restype = ctypes.c_void_p
_X11.XOpenDisplay.argtypes = [ctypes.c_char_p]
_X11.XCloseDisplay.argtypes = [ctypes.c_void_p]

# What the two layouts have keys for; anything else would need xdotool's rebinding.
TYPEABLE = (
    set(map(chr, range(0x20, 0x7F)))
    | {"\n"}
    | {chr(code) for code in range(0x0410, 0x0450)}
    | {"ё", "Ё"}
)
# xdotool takes the first key it finds for a character, in key code order. These Latin
# signs sit on lower keys in the Russian layout ("6" gives ":", "7" gives "?") than in the
# US one, so xdotool types them in the Russian group: they belong with the Russian letters
# (seen: ":" typed after Russian words arrived as "^" from the emulated program).
RUSSIAN_GROUP_SIGNS = set('";:?/')


def _in_russian_group(char: str) -> bool:
    return not char.isascii() or char in RUSSIAN_GROUP_SIGNS


def _setxkbmap(display: Display, layouts: str) -> None:
    subprocess.run(
        ["setxkbmap", "-display", display.name, "-layout", layouts],
        check=True,
        capture_output=True,
        timeout=30,
    )


@contextlib.contextmanager
def russian_layout(display: Display):
    """Layouts "us,ru" while the block runs. Start the program inside the block: Wine reads
    the keyboard map when it starts. The block also holds a connection to the display,
    because Xvfb resets its keyboard map whenever its last client has left."""
    holder = _X11.XOpenDisplay(display.name.encode())
    if not holder:
        raise RuntimeError(f"cannot open display {display.name}")
    try:
        _setxkbmap(display, "us,ru")
        yield
    finally:
        _setxkbmap(display, "us")
        _X11.XCloseDisplay(holder)


def type_text(display: Display, text: str, settle: Callable[[], None]) -> None:
    """Types text with real key events, a line break as the Return key. settle() must
    return only once the program has read the keys typed so far; it is called wherever the
    keyboard group changes (Russian letters and RUSSIAN_GROUP_SIGNS in the second group,
    everything else in the first) and at each line break."""
    unknown = sorted(set(text) - TYPEABLE)
    if unknown:
        raise ValueError(f"no key for {unknown} in the layouts us,ru")
    first = True
    for _, run in itertools.groupby(text, _in_russian_group):
        if not first:
            settle()
        first = False
        for line_break, part in itertools.groupby(run, lambda char: char == "\n"):
            if line_break:
                for _line_break in part:
                    display.key("Return")
                    settle()
            else:
                display.type("".join(part))
    settle()
