"""The server benchmark's figures: medians over rounds, ratios against the floor taken round
by round, the targets with met or missed, what the CPU went to, and the docs page with its
chart.
"""
from __future__ import annotations

import statistics

MiB = 1 << 20
FLOOR = "floor"
TARGET_RATE, TARGET_UPLOAD, TARGET_MEMORY = 0.8, 0.5, 16 * MiB


def spread(values: list[float]) -> dict:
    values = list(values)
    return {"median": statistics.median(values), "min": min(values), "max": max(values)}


def fmt(s: dict, digits: int = 0, unit: str = "") -> str:
    f = f"{{:.{digits}f}}"
    if s["min"] == s["max"]:
        return f.format(s["median"]) + unit
    return f"{f.format(s['median'])}{unit} ({f.format(s['min'])}\u2013{f.format(s['max'])})"


def _per_report(cpu: dict, reports: int) -> dict:
    return {k: v * 1000 / reports for k, v in sorted(cpu.items()) if v > 0}


def summarise(results: dict[str, list[dict]]) -> dict:
    floor = results.get(FLOOR, [])
    rows = {}
    for name, rounds in results.items():
        row = {"rounds": len(rounds)}
        for key in ("r16", "r64"):
            runs = [r[key] for r in rounds]
            row[key] = {
                "per_second": spread(x["per_second"] for x in runs),
                "p50": spread(x["p50"] for x in runs),
                "p99": spread(x["p99"] for x in runs),
                "non200": sum(x["non200"] for x in runs),
                "no_answer": sum(x["no_answer"] for x in runs),
                "requests": sum(x["requests"] for x in runs),
                "ok": sum(x["ok"] for x in runs),
                "clients": runs[0]["clients"],
                "client_cpu_ms": spread(x["client_cpu"] * 1000 / x["requests"] for x in runs),
            }
            if floor and name != FLOOR:
                row[key]["ratio"] = spread(
                    r[key]["per_second"] / f[key]["per_second"] for r, f in zip(rounds, floor)
                )
        row["upload"] = spread(
            statistics.median(u["mb_per_s"] for u in r["uploads"]) for r in rounds
        )
        row["upload_statuses"] = [u["status"] for r in rounds for u in r["uploads"]]
        if floor and name != FLOOR:
            row["upload_ratio"] = spread(
                statistics.median(u["mb_per_s"] for u in r["uploads"])
                / statistics.median(u["mb_per_s"] for u in f["uploads"])
                for r, f in zip(rounds, floor)
            )
        mem = [r["memory"] for r in rounds]
        row["memory"] = {
            "idle": spread(m["idle"] / MiB for m in mem),
            "peak": spread(m["peak"] / MiB for m in mem),
            "per_upload": spread((m["peak"] - m["idle"]) / m["count"] / MiB for m in mem),
            "count": mem[0]["count"],
            "statuses": [s for m in mem for s in m["statuses"]],
            "at_peak": max(mem, key=lambda m: m["peak"])["at_peak"],
            "processes": mem[0]["processes"],
        }
        last = rounds[-1]
        row["cpu16"] = _per_report(last["cpu16"], last["r16"]["requests"])
        row["cpu_upload"] = {
            k: v / len(last["uploads"]) for k, v in sorted(last["cpu_upload"].items()) if v > 0
        }
        row["upload_seconds"] = statistics.median(u["seconds"] for u in last["uploads"])
        row["client_cpu16"] = last["r16"]["client_cpu"] * 1000 / last["r16"]["requests"]
        row["wall16"] = (
            1000 / last["r16"]["per_second"] if last["r16"]["per_second"] else float("inf")
        )
        rows[name] = row
    return {"rows": rows, "targets": targets(rows)}


def targets(rows: dict) -> list[dict]:
    found = []
    servers = [n for n in rows if n != FLOOR]
    sqlite = next((n for n in servers if "SQLite" in n), None)
    for key, clients in (("r16", 16), ("r64", 64)):
        if sqlite and "ratio" in rows[sqlite][key]:
            ratio = rows[sqlite][key]["ratio"]
            found.append(
                {
                    "what": f"reports/s at {clients} clients, on SQLite, at least {TARGET_RATE}x the floor",
                    "value": fmt(ratio, 2, "x"),
                    "met": ratio["median"] >= TARGET_RATE,
                    "kind": "rate",
                }
            )
    for name in servers:
        if "upload_ratio" in rows[name]:
            ratio = rows[name]["upload_ratio"]
            found.append(
                {
                    "what": f"63 MiB report, {name}, at least {TARGET_UPLOAD}x the floor's MB/s",
                    "value": fmt(ratio, 2, "x"),
                    "met": ratio["median"] >= TARGET_UPLOAD,
                    "kind": "upload",
                }
            )
    for name in servers:
        r = rows[name]["r64"]
        found.append(
            {
                "what": f"64 concurrent clients from one address all get their 200, {name}",
                "value": f"{r['ok']} of {r['requests']} (not 200: {r['non200']}, no answer: {r['no_answer']})",
                "met": r["ok"] == r["requests"] and not r["non200"] and not r["no_answer"],
                "kind": "answers",
            }
        )
    for name in servers:
        m = rows[name]["memory"]
        found.append(
            {
                "what": f"at most 16 MiB of server memory per upload in flight, {name}",
                "value": fmt(m["per_upload"], 1, " MiB"),
                "met": m["per_upload"]["max"] * MiB <= TARGET_MEMORY,
                "kind": "memory",
            }
        )
    return found


