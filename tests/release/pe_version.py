"""Reads the version resource of a PE file (PE32 or PE32+) the way Windows' file properties
do: the fixed file information and the strings of each string table. Python standard
library only, so that the shipped 32-bit program can be read here without running it."""
from __future__ import annotations

import struct
from dataclasses import dataclass, field
from pathlib import Path

RT_VERSION = 16
FIXED_SIGNATURE = 0xFEEF04BD


@dataclass
class VersionInfo:
    file_version: tuple[int, int, int, int]
    product_version: tuple[int, int, int, int]
    file_os: int
    file_type: int
    # "040904B0" -> {"ProductName": "...", ...}
    strings: dict[str, dict[str, str]] = field(default_factory=dict)
    translations: list[tuple[int, int]] = field(default_factory=list)


class PeError(ValueError):
    pass


def _sections(data: bytes) -> tuple[int, list[tuple[int, int, int, int]], int]:
    """Returns the resource directory's RVA, the sections (virtual address, virtual size,
    raw offset, raw size) and the optional header's magic."""
    if data[:2] != b"MZ":
        raise PeError("no MZ header")
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe : pe + 4] != b"PE\0\0":
        raise PeError("no PE signature")
    count, optional_size = struct.unpack_from("<H12xH", data, pe + 6)
    optional = pe + 24
    magic = struct.unpack_from("<H", data, optional)[0]
    directories = optional + {0x10B: 96, 0x20B: 112}.get(magic, -1)
    if directories < optional:
        raise PeError(f"unknown optional header magic {magic:#x}")
    resource_rva, _ = struct.unpack_from("<II", data, directories + 2 * 8)
    table = optional + optional_size
    sections = []
    for i in range(count):
        size, address, raw_size, raw = struct.unpack_from("<8xIIII", data, table + 40 * i)
        sections.append((address, size, raw, raw_size))
    return resource_rva, sections, magic


def _offset(rva: int, sections) -> int:
    for address, size, raw, raw_size in sections:
        if address <= rva < address + max(size, raw_size):
            return raw + rva - address
    raise PeError(f"RVA {rva:#x} is in no section")


def _version_resource(data: bytes) -> bytes:
    root_rva, sections, _ = _sections(data)
    if root_rva == 0:
        raise PeError("no resource directory")
    root = _offset(root_rva, sections)

    def entries(directory: int):
        named, ids = struct.unpack_from("<12xHH", data, directory)
        for i in range(named + ids):
            name, target = struct.unpack_from("<II", data, directory + 16 + 8 * i)
            yield name, target

    for type_id, target in entries(root):
        if type_id != RT_VERSION or not target & 0x80000000:
            continue
        names = root + (target & 0x7FFFFFFF)
        for _, name_target in entries(names):
            languages = root + (name_target & 0x7FFFFFFF)
            for _, leaf in entries(languages):
                rva, size = struct.unpack_from("<II", data, root + leaf)
                start = _offset(rva, sections)
                return data[start : start + size]
    raise PeError("no version resource")


def _block(data: bytes, at: int):
    """One node of the version resource: (key, value bytes, value type, children, end)."""
    length, value_length, value_type = struct.unpack_from("<HHH", data, at)
    if length == 0:
        raise PeError("empty version block")
    end = at + length
    key_start = at + 6
    key_end = key_start
    while data[key_end : key_end + 2] != b"\0\0":
        key_end += 2
    key = data[key_start:key_end].decode("utf-16-le")
    value_start = (key_end + 2 + 3) & ~3
    # Text values count UTF-16 code units, binary ones bytes.
    value_size = value_length * 2 if value_type == 1 else value_length
    value = data[value_start : value_start + value_size]
    children = []
    child = (value_start + value_size + 3) & ~3
    while child < end:
        node = _block(data, child)
        children.append(node)
        child = (node[4] + 3) & ~3
    return key, value, value_type, children, end


def read_version_info(path: Path) -> VersionInfo:
    resource = _version_resource(Path(path).read_bytes())
    key, value, _, children, _ = _block(resource, 0)
    if key != "VS_VERSION_INFO" or len(value) < 52:
        raise PeError(f"not a version resource: {key!r}")
    (
        signature,
        _,
        file_ms,
        file_ls,
        product_ms,
        product_ls,
        _,
        _,
        file_os,
        file_type,
        _,
        _,
        _,
    ) = struct.unpack_from("<13I", value)
    if signature != FIXED_SIGNATURE:
        raise PeError("no fixed file information")

    def split(ms: int, ls: int) -> tuple[int, int, int, int]:
        return ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF

    info = VersionInfo(split(file_ms, file_ls), split(product_ms, product_ls), file_os, file_type)
    for child_key, _, _, grandchildren, _ in children:
        if child_key == "StringFileInfo":
            for table_key, _, _, strings, _ in grandchildren:
                info.strings[table_key] = {
                    name: text.decode("utf-16-le").rstrip("\0") for name, text, _, _, _ in strings
                }
        elif child_key == "VarFileInfo":
            for var_key, var_value, _, _, _ in grandchildren:
                if var_key == "Translation":
                    info.translations += list(struct.iter_unpack("<HH", var_value))
    return info
