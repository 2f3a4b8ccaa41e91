"""One measured run of a program under wine64: started through the benchmark's launcher,
watched from outside on the Xvfb display, its request timed by the HTTPS peer it sends to.

Nothing in the programs measures itself. The start time is when the launcher says it is
about to create the process; the first frame is when a pixel of the new window shows what
a presented frame draws; a request is timed by the peer, from taking the connection to
having written its answer; the peak working set is what the system reports to the launcher
while the program runs."""
from __future__ import annotations

import json
import select
import subprocess
import sys
import time
import uuid
from dataclasses import dataclass
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "e2e"))

from harness import form  # noqa: E402
from harness.close_request import request_close  # noqa: E402
from harness.display import Display  # noqa: E402
from harness.peer import Answer, Peer  # noqa: E402
from harness.program import LAUNCH_PHRASE  # noqa: E402
from harness.screen import CONTENT_GREY, PADDING, SIZE, WINDOW_TITLE, ReportWindow  # noqa: E402
from harness.waiting import wait_for  # noqa: E402
from harness.wine import WINE, Prefix, to_windows_path  # noqa: E402

from screen_watch import ScreenWatch  # noqa: E402

# Both windows clear to this colour before Dear ImGui draws.
CLEAR_COLOUR = (114, 140, 153)
# A point of the bare window's client area that its Dear ImGui window never covers.
BARE_MARKER = (700, 500)
BARE_TITLE = "Bare window"


@dataclass
class Run:
    """What one run of a program gave; figures are None where the run has none."""

    exit_code: int
    peak_bytes: int
    startup_ms: float | None = None
    request_ms: float | None = None


class TimedServer:
    """The test harness's HTTPS peer on loopback, timing each report it answers. Reports are
    split and checked, then answered 200 without being stored: the benchmark measures the
    sender, and writing tens of megabytes to a disk would only add the disk's noise."""

    def __init__(self, port: int):
        self.peer = Peer(port, self._decide)

    @staticmethod
    def _decide(request) -> Answer:
        try:
            form.check_report(
                form.parse_form(request.header("Content-Type") or "", Peer.decoded_body(request))
            )
        except form.FormError as err:
            return Answer(400, f"bad form: {err}\n".encode(), content_type="text/plain")
        return Answer(200, json.dumps({"uuid": str(uuid.uuid4())}).encode())

    def count(self) -> int:
        return len(self.peer.timings)

    def wait_answer(self, before: int, timeout: float) -> float:
        """Milliseconds of the first report answered after `before` reports; it must be a 200."""
        wait_for(lambda: self.count() > before, timeout, "the report to be answered")
        timing = self.peer.timings[before]
        if timing.status != 200:
            raise AssertionError(f"the server answered {timing.status}")
        return timing.ms

    def stop(self) -> None:
        self.peer.stop()


class Launch:
    """A program started through bench_launcher.exe."""

    def __init__(self, build: Path, prefix: Prefix, folder: Path, program: Path, command_line: str):
        self.process = subprocess.Popen(
            [
                WINE,
                to_windows_path(build / "bench_launcher.exe"),
                to_windows_path(program),
                command_line.encode("utf-8").hex() or "-",
            ],
            cwd=folder,
            env=prefix.env,
            stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL,
        )
        line = self._line(120)
        self.started = time.monotonic()
        if line != "start":
            self.kill()
            raise AssertionError(f"the launcher said {line!r} instead of starting")

    def _line(self, timeout: float) -> str:
        ready, _, _ = select.select([self.process.stdout], [], [], timeout)
        if not ready:
            raise AssertionError(f"the launcher said nothing within {timeout:.0f} s")
        return self.process.stdout.readline().decode("ascii", "replace").strip()

    def running(self) -> bool:
        return self.process.poll() is None

    def finish(self, timeout: float = 120) -> Run:
        line = self._line(timeout)
        self.process.wait(30)
        words = line.split()
        if len(words) != 4 or words[0] != "exit" or words[2] != "peak":
            raise AssertionError(f"the launcher ended with {line!r}")
        return Run(int(words[1]), int(words[3]))

    def kill(self) -> None:
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait(30)


