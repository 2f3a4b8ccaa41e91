"""The crash reporter as the game starts it: an exact command line, a working directory
with core.log and the font, and its exit code."""
from __future__ import annotations

import shutil
import subprocess
from pathlib import Path

from .waiting import PATIENCE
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
        # Wine's own errors (a fault, a failed device) go to a file beside the game folder,
        # for the failure message of a test whose window never came.
        with open(self.wine_output, "ab") as output:
            self.process = subprocess.Popen(
                [
                    *self.prefix.wine,
                    to_windows_path(self.build / "launcher.exe"),
                    to_windows_path(self.build / "crashreporter.exe"),
                    encoded,
                ],
                cwd=self.folder,
                env={**self.prefix.env, "WINEDEBUG": "err+all,fixme-all"},
                stdout=subprocess.DEVNULL,
                stderr=output,
            )
        return self

    @property
    def wine_output(self) -> Path:
        return self.folder.parent / f"{self.folder.name}-wine.txt"

    def describe(self, lines: int = 30) -> str:
        """The run's state and the end of Wine's output, for a failure message."""
        if self.process is None:
            state = "not started"
        elif self.process.poll() is None:
            state = "still running"
        else:
            state = f"ended with exit code {self.process.returncode:#x}"
        try:
            tail = self.wine_output.read_bytes().decode("utf-8", "replace").splitlines()[-lines:]
        except FileNotFoundError:
            tail = []
        return f"the program: {state}; Wine's last output:\n  " + ("\n  ".join(tail) or "(none)")

    def running(self) -> bool:
        return self.process is not None and self.process.poll() is None

    def wait(self, timeout: float = PATIENCE) -> int:
        """The program's exit code."""
        return self.process.wait(timeout)

    def kill(self) -> None:
        if self.running():
            self.process.kill()
            self.process.wait(30)
