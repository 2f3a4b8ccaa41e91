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
# The log is held once: the snapshot, which the form sends from where it is.
MEMORY_RATIO = 1.05
SIZE_LIMIT = 1_000_000

SENDERS = (
    ("bare", "bare poster"),
    ("windowless", "reporter, no window"),
    ("button", "reporter, send button"),
)


@dataclass
class Results:
    quick: bool
    rounds: int
    startup_sizes: list[int]
    send_sizes: list[int]
    startup: dict  # (program, log size) -> [ms], one a round; program is "example" or
    # "shown first" (the bare window in either order) or "reporter"
    send: dict  # (sender, log size) -> [ms], one a round
    peak: dict  # (path, log size) -> [bytes], one a round
    sizes: dict  # component -> bytes
    size_total: int
    machine: dict
    load: tuple
    fresh_memory_ms: float  # filling newly allocated memory of the largest start-up log's size
    minutes: float

    def bare_startup(self, order: str) -> list[float]:
        return [ms for size in self.startup_sizes for ms in self.startup[(order, size)]]

    def startup_ratios(self, size: int, order: str = "shown first") -> list[float]:
        """The reporter's start-up over the bare window's just before it, round by round."""
        return [
            a / b for a, b in zip(self.startup[("reporter", size)], self.startup[(order, size)])
        ]

    def snapshot_ms(self, size: int) -> list[float]:
        """What a log of this size adds to the reporter's start-up, round by round."""
        return [
            a - b for a, b in zip(self.startup[("reporter", size)], self.startup[("reporter", 0)])
        ]

    def send_ratios(self, sender: str, size: int) -> list[float]:
        return [a / b for a, b in zip(self.send[(sender, size)], self.send[("bare", size)])]

    def growth(self, path: str, size: int) -> list[float]:
        """The peak working set's growth over the empty log's, in log sizes, round by round."""
        return [(a - b) / size for a, b in zip(self.peak[(path, size)], self.peak[(path, 0)])]


def size_label(size: int) -> str:
    if size == 0:
        return "0 B"
    if size % MiB == 0:
        return f"{size // MiB} MiB"
    return f"{size // 1024} KiB"


def stats(values) -> tuple[float, float, float]:
    return statistics.median(values), min(values), max(values)


def cell(values, scale: float = 1.0, digits: int = 0, unit: str = "") -> str:
    median, low, high = (v / scale for v in stats(values))
    return f"{median:.{digits}f}{unit} ({low:.{digits}f}–{high:.{digits}f})"


def ratio_cell(values) -> str:
    return cell(values, digits=2, unit="x")


def verdict(ok: bool) -> str:
    return "met" if ok else "**missed**"


def targets(r: Results) -> list[tuple[str, str, bool]]:
    """(target, measured, met) for each target: medians of the ratios of the same rounds."""
    rows = []
    for size in r.startup_sizes[:2]:
        ratio = statistics.median(r.startup_ratios(size))
        example = statistics.median(r.startup_ratios(size, "example"))
        rows.append(
            (
                f"start-up with a {size_label(size)} log ≤ {STARTUP_RATIO:.2f}x the bare window "
                "(shown first)",
                f"{ratio:.2f}x ({example:.2f}x the example's order)",
                ratio <= STARTUP_RATIO,
            )
        )
    big = r.startup_sizes[-1]
    added = statistics.median(r.snapshot_ms(big))
    rows.append(
        (
            f"the {size_label(big)} log adds ≤ {SNAPSHOT_MS} ms to start-up",
            f"{added:+.0f} ms (filling {size_label(big)} of new memory alone: "
            f"{r.fresh_memory_ms:.0f} ms here)",
            added <= SNAPSHOT_MS,
        )
    )
    for size in r.send_sizes[1:]:
        for sender, name in SENDERS[1:]:
            ratio = statistics.median(r.send_ratios(sender, size))
            rows.append(
                (
                    f"send {size_label(size)}, {name} ≤ {SEND_RATIO:.2f}x the bare poster",
                    f"{ratio:.2f}x",
                    ratio <= SEND_RATIO,
                )
            )
    big = r.send_sizes[-1]
    for path, name in SENDERS[1:]:
        ratio = statistics.median(r.growth(path, big))
        rows.append(
            (
                f"peak working set, {name}: {size_label(big)} log ≤ empty log + "
                f"{MEMORY_RATIO:.2f}x the log",
                f"+{ratio:.2f}x the log",
                ratio <= MEMORY_RATIO,
            )
        )
    rows.append(
        (
            f"shipped i686 crashreporter.exe ≤ {SIZE_LIMIT:,} bytes",
            f"{r.size_total:,} bytes",
            r.size_total <= SIZE_LIMIT,
        )
    )
    return rows


