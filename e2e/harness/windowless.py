"""What the tests of the report path without a window share: the texts the program sends
on that path, the identifier as the registry holds it, and a run whose registry calls
Wine's relay trace records."""
from __future__ import annotations

import os
import re
import subprocess
import time
import uuid
from pathlib import Path

from .program import LAUNCH_PHRASE, REGISTRY_KEY, Reporter
from .wine import Prefix, to_windows_path

WINDOWLESS_COMMENT = b"no comment because failed to create a window"

# Part header blocks exactly as they must come, without the blank line that ends them.
PART_HEADS = {
    "info": b'Content-Disposition: form-data; name="info"\r\nContent-Type: application/json',
    "rts": b'Content-Disposition: form-data; name="rts"\r\nContent-Type: application/json',
    "log": b'Content-Disposition: form-data; name="log"; filename="log.txt"\r\n'
    b"Content-Type: application/json",
    "comment": b'Content-Disposition: form-data; name="comment"\r\nContent-Type: text/plain',
}


def id_text(raw: bytes) -> str:
    """The identifier's text form for its 16 stored bytes: the first three groups are
    little-endian numbers, the last two groups are the bytes in stored order."""
    return str(uuid.UUID(bytes_le=raw))


def stored_id(prefix: Prefix) -> tuple[str, str] | None:
    """(type, data) of the value "ID" as reg.exe prints it; REG_BINARY data as hex digits."""
    return prefix.reg_query(REGISTRY_KEY, "ID")


def sender_of(request) -> str:
    info = request.part("info").data.decode("ascii")
    match = re.fullmatch(r'\{"platform":"PC","reason":"crash","sender":"([^"]*)"\}', info)
    assert match, f"info text is not the info document: {info!r}"
    return match.group(1)


# --- a run traced by Wine's relay debug channel -----------------------------------------


def start_traced(reporter: Reporter, functions: list[str], trace: Path) -> None:
    """Starts the program as Reporter.start does, with Wine's relay channel logging every
    call of the named Win32 functions (from any module) into `trace`. The trace is what
    Wine itself records of the calls the real program makes; nothing is stubbed."""
    reporter.prefix.reg_add(
        r"HKCU\Software\Wine\Debug", "RelayInclude", "REG_SZ", ";".join(functions)
    )
    env = {**reporter.prefix.env, "WINEDEBUG": "-all,+relay"}
    command_line = f"crashreporter.exe {LAUNCH_PHRASE}".encode("utf-8").hex()
    with open(trace, "wb") as out:
        reporter.process = subprocess.Popen(
            [
                *reporter.prefix.wine,
                to_windows_path(reporter.build / "launcher.exe"),
                to_windows_path(reporter.build / "crashreporter.exe"),
                command_line,
            ],
            cwd=reporter.folder,
            env=env,
            stdout=subprocess.DEVNULL,
            stderr=out,
        )


def traced_calls(trace: Path, function: str, first_argument_pattern: str = "") -> list[str]:
    """The relay lines of calls to `function` whose arguments match the pattern."""
    call = re.compile(rf"Call \w+\.{re.escape(function)}\((.*)\)")
    lines = trace.read_bytes().decode("utf-8", "replace").splitlines()
    return [
        line
        for line in lines
        if (m := call.search(line)) and re.search(first_argument_pattern, m.group(1))
    ]


# --- a core.log that cannot be opened for writing ---------------------------------------


def make_read_only(path: Path) -> None:
    """Read-only as Wine sees it (no write bit, so the read-only attribute). Root passes
    Unix permission checks, and Wine then opens the file for writing all the same; for
    root the file is made immutable too, which refuses write access to everyone."""
    path.chmod(0o444)
    if os.geteuid() == 0:
        subprocess.run(["chattr", "+i", str(path)], check=True, capture_output=True)


def undo_read_only(path: Path) -> None:
    if os.geteuid() == 0:
        subprocess.run(["chattr", "-i", str(path)], check=False, capture_output=True)
    path.chmod(0o644)


def opens_for_writing(path: Path) -> bool:
    try:
        os.close(os.open(path, os.O_RDWR))
    except PermissionError:
        return False
    return True


def hold(condition, seconds: float, what: str, interval: float = 0.2) -> None:
    """Fails as soon as condition() is false within the next `seconds`: the opposite of
    wait_for, for a state that must last."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        assert (
            condition()
        ), f"{what}: no longer true after {seconds - (deadline - time.monotonic()):.1f} s"
        time.sleep(interval)
    assert condition(), f"{what}: no longer true after {seconds:.0f} s"