def text_table(summary: dict) -> str:
    lines = [
        f"{'row':<20} {'16: /s':>8} {'p50':>6} {'p99':>6} {'!200':>5} {'64: /s':>8} {'p50':>6} {'p99':>6} "
        f"{'!200':>5} {'MB/s':>7} {'idle':>6} {'peak':>6} {'MiB/up':>7}"
    ]
    for name, r in summary["rows"].items():
        lines.append(
            f"{name:<20} {r['r16']['per_second']['median']:8.1f} {r['r16']['p50']['median']:6.0f} "
            f"{r['r16']['p99']['median']:6.0f} {r['r16']['non200'] + r['r16']['no_answer']:5d} "
            f"{r['r64']['per_second']['median']:8.1f} {r['r64']['p50']['median']:6.0f} "
            f"{r['r64']['p99']['median']:6.0f} {r['r64']['non200'] + r['r64']['no_answer']:5d} "
            f"{r['upload']['median']:7.1f} {r['memory']['idle']['median']:6.0f} "
            f"{r['memory']['peak']['median']:6.0f} {r['memory']['per_upload']['median']:7.1f}"
        )
    for t in summary["targets"]:
        lines.append(f"{'met   ' if t['met'] else 'MISSED'} {t['what']}: {t['value']}")
    return "\n".join(lines)


def _breakdown(parts: dict, digits: int = 1, unit: str = " ms") -> str:
    return ", ".join(f"{k} {v:.{digits}f}{unit}" for k, v in parts.items()) or "nothing measurable"


def why(summary: dict) -> list[str]:
    """For each missed target, what the time or the memory went to, from the figures measured."""
    rows, said, out = summary["rows"], set(), []
    floor = rows.get(FLOOR)
    for t in summary["targets"]:
        if t["met"] or t["kind"] in said:
            continue
        said.add(t["kind"])
        if t["kind"] == "rate" and floor:
            for name, r in rows.items():
                cpu = sum(r["cpu16"].values())
                out.append(
                    f"- **{name}**, 16 clients: {r['wall16']:.1f} ms of wall time per report "
                    f"({1000 / r['wall16']:.0f} reports/s in the last round); CPU per report: "
                    f"{_breakdown(r['cpu16'])} (in all {cpu:.1f} ms), and the client, ab, "
                    f"{r['client_cpu16']:.1f} ms. Two cores give 2 ms of CPU per ms, so on an otherwise idle machine "
                    f"stack and client together would allow at most "
                    f"{2000 / max(cpu + r['client_cpu16'], 0.001):.0f} reports/s."
                )
        elif t["kind"] == "upload" and floor:
            for name, r in rows.items():
                after = (
                    ""
                    if r is floor
                    else (
                        f" The floor took {floor['upload_seconds'] * 1000:.0f} ms to take the same body through the same "
                        f"front end, so about {max(0.0, r['upload_seconds'] - floor['upload_seconds']) * 1000:.0f} ms "
                        "go to what follows: nginx handing the buffered body to gunicorn, the form's parsing and the "
                        "store's writes and commit."
                    )
                )
                out.append(
                    f"- **{name}**, one 63 MiB report: {r['upload_seconds'] * 1000:.0f} ms from the first "
                    f"byte sent to the answer; CPU in that time: "
                    f"{_breakdown({k: v * 1000 for k, v in r['cpu_upload'].items()}, 0)}.{after}"
                )
        elif t["kind"] == "answers":
            for name, r in rows.items():
                r64 = r["r64"]
                out.append(
                    f"- **{name}**, 64 clients: {r64['non200']} answers other than 200 and "
                    f"{r64['no_answer']} connections closed or refused without an answer, "
                    f"of {r64['requests']}."
                )
        elif t["kind"] == "memory":
            for name, r in rows.items():
                m = r["memory"]
                out.append(
                    f"- **{name}**: resident at the peak of {m['count']} uploads, by process kind: "
                    f"{_breakdown({k: v / MiB for k, v in m['at_peak'].items()}, 0, ' MiB')}."
                )
    return out