def table(r: Results) -> str:
    lines = [
        f"Each figure: median (minimum–maximum) of {r.rounds} round{'s' if r.rounds != 1 else ''}"
        + (" (quick mode: small logs, no targets)" if r.quick else "")
        + ". Each run of the "
        "reporter follows a run of its baseline, and each ratio is taken between those two "
        "runs, round by round, so that both saw the same load of the machine.",
        "",
    ]

    lines += [
        "**Start-up**, from process start to the first frame on screen, ms. The bare window "
        "runs twice before each run of the reporter: in the order of Dear ImGui's own example "
        "(device first, then the window shown) and shown before its device is created, as the "
        "reporter does it; the targets compare with the latter. Before its first frame the "
        "reporter also does what the bare window does not: Wine loads the further system "
        "DLLs it imports (Windows Installer with a dozen DLLs of its own, the shell, COM, "
        "crypt32 and Winsock for the send), and the font file is read and checked.",
        "",
        "| program | start-up | vs bare, shown first | vs bare, example's order |",
        "|---|---|---|---|",
        f"| bare Dear ImGui window, example's order | {cell(r.bare_startup('example'))} | | |",
        f"| bare Dear ImGui window, shown first | {cell(r.bare_startup('shown first'))} | | |",
    ]
    for size in r.startup_sizes:
        lines.append(
            f"| reporter, core.log {size_label(size)} | {cell(r.startup[('reporter', size)])} | "
            f"{ratio_cell(r.startup_ratios(size))} | "
            f"{ratio_cell(r.startup_ratios(size, 'example'))} |"
        )
    big = r.startup_sizes[-1]
    lines += [
        "",
        f"The {size_label(big)} log adds {cell(r.snapshot_ms(big))} ms to the reporter's "
        f"start-up. On this machine, filling {size_label(big)} of newly allocated memory takes "
        f"{r.fresh_memory_ms:.0f} ms by itself (the page faults of first use, measured outside "
        "Wine): a floor for any snapshot of that size.",
    ]

    lines += [
        "",
        "**Send**, from the peer taking the connection to its answer written, ms",
        "",
        "| log | bare poster | reporter, no window | vs bare | reporter, send button | vs bare |",
        "|---|---|---|---|---|---|",
    ]
    for size in r.send_sizes:
        row = [size_label(size), cell(r.send[("bare", size)])]
        for sender, _ in SENDERS[1:]:
            row += [cell(r.send[(sender, size)]), ratio_cell(r.send_ratios(sender, size))]
        lines.append("| " + " | ".join(row) + " |")

    big = r.send_sizes[-1]
    lines += [
        "",
        "**Peak working set** of the reporter over a whole send, MiB",
        "",
        f"| path | empty log | {size_label(big)} log | growth over the empty log, in log sizes |",
        "|---|---|---|---|",
    ]
    for path, name in SENDERS[1:]:
        lines.append(
            f"| {name.split(', ', 1)[1]} | {cell(r.peak[(path, 0)], MiB, 1)} | "
            f"{cell(r.peak[(path, big)], MiB, 1)} | {ratio_cell(r.growth(path, big))} |"
        )

    lines += [
        "",
        f"**Size** of the shipped crashreporter.exe (i686, stripped): {r.size_total:,} bytes",
        "",
        "| component | bytes | share |",
        "|---|---|---|",
    ]
    for name, size in r.sizes.items():
        lines.append(f"| {name} | {size:,} | {100 * size / r.size_total:.1f} % |")

    if not r.quick:
        lines += [
            "",
            "**Targets**, each a ratio measured in this run (medians of the round-by-round "
            "figures)",
            "",
            "| target | measured | |",
            "|---|---|---|",
        ]
        for target, measured, ok in targets(r):
            lines.append(f"| {target} | {measured} | {verdict(ok)} |")
    return "\n".join(lines)


def write_markdown(r: Results, text: str, path: Path, chart: str) -> None:
    m = r.machine
    before, after = r.load
    page = f"""# Benchmarks

Made by `scripts/bench` in {r.minutes:.0f} minute{"s" if round(r.minutes) != 1 else ""}. The reporter (the x86_64 build of the
same sources, under wine64) runs beside two bare baselines built from the same dependency
sources, compiler and flags: a Dear ImGui window over Direct3D 9 with nothing else
(`bench/bare_window.cpp`), and a program that posts the same four parts with the same static
libcurl over Schannel (`bench/bare_poster.cpp`). All run on a private Xvfb display against
the test harness's HTTPS peer on loopback (`e2e/harness/peer.py`), baseline and reporter in
turn, in a network namespace of the benchmark's own.

Nothing in the programs measures itself. Start-up runs from the moment the launcher
(`bench/bench_launcher.cpp`) creates the process, which includes Wine's own process start,
to the moment a pixel of the new window shows the first frame. A send is timed by the
peer, from taking the connection (before the TLS handshake) to having written its answer;
it splits and checks every report's four parts but does not store them, so that the disk
adds no noise.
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
        errors = [
            [m - min(s) for m, s in zip(medians, series)],
            [max(s) - m for m, s in zip(medians, series)],
        ]
        axis.bar(range(len(series)), medians, yerr=errors, capsize=3, color=colours)
        axis.set_xticks(range(len(series)), labels, fontsize=8)

    figure, ((start, send), (memory, size)) = plt.subplots(2, 2, figsize=(12, 8))
    bars(
        start,
        ["bare, example's\norder", "bare,\nshown first"]
        + [f"reporter\n{size_label(s)}" for s in r.startup_sizes],
        [r.bare_startup("example"), r.bare_startup("shown first")]
        + [r.startup[("reporter", s)] for s in r.startup_sizes],
        ["#c8c8c8", "#9a9a9a"] + ["#3b6ea5"] * len(r.startup_sizes),
    )
    start.set_title("Start-up to the first frame (ms)")

    width = 0.27
    for i, (sender, name) in enumerate(SENDERS):
        series = [r.send[(sender, s)] for s in r.send_sizes]
        medians = [statistics.median(s) for s in series]
        errors = [
            [m - min(s) for m, s in zip(medians, series)],
            [max(s) - m for m, s in zip(medians, series)],
        ]
        send.bar(
            [x + (i - 1) * width for x in range(len(series))],
            medians,
            width,
            yerr=errors,
            capsize=2,
            label=name,
            color=["#9a9a9a", "#3b6ea5", "#6aa5d8"][i],
        )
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
        size.barh(
            [0],
            [value / 1000],
            left=left / 1000,
            height=0.5,
            color=colour,
            label=f"{name}: {value / 1000:.0f} kB",
        )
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
