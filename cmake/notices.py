#!/usr/bin/env python3
"""Writes THIRD-PARTY-NOTICES.txt for crashreporter.exe: every third-party component that is
linked into the program, with its version and its licence texts in full.

Everything comes from the files that the build uses: the dependency sources that
scripts/setup unpacked, the headers that carry the versions, the static libcurl (to see
which of its separately licensed sources are compiled in), and the Debian copyright files
of the MinGW-w64 and GCC run times that the toolchain links in statically. Nothing here
is a licence text of its own. The build runs this script; the output depends on its
inputs only, so two builds give the same file. A marker that has gone missing from a
source (after a version change) stops the build instead of leaving a notice out.
"""
from __future__ import annotations

import argparse
import re
import subprocess
from pathlib import Path

RULE = "=" * 78
THIN = "-" * 78


def fail(message: str) -> None:
    raise SystemExit(f"notices: {message}")


def read(path: Path) -> str:
    text = path.read_text(encoding="utf-8", errors="strict")
    return "\n".join(line.rstrip() for line in text.replace("\r\n", "\n").split("\n")).strip("\n")


def define(header: Path, name: str) -> str:
    match = re.search(rf'^\s*#\s*define\s+{name}\s+"?([^"\s]+)"?', read(header), re.M)
    if not match:
        fail(f"{name} is not defined in {header}")
    return match.group(1)


def between(text: str, first: str, last: str, where: Path) -> str:
    """The lines from the one holding `first` to the one holding `last`, both included."""
    lines = text.split("\n")
    start = next((i for i, line in enumerate(lines) if first in line), None)
    if start is None:
        fail(f"{where}: no line with {first!r}")
    end = next((i for i in range(start, len(lines)) if last in lines[i]), None)
    if end is None:
        fail(f"{where}: no line with {last!r} after {first!r}")
    return "\n".join(lines[start : end + 1])


def paragraphs(text: str, first: str, last: str, where: Path) -> str:
    """The paragraphs from the one that begins with `first` to the one that begins with
    `last`, both included."""
    found = re.split(r"\n\s*\n", text)
    start = next((i for i, p in enumerate(found) if p.lstrip().startswith(first)), None)
    end = next(
        (i for i in range(start or 0, len(found)) if found[i].lstrip().startswith(last)), None
    )
    if start is None or end is None:
        fail(f"{where}: no paragraphs from {first!r} to {last!r}")
    return "\n\n".join(found[start : end + 1])


def c_comment_text(block: str) -> str:
    """The text of C block comments, without their markers."""
    lines = []
    for line in block.split("\n"):
        line = re.sub(r"^\s*/\*+ ?|^\s*\*(?!/) ?", "", line)
        lines.append(re.sub(r"\s*\*+/\s*$", "", line).rstrip())
    return re.sub(r"\n{3,}", "\n\n", "\n".join(lines)).strip("\n")


def uncomment(block: str) -> str:
    return "\n".join(re.sub(r"^\s*// ?", "", line) for line in block.split("\n"))


# --- the components -----------------------------------------------------------------------


def imgui(source: Path) -> dict:
    version = define(source / "imgui.h", "IMGUI_VERSION")
    parts = [("LICENSE.txt", read(source / "LICENSE.txt"))]

    # stb's files inside Dear ImGui carry their own licence at their end; group the files
    # by licence text so that one text that several share is printed once.
    stb: dict[str, list[str]] = {}
    for name in ("imstb_truetype.h", "imstb_rectpack.h", "imstb_textedit.h"):
        text = read(source / name)
        title = re.search(r"(stb_\w+\.h) - (v[\d.]+)", text)
        if not title:
            fail(f"{source / name}: no stb version line")
        licence = text[text.rfind("This software is available under 2 licenses") :]
        if not licence.startswith("This software"):
            fail(f"{source / name}: no licence block at the end")
        licence = licence[: licence.rfind("*/")].rstrip()
        stb.setdefault(licence, []).append(
            f"  {title.group(1)} {title.group(2)}, as Dear ImGui's {name}"
        )
    for licence, names in stb.items():
        parts.append(("stb by Sean Barrett, built in:\n" + "\n".join(names), licence))

    draw = read(source / "imgui_draw.cpp")
    parts.append(
        (
            "The ProggyClean font, built into imgui_draw.cpp",
            uncomment(
                between(
                    draw,
                    "// ProggyClean.ttf",
                    "Download and more information",
                    source / "imgui_draw.cpp",
                )
            ),
        )
    )
    parts.append(
        (
            "The Japanese glyph ranges in imgui_draw.cpp",
            uncomment(
                between(
                    draw,
                    "// - Sourced from official information",
                    "creativecommons.org/licenses/by",
                    source / "imgui_draw.cpp",
                )
            ),
        )
    )
    return {
        "name": "Dear ImGui",
        "version": version,
        "licence": "MIT License (stb: MIT License or public domain; ProggyClean: MIT License;"
        " Japanese glyph ranges: CC BY 4.0)",
        "parts": parts,
    }


