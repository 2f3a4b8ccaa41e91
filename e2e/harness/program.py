"""The crash reporter as the game starts it: an exact command line, a working directory
with core.log and the font, and its exit code."""
from __future__ import annotations

import shutil
import subprocess
from pathlib import Path

from .wine import Prefix, to_windows_path

LAUNCH_PHRASE = "The game crashed; collect the report."
FONT = Path("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf")
REGISTRY_KEY = r"HKCU\SOFTWARE\Korvane Launcher"


def make_game_folder(folder: Path, log: bytes | None = b"", font: bool = True) -> Path:
    folder.mkdir(parents=True, exist_ok=True)
    if log is not None:
        (folder / "core.log").write_bytes(log)
    if font:
        (folder / "resources" / "fonts").mkdir(parents=True, exist_ok=True)
        shutil.copy(FONT, folder / "resources" / "fonts" / "default.ttf")
    return folder


class Reporter:
    """One run of the program. The command line is passed through the test launcher, which
    hands it to CreateProcessW untouched (Wine would quote it)."""

    def __init__(self, build: Path, prefix: Prefix, folder: Path):
        self.build = build
        self.prefix = prefix
        self.folder = folder
        self.process: subprocess.Popen | None = None

    def start(self, command_line: str | None = None) -> "Reporter":
        if command_line is None:
            command_line = f"crashreporter.exe {LAUNCH_PHRASE}"
        encoded = command_line.encode("utf-8").hex() or "-"
        self.process = subprocess.Popen(
            [*self.prefix.wine, to_windows_path(self.build / "launcher.exe"),
             to_windows_path(self.build / "crashreporter.exe"), encoded],
            cwd=self.folder, env=self.prefix.env, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)
        return self

    def running(self) -> bool:
        return self.process is not None and self.process.poll() is None

    def wait(self, timeout: float = 120) -> int:
        """The program's exit code."""
        return self.process.wait(timeout)

    def kill(self) -> None:
        if self.running():
            self.process.kill()
            self.process.wait(30)
