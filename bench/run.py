#!/usr/bin/python3
"""The benchmark: the reporter beside two bare baselines built from the same sources,
compiler and flags, in one run on a private Xvfb display under wine64, against the
test harness's HTTPS peer on loopback. Baseline and reporter alternate, several
rounds each; every figure is given with its median, minimum and maximum.

    run.py [--quick] [--rounds N] [--out DIR]

--quick runs one round with small logs: it checks that the benchmark works and asserts no
timing. Without --out, a full run writes docs/benchmarks.md and docs/benchmarks.png and a
quick run writes them into the build folder."""
from __future__ import annotations

import argparse
import os
import platform
import re
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from measure import ROOT, Bench, TimedServer  # noqa: E402
from harness.display import Display  # noqa: E402
from harness.program import make_game_folder  # noqa: E402
from harness.wine import RUNNERS, WINESERVER, copy_prefix, make_template_prefix  # noqa: E402
import report  # noqa: E402
import size_split  # noqa: E402

MiB = 1024 * 1024
KiB = 1024


def log_bytes(size: int, line_end: bytes) -> bytes:
    """A game log of exactly `size` bytes: numbered lines of the kind a game writes."""
    lines = []
    total = 0
    number = 0
    while total < min(size, MiB):
        line = (
            f"{number:08d} 12:{number // 60 % 60:02d}:{number % 60:02d}.{number % 1000:03d} "
            f"[render] frame {number} took 16.6 ms; textures 1843, buffers 77"
        ).encode() + line_end
        lines.append(line)
        total += len(line)
        number += 1
    block = b"".join(lines)
    return (block * (size // len(block) + 1))[:size] if size else b""


class Samples:
    """Figures of one kind, collected over the rounds, by what was measured."""

    def __init__(self):
        self.values: dict = {}

    def add(self, key, value: float) -> None:
        self.values.setdefault(key, []).append(value)


def build_setting(build: Path, name: str) -> str:
    cache = (build / "CMakeCache.txt").read_text()
    return re.search(rf"^{name}:STRING=(.*)$", cache, re.M).group(1)


def build_url(build: Path) -> str:
    return build_setting(build, "REPORT_URL")


def machine() -> dict[str, str]:
    cpu = next(
        (
            line.split(":", 1)[1].strip()
            for line in Path("/proc/cpuinfo").read_text().splitlines()
            if line.startswith("model name")
        ),
        platform.processor(),
    )
    kib = next(
        int(line.split()[1])
        for line in Path("/proc/meminfo").read_text().splitlines()
        if line.startswith("MemTotal")
    )
    memory = f"{kib / 1024 / 1024:.1f} GiB"
    wine = subprocess.run(["wine", "--version"], capture_output=True, text=True).stdout.strip()
    debian = (
        Path("/etc/debian_version").read_text().strip()
        if Path("/etc/debian_version").exists()
        else "?"
    )
    return {
        "cpu": f"{cpu}, {os.cpu_count()} cores",
        "memory": memory,
        "system": f"Linux {platform.release()}, Debian {debian}",
        "wine": wine,
        "date": time.strftime("%Y-%m-%d %H:%M %Z"),
    }


def fresh_memory_ms(size: int) -> float:
    """How long this machine takes to fill memory that was just allocated: the page faults of
    first use, which any program pays for holding a log of this size. The floor of what a
    log snapshot of this size can add to start-up here."""
    times = []
    for _ in range(3):
        began = time.perf_counter()
        filled = b"\x01" * size
        times.append((time.perf_counter() - began) * 1000)
        del filled
    return min(times)


def warm_up(bench: Bench, folders: dict[str, Path], send_logs: dict[int, Path]) -> None:
    """One unmeasured run of each kind: the first start of a program in a prefix loads
    files the later ones find cached, and the first start of the reporter creates the
    installation identifier, which every later start only reads."""
    bench.startup_bare(folders["bare"])
    bench.startup_bare(folders["bare"], shown_first=True)
    bench.startup_reporter(folders["startup"][0])
    bench.send_windowless(folders["send"][0])
    bench.send_bare(folders["bare"], send_logs[0])


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument(
        "--build",
        type=Path,
        default=Path(os.environ.get("CRASHREPORTER_BUILD", ROOT / "build" / "win64")),
    )
    parser.add_argument("--shipped", type=Path, default=ROOT / "build" / "win32")
    parser.add_argument("--out", type=Path)
    args = parser.parse_args()

    rounds = 1 if args.quick else args.rounds
    # The empty log is the reference of the memory figures; the others are the sizes that
    # the targets name, the largest send being a log at the build's bound (MAX_LOG_BYTES),
    # the most that a report holds. A quick run keeps one small log of each kind.
    bound = int(build_setting(args.build, "MAX_LOG_BYTES"))
    startup_sizes = [0, 64 * KiB] if args.quick else [0, MiB, 64 * MiB]
    send_sizes = [0, 64 * KiB] if args.quick else [0, MiB, 16 * MiB, bound]
    out = args.out or (args.build / "bench-quick" if args.quick else ROOT / "docs")
    for name in ("crashreporter.exe", "bare_window.exe", "bare_poster.exe", "bench_launcher.exe"):
        if not (args.build / name).exists():
            print(
                f"bench: {args.build / name} is missing: build the win64 preset first",
                file=sys.stderr,
            )
            return 2

    began = time.monotonic()
    load_before = os.getloadavg()
    work = Path(tempfile.mkdtemp(prefix="crashreporter-bench-"))
    display = Display.start()
    prefixes = []
    server = None
    try:
        print(f"bench: preparing a Wine prefix on {display.name}", flush=True)
        windowed = make_template_prefix(work / "windowed", display.name, RUNNERS["win64"])
        windowless = copy_prefix(windowed, work / "windowless")
        windowless.disable_direct3d()
        prefixes = [windowed, windowless]
        for prefix in prefixes:
            # A persistent server per prefix: every run starts as warm as the one before.
            subprocess.run([WINESERVER, "-p"], env=prefix.env, check=True)

        url = build_url(args.build)
        port = int(re.match(r"https://[^/:]+:(\d+)/", url).group(1))
        server = TimedServer(port)

        folders = {
            "bare": make_game_folder(work / "bare", log=None, font=False),
            "startup": {},
            "send": {},
        }
        for size in startup_sizes:
            folders["startup"][size] = make_game_folder(
                work / f"startup-{size}", log_bytes(size, b"\r\n")
            )
        send_logs = {}
        for size in send_sizes:
            # Line ends of one byte: the snapshot is the file as it is, so that the reporter and
            # the bare poster send the same bytes.
            folders["send"][size] = make_game_folder(work / f"send-{size}", log_bytes(size, b"\n"))
            send_logs[size] = folders["send"][size] / "core.log"

        bench = Bench(args.build, display, windowed, windowless, server, url, work / "shots")
        if not args.quick:
            print("bench: warming up", flush=True)
            warm_up(bench, folders, send_logs)

        startup, send, peak = Samples(), Samples(), Samples()
        for number in range(1, rounds + 1):
            print(f"bench: round {number} of {rounds}", flush=True)
            # Each figure of the reporter is taken right after the baseline's, so that each
            # ratio compares two runs under the same load of the machine.
            for size in startup_sizes:
                startup.add(("example", size), bench.startup_bare(folders["bare"]).startup_ms)
                startup.add(
                    ("shown first", size),
                    bench.startup_bare(folders["bare"], shown_first=True).startup_ms,
                )
                run = bench.startup_reporter(folders["startup"][size])
                check_exit(run, "start-up")
                startup.add(("reporter", size), run.startup_ms)
            for size in send_sizes:
                bare = bench.send_bare(folders["bare"], send_logs[size])
                check_exit(bare, "bare poster")
                send.add(("bare", size), bare.request_ms)
                windowless_run = bench.send_windowless(folders["send"][size])
                check_exit(windowless_run, "windowless send")
                send.add(("windowless", size), windowless_run.request_ms)
                peak.add(("windowless", size), windowless_run.peak_bytes)
                button = bench.send_from_button(folders["send"][size])
                check_exit(button, "send from the button")
                send.add(("button", size), button.request_ms)
                peak.add(("button", size), button.peak_bytes)

        sizes = size_split.components(
            str(args.shipped / "crashreporter.map"), str(args.shipped / "crashreporter.exe")
        )
        results = report.Results(
            quick=args.quick,
            rounds=rounds,
            startup_sizes=startup_sizes,
            send_sizes=send_sizes,
            startup=startup.values,
            send=send.values,
            peak=peak.values,
            sizes=sizes,
            size_total=(args.shipped / "crashreporter.exe").stat().st_size,
            machine=machine(),
            load=(load_before, os.getloadavg()),
            fresh_memory_ms=fresh_memory_ms(startup_sizes[-1]),
            minutes=(time.monotonic() - began) / 60,
        )
        text = report.table(results)
        print()
        print(text)
        out.mkdir(parents=True, exist_ok=True)
        report.write_markdown(results, text, out / "benchmarks.md", "benchmarks.png")
        report.write_chart(results, out / "benchmarks.png")
        print(
            f"\nbench: wrote {out / 'benchmarks.md'} and {out / 'benchmarks.png'} "
            f"in {(time.monotonic() - began):.0f} s"
        )
        return 0
    finally:
        if server is not None:
            server.stop()
        for prefix in prefixes:
            prefix.stop()
        display.stop()
        shutil.rmtree(work, ignore_errors=True)


def check_exit(run, what: str) -> None:
    if run.exit_code != 0:
        raise AssertionError(f"{what}: exit code {run.exit_code}")


if __name__ == "__main__":
    sys.exit(main())
