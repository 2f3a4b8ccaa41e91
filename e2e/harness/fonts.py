"""Font files as a player's damaged install may hold them, and the Wine prefix's system font
folder (C:\\windows\\Fonts), where the program looks for a font of its own when the game's
font cannot be used."""
from __future__ import annotations

import random
import shutil
import struct
from pathlib import Path

from .program import FONT
from .wine import Prefix

FONTS = FONT.parent
# A real TrueType font without a single Cyrillic letter (Latin, Greek and mathematics).
LATIN_ONLY_FONT = FONTS / "DejaVuMathTeXGyre.ttf"


def table_entry(data: bytes, tag: bytes) -> int:
    """Offset of a table's entry in the table directory."""
    count = struct.unpack_from(">H", data, 4)[0]
    for index in range(count):
        at = 12 + 16 * index
        if data[at : at + 4] == tag:
            return at
    raise KeyError(tag)


def table_span(data: bytes, tag: bytes) -> tuple[int, int]:
    at = table_entry(data, tag)
    offset, length = struct.unpack_from(">II", data, at + 8)
    return offset, length


def cut_inside(tag: bytes, fraction: float = 0.5) -> bytes:
    """The stand-in font cut short inside one of its tables, as a failed copy leaves it."""
    data = FONT.read_bytes()
    offset, length = table_span(data, tag)
    return data[: offset + int(length * fraction)]


def with_table_moved(tag: bytes, offset: int) -> bytes:
    """The stand-in font whose table directory sends one table elsewhere."""
    data = bytearray(FONT.read_bytes())
    struct.pack_into(">I", data, table_entry(bytes(data), tag) + 8, offset)
    return bytes(data)


def damaged_fonts() -> dict[str, bytes]:
    """Font files that must not stop the report, by what happened to them."""
    real = FONT.read_bytes()
    return {
        "empty": b"",
        "random bytes": random.Random(11).randbytes(200_000),
        "cut inside the table directory": real[: 12 + 16 * 5],
        "cut inside the character map": cut_inside(b"cmap"),
        "cut inside the glyphs": cut_inside(b"glyf"),
        "cut inside the glyph index": cut_inside(b"loca"),
        # Every table the reader needs is whole; the directory still names a longer file.
        "cut inside its last table": real[: len(real) - 100],
        "glyph table moved past the end": with_table_moved(b"glyf", 0x7FFF0000),
        "glyph index moved into the glyphs": with_table_moved(
            b"loca", table_span(real, b"glyf")[0] + 1000
        ),
        "without Cyrillic": LATIN_ONLY_FONT.read_bytes(),
    }


def system_fonts_folder(prefix: Prefix) -> Path:
    return prefix.path / "drive_c" / "windows" / "Fonts"


def clear_system_fonts(prefix: Prefix) -> None:
    """No font file in the system font folder: the program can only fall back to Dear
    ImGui's built-in font."""
    folder = system_fonts_folder(prefix)
    folder.mkdir(parents=True, exist_ok=True)
    for path in folder.iterdir():
        if path.suffix.lower() in (".ttf", ".ttc", ".otf"):
            path.unlink()


def add_system_font(prefix: Prefix, font: Path = FONT) -> Path:
    folder = system_fonts_folder(prefix)
    folder.mkdir(parents=True, exist_ok=True)
    target = folder / font.name
    shutil.copy(font, target)
    return target


def set_game_font(game: Path, data: bytes | None) -> None:
    """The game folder's font file with these bytes, or no font file for None."""
    path = game / "resources" / "fonts" / "default.ttf"
    if data is None:
        path.unlink(missing_ok=True)
        return
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data)
