#!/usr/bin/python3
"""Splits a linked program's size by where its bytes come from, from the GNU ld map of
that link: the program's own code, Dear ImGui, cpr, libcurl, the C++ run time and the C run
time. What no input file accounts for (PE headers, the import tables, base relocations,
resources, alignment) is "other". Sizes are of the bytes in the file, so the zero-filled
.bss counts for nothing.

    size_split.py MAP EXE      prints one line per component, bytes and share
"""
from __future__ import annotations

import os
import re
import subprocess
import sys
from collections import defaultdict

COMPONENTS = ("own code", "Dear ImGui", "cpr", "libcurl", "C++ run time", "C run time", "other")

_OUTPUT = re.compile(r"^(\.\S+)\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)")
_INPUT = re.compile(r"^ (\S+)\s+0x([0-9a-f]+)\s+0x([0-9a-f]+) (.+)$")
_CONTINUED = re.compile(r"^\s+0x([0-9a-f]+)\s+0x([0-9a-f]+) (.+)$")


def component(source: str) -> str:
    """The component an input file of the link belongs to."""
    archive = os.path.basename(source.split("(", 1)[0])
    if archive == "libimgui.a":
        return "Dear ImGui"
    if archive == "libcpr.a":
        return "cpr"
    if archive.startswith("libcurl"):
        return "libcurl"
    if archive in (
        "libstdc++.a",
        "libsupc++.a",
        "libgcc.a",
        "libgcc_eh.a",
        "crtbegin.o",
        "crtend.o",
    ):
        return "C++ run time"
    if archive in (
        "libmingw32.a",
        "libmingwex.a",
        "libmsvcrt.a",
        "libmoldname.a",
        "libpthread.a",
        "libwinpthread.a",
    ) or archive.startswith("crt"):
        return "C run time"
    if source.startswith("CMakeFiles/") or archive in ("libcrashreporter_core.a",):
        return "own code"
    return "other"


def split(map_text: str) -> dict[str, dict[str, int]]:
    """Bytes per output section and component, as the map places input sections."""
    sizes: dict[str, dict[str, int]] = defaultdict(lambda: defaultdict(int))
    lines = map_text.split("\n")
    start = next(
        i for i, line in enumerate(lines) if line.startswith("Linker script and memory map")
    )
    section = None
    pending = None  # an input section whose name stood alone on its line
    for line in lines[start:]:
        output = _OUTPUT.match(line)
        if output:
            section, pending = output.group(1), None
            continue
        if line.startswith(".") and " " not in line.strip():
            section, pending = line.strip(), None
            continue
        if section is None:
            continue
        if pending is not None:
            continued = _CONTINUED.match(line)
            pending = None
            if continued:
                sizes[section][component(continued.group(3))] += int(continued.group(2), 16)
            continue
        entry = _INPUT.match(line)
        if entry and entry.group(1) != "*fill*":
            sizes[section][component(entry.group(4))] += int(entry.group(3), 16)
        elif re.match(r"^ \.\S+$", line) or re.match(r"^ COMMON$", line):
            pending = line.strip()
    return sizes


def file_sections(exe: str) -> dict[str, int]:
    """Name and size of every section that has bytes in the file."""
    tool = "i686-w64-mingw32-objdump"
    dump = subprocess.run([tool, "-h", exe], capture_output=True, text=True, check=True).stdout
    found = {}
    lines = dump.splitlines()
    for i, line in enumerate(lines):
        match = re.match(
            r"^\s+\d+\s+(\S+)\s+([0-9a-f]+)\s+[0-9a-f]+\s+[0-9a-f]+\s+([0-9a-f]+)", line
        )
        if match and i + 1 < len(lines) and "CONTENTS" in lines[i + 1]:
            found[match.group(1)] = int(match.group(2), 16)
    return found


def components(map_path: str, exe: str) -> dict[str, int]:
    with open(map_path, encoding="utf-8", errors="replace") as f:
        sizes = split(f.read())
    total = os.path.getsize(exe)
    result = dict.fromkeys(COMPONENTS, 0)
    for name, _size in file_sections(exe).items():
        # objdump cuts section names to eight characters (.eh_fram).
        full = next((s for s in sizes if s[:8] == name[:8]), None)
        if full is None:
            continue
        for comp, size in sizes[full].items():
            if comp != "other":
                result[comp] += size
    result["other"] = total - sum(result[c] for c in COMPONENTS if c != "other")
    return result


def main() -> int:
    map_path, exe = sys.argv[1:3]
    result = components(map_path, exe)
    total = os.path.getsize(exe)
    for name in COMPONENTS:
        print(f"{name:14} {result[name]:>10,} bytes  {100 * result[name] / total:5.1f} %")
    print(f"{'total':14} {total:>10,} bytes")
    return 0


if __name__ == "__main__":
    sys.exit(main())