def cpr(source: Path, version_header: Path) -> dict:
    return {
        "name": "cpr",
        "version": define(version_header, "CPR_VERSION"),
        "licence": "MIT License",
        "parts": [("LICENSE", read(source / "LICENSE"))],
    }


def curl(source: Path, version_header: Path, library: Path, nm: str) -> dict:
    parts = [("COPYING", read(source / "COPYING"))]
    licences = ["curl License"]
    # A few of libcurl's sources are under licences of their own. They are compiled in when
    # the platform lacks what they provide (inet_ntop and inet_pton with this toolchain); the
    # static library shows which of them define code.
    defined = subprocess.run(
        [nm, "-A", "--defined-only", str(library)], check=True, capture_output=True, text=True
    ).stdout
    members = {
        m.group(1)
        for m in re.finditer(r"^[^\n]*?:([^:\n]+\.c)\.(?:obj|o):\S+ [TD] ", defined, re.M)
    }
    own: dict[str, list[str]] = {}
    for path in sorted((source / "lib").rglob("*.c")):
        text = read(path)
        spdx = re.search(r"SPDX-License-Identifier:\s*(.+)", text)
        if not spdx or spdx.group(1).strip() == "curl" or path.name not in members:
            continue
        # The licence is in the comments at the top, up to the one with the identifier.
        header = text[: text.find("*/", spdx.end()) + 2]
        parts.append((f"lib/{path.relative_to(source / 'lib').as_posix()}", c_comment_text(header)))
        own.setdefault(spdx.group(1).strip(), []).append(path.name)
    licences += [f"{name} ({', '.join(sorted(files))})" for name, files in sorted(own.items())]
    return {
        "name": "libcurl",
        "version": define(version_header, "LIBCURL_VERSION"),
        "licence": "; ".join(licences),
        "parts": parts,
    }


def nlohmann_json(source: Path) -> dict:
    header = source / "single_include" / "nlohmann" / "json.hpp"
    text = read(header)
    version = ".".join(
        define(header, f"NLOHMANN_JSON_VERSION_{p}") for p in ("MAJOR", "MINOR", "PATCH")
    )
    identifiers = sorted(set(re.findall(r"SPDX-License-Identifier:\s*(\S+)", text)))
    if identifiers != ["MIT"]:
        fail(f"{header}: licences {identifiers}, expected MIT only")
    holders = sorted(set(re.findall(r"SPDX-FileCopyrightText:\s*(.+)", text)))
    return {
        "name": "JSON for Modern C++ (nlohmann-json)",
        "version": version,
        "licence": "MIT License",
        "parts": [
            ("Copyright lines of json.hpp (each part under the MIT License)", "\n".join(holders)),
            ("LICENSE.MIT", read(source / "LICENSE.MIT")),
        ],
    }


def debian_version(copyright_file: Path) -> str | None:
    """The version of the Debian package whose copyright file this is, if dpkg knows it."""
    try:
        found = subprocess.run(
            ["dpkg-query", "-W", "-f=${Version}", copyright_file.parent.name],
            capture_output=True,
            text=True,
        )
    except OSError:
        return None
    return found.stdout.strip() if found.returncode == 0 and found.stdout.strip() else None


def with_package(version: str, copyright_file: Path) -> str:
    package = debian_version(copyright_file)
    return (
        f"{version} (Debian package {copyright_file.parent.name} {package})" if package else version
    )


def debian_paragraphs(path: Path) -> list[str]:
    return [p for p in re.split(r"\n\s*\n", read(path)) if p.strip()]


def field(paragraph: str, name: str) -> str | None:
    """A field of a Debian copyright paragraph, with its continuation lines."""
    match = re.search(rf"^{name}:(.*(?:\n[ \t].*)*)", paragraph, re.M)
    return match.group(1).strip() if match else None