class Bench:
    """Everything a run needs: the display, the two prefixes, the server and the builds."""

    def __init__(
        self,
        build: Path,
        display: Display,
        windowed: Prefix,
        windowless: Prefix,
        server: TimedServer,
        url: str,
        shots: Path,
    ):
        self.build = build
        self.display = display
        self.windowed = windowed
        self.windowless = windowless
        self.server = server
        self.url = url
        self.shots = shots

    def _reporter(self, prefix: Prefix, folder: Path) -> Launch:
        return Launch(
            self.build,
            prefix,
            folder,
            self.build / "crashreporter.exe",
            f"crashreporter.exe {LAUNCH_PHRASE}",
        )

    def _first_frame(
        self, watch: ScreenWatch, launch: Launch, marker: tuple[int, int], colours
    ) -> tuple[int, float]:
        window, left, top = watch.wait_mapped(SIZE, 120)
        shown = watch.wait_colour(
            left + marker[0], top + marker[1], colours, 120, alive=launch.running
        )
        return window, (shown - launch.started) * 1000

    def _close(self, title: str) -> None:
        # Looked up again: Wine may replace a window's X window while it sets it up.
        for window in self.display.find_windows(title):
            request_close(self.display.name, window)

    @staticmethod
    def _measured(launch: Launch, measure) -> tuple[Run, float]:
        """The figure `measure` takes of a started program, and the program's run once it has
        ended; a program still running after a failure is killed."""
        try:
            figure = measure()
            run = launch.finish()
        finally:
            launch.kill()
        return run, figure

    def _startup(self, watch: ScreenWatch, launch: Launch, marker, colours, title: str) -> Run:
        def measure() -> float:
            _, ms = self._first_frame(watch, launch, marker, colours)
            self._close(title)
            return ms

        run, ms = self._measured(launch, measure)
        run.startup_ms = ms
        return run

    def startup_bare(self, folder: Path, shown_first: bool = False) -> Run:
        with ScreenWatch(self.display.name) as watch:
            launch = Launch(
                self.build,
                self.windowed,
                folder,
                self.build / "bare_window.exe",
                "bare_window.exe shown-first" if shown_first else "bare_window.exe",
            )
            return self._startup(watch, launch, BARE_MARKER, [CLEAR_COLOUR], BARE_TITLE)

    def startup_reporter(self, folder: Path) -> Run:
        # The form's content grey, or the clear colour should a first frame show no window
        # yet: either is the first frame on screen.
        with ScreenWatch(self.display.name) as watch:
            return self._startup(
                watch,
                self._reporter(self.windowed, folder),
                PADDING,
                [CONTENT_GREY, CLEAR_COLOUR],
                WINDOW_TITLE,
            )

    def _send_alone(self, start) -> Run:
        """A send that needs no window: counted from before `start` starts the program."""
        before = self.server.count()
        run, ms = self._measured(start(), lambda: self.server.wait_answer(before, 300))
        run.request_ms = ms
        return run

    def send_windowless(self, folder: Path) -> Run:
        return self._send_alone(lambda: self._reporter(self.windowless, folder))

    def send_bare(self, folder: Path, log: Path) -> Run:
        return self._send_alone(
            lambda: Launch(
                self.build,
                self.windowed,
                folder,
                self.build / "bare_poster.exe",
                f"bare_poster.exe {self.url} {to_windows_path(log)}",
            )
        )

    def send_from_button(self, folder: Path) -> Run:
        def measure() -> float:
            self._first_frame(watch, launch, PADDING, [CONTENT_GREY])
            window = ReportWindow(self.display, self.display.wait_window(WINDOW_TITLE), self.shots)
            try:
                before = self.server.count()
                window.press_send()
                return self.server.wait_answer(before, 300)
            finally:
                window.close()
                self._close(WINDOW_TITLE)

        with ScreenWatch(self.display.name) as watch:
            launch = self._reporter(self.windowed, folder)
            run, ms = self._measured(launch, measure)
        run.request_ms = ms
        return run