def chart(png, summary: dict) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    rows = summary["rows"]
    names = list(rows)
    colours = ["#7f7f7f", "#1f77b4", "#2ca02c", "#d62728"][: len(names)]
    fig, axes = plt.subplots(1, 4, figsize=(15, 4))

    def bars(ax, values, title, ylabel, target=None):
        med = [v["median"] for v in values]
        err = [
            [m - v["min"] for m, v in zip(med, values)],
            [v["max"] - m for m, v in zip(med, values)],
        ]
        ax.bar(range(len(names)), med, yerr=err, color=colours, capsize=4)
        ax.set_xticks(range(len(names)), [n.replace(", ", "\n") for n in names], fontsize=8)
        ax.set_title(title, fontsize=10)
        ax.set_ylabel(ylabel)
        if target is not None:
            ax.axhline(target, color="black", linestyle="--", linewidth=1)

    floor = rows.get(FLOOR)
    bars(
        axes[0],
        [r["r16"]["per_second"] for r in rows.values()],
        "100 KB reports, 16 clients",
        "reports/s",
        floor and floor["r16"]["per_second"]["median"] * TARGET_RATE,
    )
    bars(
        axes[1],
        [r["r64"]["per_second"] for r in rows.values()],
        "100 KB reports, 64 clients",
        "reports/s",
        floor and floor["r64"]["per_second"]["median"] * TARGET_RATE,
    )
    bars(
        axes[2],
        [r["upload"] for r in rows.values()],
        "one 63 MiB report (curl)",
        "MB/s",
        floor and floor["upload"]["median"] * TARGET_UPLOAD,
    )
    bars(
        axes[3],
        [r["memory"]["per_upload"] for r in rows.values()],
        f"memory per upload in flight ({next(iter(rows.values()))['memory']['count']} at once)",
        "MiB",
        TARGET_MEMORY / MiB,
    )
    fig.suptitle("Feedback server beside the bare floor (dashed: the target)", fontsize=11)
    fig.tight_layout()
    fig.savefig(png, dpi=90)
    plt.close(fig)


