"""What a game's release gets: the version resource of the shipped program, the third-party
notices held against what the linker really put into it, and scripts/release (refused
URLs, and a real bundle whose program holds the given URL and passes the PE check).

Needs the win32 build (build/win32); the bundle tests make one more win32 build, in
build/release-test.
    /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/release
"""
from __future__ import annotations

import hashlib
import os
import re
import subprocess
import zipfile
from pathlib import Path

import pytest

from pe_version import read_version_info

ROOT = Path(__file__).resolve().parents[2]
WIN32 = ROOT / "build" / "win32"
DEPS = Path(os.environ.get("CRASHREPORTER_DEPS", "/var/cache/crashreporter-deps"))
VERSION = (ROOT / "VERSION").read_text().split()[0]
DEFAULT_URL = "https://feedback.example.invalid/report"
RELEASE_URL = "https://crash-reports.studio.example:8443/v1/report"


def deps_versions() -> dict[str, str]:
    text = (ROOT / "deps.env").read_text()
    return dict(re.findall(r"^(\w+)_VERSION=(\S+)$", text, re.M))


def launch_phrase() -> str:
    header = (ROOT / "src/shell/startup.h").read_text(encoding="utf-8")
    return re.search(r'kLaunchPhrase\[\]\s*=\s*L"([^"]*)"', header).group(1)


def lines(text: str) -> str:
    """Text with line ends and trailing blanks normalised, for finding one text in another."""
    return "\n".join(line.rstrip() for line in text.replace("\r\n", "\n").split("\n"))


@pytest.fixture(scope="session")
def win32() -> Path:
    for name in ("crashreporter.exe", "THIRD-PARTY-NOTICES.txt", "crashreporter.map"):
        if not (WIN32 / name).exists():
            pytest.exit(f"{WIN32 / name} is missing: build the win32 preset first", 2)
    return WIN32


def check_version_resource(exe: Path) -> None:
    numbers = tuple(int(n) for n in VERSION.split(".")) + (0,)
    info = read_version_info(exe)
    assert info.file_version == numbers
    assert info.product_version == numbers
    assert info.file_type == 1  # VFT_APP
    assert info.file_os == 0x40004  # VOS_NT_WINDOWS32
    assert info.translations == [(0x409, 1200)]
    strings = info.strings["040904B0"]
    assert strings["FileVersion"] == VERSION
    assert strings["ProductVersion"] == VERSION
    assert strings["ProductName"] == "Crash reporter"
    assert strings["FileDescription"]
    assert strings["OriginalFilename"] == "crashreporter.exe"
    assert re.fullmatch(r"Copyright \(C\) \d{4} .+", strings["LegalCopyright"])


def test_the_shipped_program_carries_the_version_of_the_file_version(win32):
    check_version_resource(win32 / "crashreporter.exe")


# --- notices ------------------------------------------------------------------------------


def linked_inputs(link_map: str) -> set[str]:
    """The archives that gave members to the program and the objects loaded whole."""
    included = link_map.split("Archive member included to satisfy reference by file (symbol)")[1]
    included = re.split(
        r"\n(?:Discarded input sections|Allocating common symbols|Memory Configuration)", included
    )[0]
    archives = set(re.findall(r"^(\S+?\.a)\(", included, re.M))
    objects = set(re.findall(r"^LOAD (\S+\.o(?:bj)?)$", link_map, re.M))
    return {os.path.normpath(p) for p in archives | objects}


def component_of(path: str) -> str:
    """The notices component that covers one input of the link; the program's own parts
    give "own". Anything unknown fails the test: a new library needs its notice."""
    name = os.path.basename(path)
    if path.startswith("CMakeFiles/") or name in ("libcrashreporter_core.a", "libmsi_ordinal.a"):
        return "own"
    if name == "libimgui.a" and "/" not in path:
        return "Dear ImGui"
    if path.startswith(str(DEPS) + "/") and name in ("libcurl.a", "libcpr.a"):
        return {"libcurl.a": "libcurl", "libcpr.a": "cpr"}[name]
    if path.startswith("/usr/lib/gcc/") and "mingw32" in path:
        if name == "libstdc++.a":
            return "libstdc++"
        if name in ("libgcc.a", "libgcc_eh.a", "crtbegin.o", "crtend.o"):
            return "libgcc"
    if re.match(r"^/usr/\w+-w64-mingw32/lib/", path):
        # The C run time, its start-up objects and the import libraries of the system DLLs
        # all come from mingw-w64-crt; the threads library from winpthreads.
        return "winpthreads" if name in ("libpthread.a", "libwinpthread.a") else "mingw-w64-crt"
    return f"unknown: {path}"


