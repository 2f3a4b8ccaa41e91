#!/usr/bin/python3
"""Makes docs/screen-form.png and docs/screen-result.png: the window as the player sees it,
taken from the real program under wine64 on a private Xvfb display with the harness.

    CRASHREPORTER_BUILD=build/win64 /usr/bin/python3 e2e/make_screenshots.py

The build's REPORT_URL port must be CRASHREPORTER_PORT (47443 for the win64 preset); the
harness's feedback peer answers on it with a new report ID, as the real server would. Run
it in a network namespace of its own (scripts/in-netns) beside test runs."""
from __future__ import annotations

import os
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from harness.display import Display  # noqa: E402
from harness.feedback import FeedbackServer  # noqa: E402
from harness.keyboard import russian_layout, type_text  # noqa: E402
from harness.program import Reporter, make_game_folder  # noqa: E402
from harness.screen import IN_BOX, SIZE, ReportWindow, View  # noqa: E402
from harness.wine import RUNNERS, make_template_prefix  # noqa: E402

ROOT = Path(__file__).resolve().parents[1]
BUILD = Path(os.environ.get("CRASHREPORTER_BUILD", ROOT / "build" / "win64"))
DOCS = ROOT / "docs"
COMMENT = "Игра вылетела при загрузке уровня.\nПеред этим сменил настройки графики."


def save_window(view: View, name: str) -> None:
    DOCS.mkdir(exist_ok=True)
    subprocess.run(
        [
            "convert",
            str(view.shot.path),
            "-crop",
            f"{SIZE[0]}x{SIZE[1]}+{view.x}+{view.y}",
            "+repage",
            str(DOCS / name),
        ],
        check=True,
        timeout=60,
    )
    print(DOCS / name)


def main() -> int:
    for name in ("crashreporter.exe", "launcher.exe"):
        if not (BUILD / name).exists():
            print(f"{BUILD / name} is missing: build the win64 preset first", file=sys.stderr)
            return 2
    display = Display.start()
    with tempfile.TemporaryDirectory() as work:
        work = Path(work)
        prefix = make_template_prefix(work / "prefix", display.name, RUNNERS[BUILD.name])
        server = FeedbackServer(work / "server")
        reporter = Reporter(BUILD, prefix, make_game_folder(work / "game", log=b"game log\n"))
        try:
            with russian_layout(display):
                reporter.start()
                window = ReportWindow.wait_open(display, work / "shots")
                window.click(*IN_BOX)
                window.settle()
                type_text(display, COMMENT, window.settle)
                window.move_away()
                save_window(
                    window.wait_for_view("the form", View.shows_form_at_rest), "screen-form.png"
                )
                window.press_send()
                server.wait_requests(1)
                window.wait_for_view("the result view", View.shows_result)
                window.move_away()
                save_window(
                    window.wait_for_view("the result view", View.shows_result_at_rest),
                    "screen-result.png",
                )
                window.close()
        finally:
            reporter.kill()
            prefix.stop()
            server.stop()
            display.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
