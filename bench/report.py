"""The benchmark's table, its page docs/benchmarks.md and its chart."""
from __future__ import annotations

import statistics
from dataclasses import dataclass
from pathlib import Path

MiB = 1024 * 1024

# The targets, each a ratio to a figure of the same run.
STARTUP_RATIO = 1.10
SNAPSHOT_MS = 150
SEND_RATIO = 1.10
MEMORY_RATIO = 2.05
SIZE_LIMIT = 1_000_000

SENDERS = (("bare", "bare poster"), ("windowless", "reporter, no window"),
           ("button", "reporter, send button"))


@dataclass
class Results:
    quick: bool
    rounds: int
    startup_sizes: list[int]
    send_sizes: list[int]
    startup: dict       # "bare" or log size -> [ms]
    send: dict          # (sender, log size) -> [ms]
    peak: dict          # (path, log size) -> [bytes]
    sizes: dict         # component -> bytes
    size_total: int
    machine: dict
    load: tuple
    minutes: float


def size_label(size: int) -> str:
    if size == 0:
        return "0 B"
    if size % MiB == 0:
        return f"{size // MiB} MiB"
    return f"{size // 1024} KiB"


def stats(values) -> tuple[float, float, float]:
    return statistics.median(values), min(values), max(values)


def cell(values, scale: float = 1.0, digits: int = 0) -> str:
    median, low, high = (v / scale for v in stats(values))
    return f"{median:.{digits}f} ({low:.{digits}f}–{high:.{digits}f})"


def verdict(ok: bool) -> str:
    return "met" if ok else "**missed**"


def targets(r: Results) -> list[tuple[str, str, bool]]:
    """(target, measured, met) for each target of the benchmark."""
    rows = []
    bare = statistics.median(r.startup["bare"])
    small = r.startup_sizes[:2]
    for size in small:
        ratio = statistics.median(r.startup[size]) / bare
        rows.append((f"start-up with a {size_label(size)} log ≤ {STARTUP_RATIO:.2f}x the bare window",
                     f"{ratio:.2f}x", ratio <= STARTUP_RATIO))
    big = r.startup_sizes[-1]
    added = statistics.median(r.startup[big]) - statistics.median(r.startup[0])
    rows.append((f"the {size_label(big)} log adds ≤ {SNAPSHOT_MS} ms to start-up",
                 f"{added:+.0f} ms", added <= SNAPSHOT_MS))
    for size in r.send_sizes[1:]:
        base = statistics.median(r.send[("bare", size)])
        for sender, name in SENDERS[1:]:
            ratio = statistics.median(r.send[(sender, size)]) / base
            rows.append((f"send {size_label(size)}, {name} ≤ {SEND_RATIO:.2f}x the bare poster",
                         f"{ratio:.2f}x", ratio <= SEND_RATIO))
    big = r.send_sizes[-1]
    for path, name in SENDERS[1:]:
        grown = statistics.median(r.peak[(path, big)]) - statistics.median(r.peak[(path, 0)])
        ratio = grown / big
        rows.append((f"peak working set, {name}: {size_label(big)} log ≤ empty log + "
                     f"{MEMORY_RATIO:.2f}x the log", f"+{ratio:.2f}x the log", ratio <= MEMORY_RATIO))
    rows.append((f"shipped i686 crashreporter.exe ≤ {SIZE_LIMIT:,} bytes", f"{r.size_total:,} bytes",
                 r.size_total <= SIZE_LIMIT))
    return rows


def table(r: Results) -> str:
    lines = [f"Each figure: median (minimum–maximum) of {r.rounds} round{'s' if r.rounds != 1 else ''}"
             + (" (quick mode: small logs, no targets)" if r.quick else "") + ".", ""]

    bare = statistics.median(r.startup["bare"])
    lines += ["**Start-up**, from process start to the first frame on screen, ms", "",
              "| program | start-up | vs bare window |", "|---|---|---|",
              f"| bare Dear ImGui window | {cell(r.startup['bare'])} | 1.00x |"]
    for size in r.startup_sizes:
        median = statistics.median(r.startup[size])
        lines.append(f"| reporter, core.log {size_label(size)} | {cell(r.startup[size])} | "
                     f"{median / bare:.2f}x, {median - bare:+.0f} ms |")

    lines += ["", "**Send**, from the server taking the connection to its answer written, ms", "",
              "| log | bare poster | reporter, no window | vs bare | reporter, send button | vs bare |",
              "|---|---|---|---|---|---|"]
    for size in r.send_sizes:
        base = statistics.median(r.send[("bare", size)])
        row = [size_label(size), cell(r.send[("bare", size)])]
        for sender, _ in SENDERS[1:]:
            row += [cell(r.send[(sender, size)]),
                    f"{statistics.median(r.send[(sender, size)]) / base:.2f}x"]
        lines.append("| " + " | ".join(row) + " |")

    big = r.send_sizes[-1]
    lines += ["", "**Peak working set** of the reporter over a whole send, MiB", "",
              f"| path | empty log | {size_label(big)} log | growth / log size |", "|---|---|---|---|"]
    for path, name in SENDERS[1:]:
        grown = statistics.median(r.peak[(path, big)]) - statistics.median(r.peak[(path, 0)])
        lines.append(f"| {name.split(', ', 1)[1]} | {cell(r.peak[(path, 0)], MiB, 1)} | "
                     f"{cell(r.peak[(path, big)], MiB, 1)} | {grown / big:.2f}x |")

    lines += ["", f"**Size** of the shipped crashreporter.exe (i686, stripped): {r.size_total:,} bytes", "",
              "| component | bytes | share |", "|---|---|---|"]
    for name, size in r.sizes.items():
        lines.append(f"| {name} | {size:,} | {100 * size / r.size_total:.1f} % |")

    if not r.quick:
        lines += ["", "**Targets**, each a ratio measured in this run", "",
                  "| target | measured | |", "|---|---|---|"]
        for target, measured, ok in targets(r):
            lines.append(f"| {target} | {measured} | {verdict(ok)} |")
    return "\n".join(lines)