def index_of(notices: str) -> list[str]:
    """The numbered list at the top of the notices, one entry per component."""
    head = lines(notices).split("=" * 78)[0]
    return re.findall(r"^\s+\d+\. (.+)$", head, re.M)


def test_notices_cover_everything_the_linker_put_into_the_program(win32):
    components = {component_of(p) for p in linked_inputs((win32 / "crashreporter.map").read_text())}
    assert not [c for c in components if c.startswith("unknown")]
    # Sanity of the map reading itself: the libraries we know are linked in are seen.
    assert {
        "Dear ImGui",
        "cpr",
        "libcurl",
        "libstdc++",
        "libgcc",
        "winpthreads",
        "mingw-w64-crt",
    } <= components
    index = index_of((win32 / "THIRD-PARTY-NOTICES.txt").read_text(encoding="utf-8"))
    for component in components - {"own"}:
        assert any(
            component in entry for entry in index
        ), f"{component} is not named in the notices"


def licence_texts() -> dict[str, tuple[str, list[str]]]:
    """Each component: what its index entry holds, and texts that must appear in full."""
    versions = deps_versions()
    src = DEPS / "src"
    stb = (src / "imgui" / "imstb_truetype.h").read_text()
    stb = (
        stb[stb.rfind("ALTERNATIVE A - MIT License") : stb.rfind("ALTERNATIVE B")]
        .strip()
        .strip("-")
        .strip()
    )
    return {
        "Dear ImGui": (
            f"Dear ImGui {versions['IMGUI']}",
            [
                (src / "imgui/LICENSE.txt").read_text(),
                stb,
                "Copyright (c) 2004, 2005 Tristan Grimmer",
            ],
        ),
        "cpr": (f"cpr {versions['CPR']}", [(src / "cpr/LICENSE").read_text()]),
        "libcurl": (
            f"libcurl {versions['CURL']}",
            [
                (src / "curl/COPYING").read_text(),
                "Copyright (C) 1996-2022  Internet Software Consortium.",
            ],
        ),
        "nlohmann-json": (
            f"(nlohmann-json) {versions['JSON']}",
            [(src / "json/LICENSE.MIT").read_text()],
        ),
        "MinGW-w64": (
            "mingw-w64-crt, winpthreads",
            [
                "License: ZPL-2.1",
                "Files: mingw-w64-libraries/winpthreads/*",
                "License: Lucent",
                "2. Redistributions in binary form must reproduce the accompanying",
            ],
        ),
        "GCC": (
            "libgcc, libstdc++",
            [
                "GCC RUNTIME LIBRARY EXCEPTION",
                "Version 3.1, 31 March 2009",
                Path("/usr/share/common-licenses/GPL-3").read_text(),
            ],
        ),
    }


@pytest.mark.parametrize("component", list(licence_texts()))
def test_notices_name_each_dependency_with_version_and_full_licence(win32, component):
    notices = lines((win32 / "THIRD-PARTY-NOTICES.txt").read_text(encoding="utf-8"))
    entry, texts = licence_texts()[component]
    assert any(entry in line for line in index_of(notices)), f"no index entry with {entry!r}"
    for text in texts:
        assert lines(text).strip() in notices, f"{component}: missing {text.strip()[:60]!r}"


def test_notices_are_windows_text(win32):
    data = (win32 / "THIRD-PARTY-NOTICES.txt").read_bytes()
    assert data.count(b"\n") == data.count(b"\r\n") > 1000
    data.decode("utf-8")


# --- scripts/release ----------------------------------------------------------------------


def release(*args: str, timeout: float = 1800) -> subprocess.CompletedProcess:
    return subprocess.run(
        [str(ROOT / "scripts/release"), *args], capture_output=True, text=True, timeout=timeout
    )