def mingw(version_header: Path, copyright_file: Path) -> dict:
    version = ".".join(
        define(version_header, f"__MINGW64_VERSION_{p}") for p in ("MAJOR", "MINOR", "BUGFIX")
    )
    # The program links the C run time start-up and support code (mingw-w64-crt) and, for
    # std::thread, winpthreads. Of the Debian copyright file, the paragraphs for these and
    # the catch-all one apply, and the stand-alone licence texts they refer to.
    paragraphs = debian_paragraphs(copyright_file)
    chosen, wanted = [], []
    for paragraph in paragraphs:
        files = field(paragraph, "Files")
        if files is None:
            continue
        patterns = files.split()
        # Profiling support (-pg) and test programs are never linked in.
        linked = [
            p
            for p in patterns
            if p == "*"
            or (
                p.startswith("mingw-w64-crt/")
                and not p.startswith(("mingw-w64-crt/profile/", "mingw-w64-crt/testcases/"))
            )
            or (p.startswith("mingw-w64-libraries/winpthreads/") and "/tests" not in p)
        ]
        if not linked:
            continue
        chosen.append(paragraph)
        licence = field(paragraph, "License").split("\n")[0]
        wanted += [name for name in re.split(r"\s+(?:and|or)\s+", licence.strip()) if name]
    texts = {}
    for paragraph in paragraphs:
        if field(paragraph, "Files") is None and field(paragraph, "License"):
            texts.setdefault(field(paragraph, "License").split("\n")[0].strip(), paragraph)
    inline = {
        field(p, "License").split("\n")[0].strip() for p in chosen if "\n" in field(p, "License")
    }
    missing = [name for name in wanted if name not in texts and name not in inline]
    if missing:
        fail(f"{copyright_file}: no licence text for {sorted(set(missing))}")
    referenced = [texts[name] for name in dict.fromkeys(wanted) if name in texts]
    return {
        "name": "MinGW-w64 run time (mingw-w64-crt, winpthreads)",
        "version": with_package(version, copyright_file),
        "licence": "ZPL-2.1 and the licences of the files named below",
        "parts": [
            (f"{copyright_file}: the paragraphs for the run time", "\n\n".join(chosen)),
            ("The licence texts that they refer to", "\n\n".join(referenced)),
        ],
    }


def gcc(compiler_version: str, copyright_file: Path, gpl3: Path) -> dict:
    text = read(copyright_file)
    # Debian's cross compiler calls itself "12-posix"; its package has the full version.
    package = debian_version(copyright_file)
    version = (
        f"{package.split('-')[0]} (Debian package {copyright_file.parent.name} {package})"
        if package
        else compiler_version
    )
    return {
        "name": "GCC run-time libraries (libgcc, libstdc++)",
        "version": version,
        "licence": "GPL-3.0 or later with the GCC Runtime Library Exception 3.1",
        "parts": [
            (
                f"{copyright_file}, about the run-time libraries",
                paragraphs(
                    text, "GCC is Copyright (C)", "The following runtime libraries", copyright_file
                ),
            ),
            (
                "GCC RUNTIME LIBRARY EXCEPTION",
                between(
                    text,
                    "GCC RUNTIME LIBRARY EXCEPTION",
                    "requirements of the license of GCC.",
                    copyright_file,
                ),
            ),
            ("GNU GENERAL PUBLIC LICENSE, version 3", read(gpl3)),
        ],
    }


# --- the file -------------------------------------------------------------------------


def render(program_version: str, components: list[dict]) -> str:
    out = [
        f"Third-party notices for crashreporter.exe {program_version}",
        "",
        "crashreporter.exe contains the software listed below, linked in statically.",
        "Each section names one component and its version and gives the copyright",
        "notices and licence texts from the component's own files.",
        "",
    ]
    for number, c in enumerate(components, 1):
        out += [f"  {number}. {c['name']} {c['version']}", f"     {c['licence']}"]
    for number, c in enumerate(components, 1):
        out += ["", RULE, f"{number}. {c['name']} {c['version']}", RULE]
        for label, text in c["parts"]:
            out += ["", THIN, label, THIN, "", text]
    return "\n".join(out) + "\n"


def main() -> None:
    a = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    a.add_argument("--output", type=Path, required=True)
    a.add_argument("--program-version", required=True)
    a.add_argument("--imgui", type=Path, required=True)
    a.add_argument("--cpr", type=Path, required=True)
    a.add_argument("--cpr-version-header", type=Path, required=True)
    a.add_argument("--curl", type=Path, required=True)
    a.add_argument("--curl-version-header", type=Path, required=True)
    a.add_argument("--curl-library", type=Path, required=True)
    a.add_argument("--nm", required=True)
    a.add_argument("--json", type=Path, required=True)
    a.add_argument("--mingw-version-header", type=Path, required=True)
    a.add_argument("--mingw-copyright", type=Path, required=True)
    a.add_argument("--gcc-version", required=True)
    a.add_argument("--gcc-copyright", type=Path, required=True)
    a.add_argument("--gpl3", type=Path, required=True)
    args = a.parse_args()
    components = [
        imgui(args.imgui),
        cpr(args.cpr, args.cpr_version_header),
        curl(args.curl, args.curl_version_header, args.curl_library, args.nm),
        nlohmann_json(args.json),
        mingw(args.mingw_version_header, args.mingw_copyright),
        gcc(args.gcc_version, args.gcc_copyright, args.gpl3),
    ]
    text = render(args.program_version, components)
    # Players open it with Notepad: Windows line ends.
    args.output.write_bytes(text.replace("\n", "\r\n").encode("utf-8"))


if __name__ == "__main__":
    main()