def write(md, png, summary: dict, setup: dict, machine: dict) -> None:
    chart(png, summary)
    rows, plan = summary["rows"], setup["plan"]
    s = setup["floor_settings"]
    lb, la = machine["load_before"], machine["load_after"]
    out = [
        "# Server benchmarks",
        "",
        f"Made by `scripts/bench-server` in {max(1, round(machine['minutes']))} minutes. Three stacks run side by side on "
        "127.0.0.1, each started by the benchmark itself, with the same certificate (RSA 2048) and the same clients:",
        "",
        "- **floor**: nginx alone, with the TLS settings and the worker count of the configuration that `serve` "
        "generates ("
        + ", ".join(f"`{k} {v}`" for k, v in s.items())
        + "), answering `POST /report` with 200 "
        "only after it has read the whole body (the mirror module reads it before the content phase) and "
        "discarding it. No server can answer faster on this machine with this front end.",
        "- **server, SQLite**: `server/feedback_server.py serve` as an operator starts it, the embedded default.",
        "- **server, PostgreSQL**: the same with `--database` pointing at a private PostgreSQL cluster that the "
        "benchmark starts on a Unix socket.",
        "",
        f"Each round measures every row in turn: {plan['reports16']} reports of 100 KB (info JSON, rts JSON, log, "
        f"comment, as the program sends them) from 16 concurrent clients, then {plan['reports64']} from 64, all "
        "from one address and each on a new TLS connection (`ab` without keep-alive: one handshake per report, as "
        f"the crash reporter does); then {plan['uploads']} report(s) with a 63 MiB log, each sent alone by `curl` "
        "(MB/s of the body, from the first byte sent to the answer); then "
        f"{plan['concurrent']} such uploads at once, while the resident memory of every process of the stack "
        "(nginx master and workers; the supervisor, gunicorn master and workers) is summed every 10 ms. "
        "The memory sum counts pages that forked processes share once per process, so it is an upper bound; "
        "PostgreSQL's own processes are a service of their own and not in it (their CPU time is in the breakdown "
        "below). "
        "A ratio is taken between the server and the floor of the same round, so that both saw the same load.",
        "",
        "![Server benchmark chart](server-benchmarks.png)",
        "",
        f"Machine: {machine['cpu']}, {machine['cores']} cores, {machine['memory']} memory; Linux {machine['kernel']}; "
        f"nginx {machine['nginx']}, gunicorn {machine['gunicorn']}, PostgreSQL {machine['postgresql']}, "
        f"ab (apache2-utils {machine['ab']}), curl {machine['curl']}, OpenSSL {machine['openssl']}, "
        f"Python {machine['python']}; {machine['when']:%Y-%m-%d %H:%M} UTC.",
        f"Load average (1, 5, 15 min) {lb[0]:.2f}, {lb[1]:.2f}, {lb[2]:.2f} before the run, "
        f"{la[0]:.2f}, {la[1]:.2f}, {la[2]:.2f} after it.",
        *(line for note in setup.get("notes") or [] for line in ("", note)),
        "",
        f"Each figure: median (minimum\u2013maximum) of {next(iter(rows.values()))['rounds']} rounds; counts of "
        "answers are sums over all rounds.",
        "",
        "**100 KB reports**, each on a new TLS connection, from one address; latency in ms, from ab",
        "",
        "| row | clients | reports/s | vs floor | p50 | p99 | answers other than 200 | closed without an answer |",
        "|---|---|---|---|---|---|---|---|",
    ]
    for key in ("r16", "r64"):
        for name, r in rows.items():
            x = r[key]
            out.append(
                f"| {name} | {x['clients']} | {fmt(x['per_second'], 1)} | "
                f"{fmt(x['ratio'], 2, 'x') if 'ratio' in x else ''} | {fmt(x['p50'])} | {fmt(x['p99'])} | "
                f"{x['non200']} of {x['requests']} | {x['no_answer']} |"
            )
    out += [
        "",
        "**One report with a 63 MiB log**, sent by curl over loopback",
        "",
        "| row | MB/s | vs floor | answers |",
        "|---|---|---|---|",
    ]
    for name, r in rows.items():
        statuses = r["upload_statuses"]
        out.append(
            f"| {name} | {fmt(r['upload'], 1)} | {fmt(r['upload_ratio'], 2, 'x') if 'upload_ratio' in r else ''} "
            f"| {statuses.count(200)} of {len(statuses)} got 200 |"
        )
    out += [
        "",
        f"**Resident memory** of all the stack's processes, idle and at the peak of "
        f"{plan['concurrent']} concurrent uploads of 63 MiB, MiB",
        "",
        "| row | processes | idle | peak | per upload in flight | answers |",
        "|---|---|---|---|---|---|",
    ]
    for name, r in rows.items():
        m = r["memory"]
        out.append(
            f"| {name} | {m['processes']} | {fmt(m['idle'])} | {fmt(m['peak'])} | {fmt(m['per_upload'], 1)} | "
            f"{m['statuses'].count(200)} of {len(m['statuses'])} got 200 |"
        )
    out += [
        "",
        "## Targets",
        "",
        "Each a ratio against the floor in the same run, or an absolute bound.",
        "",
        "| target | measured | |",
        "|---|---|---|",
    ]
    for t in summary["targets"]:
        out.append(f"| {t['what']} | {t['value']} | {'met' if t['met'] else '**missed**'} |")
    out += [
        "",
        "## Where the time goes",
        "",
        "CPU time of each kind of process of a stack, read from the kernel before and after a load "
        "(the last round), per report; the client's own CPU time is that of ab. With two cores, the sum of "
        "the stack's and the client's CPU per report bounds the reports per second, whoever is waiting.",
        "",
        "| row | wall time per report, 16 clients | CPU per report, by process | client (ab) | "
        "CPU for one 63 MiB report, by process |",
        "|---|---|---|---|---|",
    ]
    for name, r in rows.items():
        out.append(
            f"| {name} | {r['wall16']:.1f} ms | {_breakdown(r['cpu16'])} | {r['client_cpu16']:.1f} ms | "
            f"{_breakdown({k: v * 1000 for k, v in r['cpu_upload'].items()}, 0)} "
            f"(of {r['upload_seconds'] * 1000:.0f} ms) |"
        )
    syscalls = setup.get("syscalls") or []
    if syscalls:
        out += [
            "",
            "Where the server's processes wait: `strace -c -w -f` on the application's processes (the "
            "gunicorn workers, or the supervisor where it serves itself) during one more load of each kind, "
            "after the rounds. The wall time spent in each system call is summed over the processes and their "
            "threads, so a call that many threads wait in at once counts many times. Left out are the calls "
            "that only wait for new work (epoll_wait, select, poll, accept) and futex, in which a thread "
            "waiting for work and one waiting for the interpreter lock look the same. Tracing slows the "
            "server, so only the proportions mean something.",
            "",
            "| row | load | processes traced | answered 200 | system calls with the most wall time: seconds (calls) |",
            "|---|---|---|---|---|",
        ]
        for name, d in syscalls:
            calls = ", ".join(
                f"{k} {v['seconds']:.2f} s ({v['calls']})" for k, v in d["calls"].items()
            )
            out.append(
                f"| {name} | {d['what']} | {d['processes']} | {d['answered']} of {d['sent']} | {calls} |"
            )
    missed = why(summary)
    if missed:
        out += ["", "Where a target was missed, measured in the same run:", "", *missed]
    out.append("")
    md.write_text("\n".join(out))