def write_markdown(r: Results, text: str, path: Path, chart: str) -> None:
    m = r.machine
    before, after = r.load
    page = f"""# Benchmarks

Made by `scripts/bench` ({r.minutes:.0f} minutes). The reporter (the x86_64 build of the
same sources, under wine64) runs beside two bare baselines built from the same dependency
sources, compiler and flags: a Dear ImGui window over Direct3D 9 with nothing else
(`bench/bare_window.cpp`), and a program that posts the same four parts with the same static
libcurl over Schannel (`bench/bare_poster.cpp`). All run on a private Xvfb display against
the reference feedback server over HTTPS on loopback, baseline and reporter in turn.

Nothing in the programs measures itself. Start-up runs from the moment the launcher
(`bench/bench_launcher.cpp`) creates the process, which includes Wine's own process start,
to the moment a pixel of the new window shows the first frame. A send is timed by the
server, from taking the connection (before the TLS handshake) to having written its answer.
The peak working set is what Windows (here Wine) reports for the process. The size is read
from the linker map of the shipped program.

![Benchmark chart]({chart})

Machine: {m['cpu']}, {m['memory']} memory; {m['system']}; {m['wine']}; {m['date']}.
Load average (1, 5, 15 min) {before[0]:.2f}, {before[1]:.2f}, {before[2]:.2f} before the run,
{after[0]:.2f}, {after[1]:.2f}, {after[2]:.2f} after it.

{text}
"""
    path.write_text(page)


def write_chart(r: Results, path: Path) -> None:
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    def bars(axis, labels, series, colours):
        medians = [statistics.median(s) for s in series]
        errors = [[m - min(s) for m, s in zip(medians, series)], [max(s) - m for m, s in zip(medians, series)]]
        axis.bar(range(len(series)), medians, yerr=errors, capsize=3, color=colours)
        axis.set_xticks(range(len(series)), labels, fontsize=8)

    figure, ((start, send), (memory, size)) = plt.subplots(2, 2, figsize=(12, 8))
    bars(start, ["bare\nwindow"] + [f"reporter\n{size_label(s)}" for s in r.startup_sizes],
         [r.startup["bare"]] + [r.startup[s] for s in r.startup_sizes],
         ["#9a9a9a"] + ["#3b6ea5"] * len(r.startup_sizes))
    start.set_title("Start-up to the first frame (ms)")

    width = 0.27
    for i, (sender, name) in enumerate(SENDERS):
        series = [r.send[(sender, s)] for s in r.send_sizes]
        medians = [statistics.median(s) for s in series]
        errors = [[m - min(s) for m, s in zip(medians, series)], [max(s) - m for m, s in zip(medians, series)]]
        send.bar([x + (i - 1) * width for x in range(len(series))], medians, width, yerr=errors,
                 capsize=2, label=name, color=["#9a9a9a", "#3b6ea5", "#6aa5d8"][i])
    send.set_xticks(range(len(r.send_sizes)), [size_label(s) for s in r.send_sizes], fontsize=8)
    send.set_yscale("log")
    send.set_title("Send: connection to answer (ms, log scale)")
    send.legend(fontsize=8)

    big = r.send_sizes[-1]
    labels, series = [], []
    for path_key, name in SENDERS[1:]:
        for s in (0, big):
            labels.append(f"{name.split(', ', 1)[1]}\n{size_label(s)} log")
            series.append([v / MiB for v in r.peak[(path_key, s)]])
    bars(memory, labels, series, ["#6aa5d8", "#3b6ea5"] * 2)
    memory.set_title("Peak working set (MiB)")

    left = 0
    colours = ["#3b6ea5", "#6aa5d8", "#e39b3b", "#c4513b", "#7a5aa6", "#59a14f", "#9a9a9a"]
    for (name, value), colour in zip(r.sizes.items(), colours):
        size.barh([0], [value / 1000], left=left / 1000, height=0.5, color=colour,
                  label=f"{name}: {value / 1000:.0f} kB")
        left += value
    size.axvline(SIZE_LIMIT / 1000, color="black", linestyle="--", linewidth=1)
    size.set_ylim(-0.4, 1.6)
    size.set_yticks([])
    size.set_xlim(0, max(SIZE_LIMIT, r.size_total) / 1000 * 1.02)
    size.set_xlabel("kB (1 kB = 1000 bytes); dashed line: 1,000,000 bytes")
    size.set_title(f"Shipped i686 crashreporter.exe: {r.size_total:,} bytes")
    size.legend(fontsize=7, loc="upper center", ncol=4, frameon=False)

    figure.tight_layout()
    figure.savefig(path, dpi=90)
    plt.close(figure)