REFUSED = {
    "plain http": "http://crash-reports.studio.example/report",
    "http in capitals": "HTTP://crash-reports.studio.example/report",
    "another scheme": "ftp://crash-reports.studio.example/report",
    "no scheme": "crash-reports.studio.example/report",
    "no host": "https:///report",
    "blank in the path": "https://crash-reports.studio.example/a report",
    "double quote": 'https://crash-reports.studio.example/re"port',
    "backslash": "https://crash-reports.studio.example/re\\port",
    "semicolon": "https://crash-reports.studio.example/report;x",
    "line break": "https://crash-reports.studio.example/report\n",
}


@pytest.mark.parametrize("url", REFUSED.values(), ids=REFUSED.keys())
def test_release_refuses_a_url_that_is_not_plain_https(tmp_path, url):
    result = release("--out", str(tmp_path / "out"), url, timeout=30)
    assert result.returncode == 2
    assert "release:" in result.stderr
    assert not (tmp_path / "out").exists(), "it went on after refusing"


@pytest.fixture(scope="session")
def bundle() -> Path:
    # A folder of its own in build/, kept between runs so that a second run of the tests
    # builds only what changed; the bundle itself is always made anew.
    out = ROOT / "build" / "release-test"
    for old in (*out.glob("crashreporter-*.zip"), out / "SHA256SUMS"):
        old.unlink(missing_ok=True)
    result = release("--out", str(out), RELEASE_URL)
    assert result.returncode == 0, result.stdout[-3000:] + result.stderr[-3000:]
    return out


def test_release_writes_a_versioned_bundle_with_its_checksum(bundle):
    archive = bundle / f"crashreporter-{VERSION}.zip"
    sums = (bundle / "SHA256SUMS").read_text()
    assert sums == f"{hashlib.sha256(archive.read_bytes()).hexdigest()}  {archive.name}\n"
    with zipfile.ZipFile(archive) as z:
        assert z.namelist() == ["crashreporter.exe", "THIRD-PARTY-NOTICES.txt", "README.txt"]
        assert z.testzip() is None


def test_the_bundled_program_posts_to_the_given_url_and_passes_the_pe_check(
    bundle, win32, tmp_path
):
    with zipfile.ZipFile(bundle / f"crashreporter-{VERSION}.zip") as z:
        z.extractall(tmp_path)
    exe = tmp_path / "crashreporter.exe"
    program = exe.read_bytes()
    assert RELEASE_URL.encode() + b"\0" in program
    assert DEFAULT_URL.encode() not in program
    check = subprocess.run(
        [str(ROOT / "scripts/check-pe"), str(exe), "i686"], capture_output=True, text=True
    )
    assert check.returncode == 0, check.stderr
    check_version_resource(exe)
    assert (tmp_path / "THIRD-PARTY-NOTICES.txt").read_bytes() == (
        win32 / "THIRD-PARTY-NOTICES.txt"
    ).read_bytes()


def test_the_bundled_readme_tells_how_to_start_the_program_and_what_to_answer(bundle):
    with zipfile.ZipFile(bundle / f"crashreporter-{VERSION}.zip") as z:
        readme = z.read("README.txt")
        program = z.read("crashreporter.exe")
    assert b"\n" not in readme.replace(b"\r\n", b"")
    text = readme.decode("utf-8")
    assert f"  {launch_phrase()}\r\n" in text, "the launch phrase, alone on its line"
    for needed in (
        VERSION,
        RELEASE_URL,
        "core.log",
        r"resources\fonts\default.ttf",
        "multipart/form-data",
        '"uuid"',
        "Status 200",
        hashlib.sha256(program).hexdigest(),
        # the log's bound (the release build's default) and the body to accept
        "at most 33,554,432 bytes",
        "request bodies of 34 MiB",
    ):
        assert needed in text
    assert "@MAX" not in text, "every placeholder filled in"


def test_a_second_release_of_the_same_commit_gives_the_same_bytes(bundle):
    first = (bundle / f"crashreporter-{VERSION}.zip").read_bytes()
    result = release("--out", str(bundle), RELEASE_URL)
    assert result.returncode == 0, result.stderr[-3000:]
    assert (bundle / f"crashreporter-{VERSION}.zip").read_bytes() == first
