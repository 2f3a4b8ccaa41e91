"""Reports over time as a bar chart in SVG, drawn on the server: the viewer's pages allow no
script. The chart has a fixed size whatever the data, so that a page's layout does not jump,
and every piece of text in it is escaped.
"""
from __future__ import annotations

import datetime as dt
import math
import re
from typing import Sequence
from xml.sax.saxutils import escape, quoteattr

from .trends import bucket_labels

WIDTH, HEIGHT = 720, 240
_LEFT, _RIGHT, _TOP, _BOTTOM = 56, 16, 30, 44
MAX_X_LABELS = 8
MAX_TITLE_CHARS = 90
# Characters XML 1.0 does not allow at all, even escaped.
_NOT_XML = re.compile("[\x00-\x08\x0b\x0c\x0e-\x1f\ufffe\uffff\ud800-\udfff]")
_UNIT = {"hour": "hour", "day": "day", "week": "week"}


def _text(value: str) -> str:
    return escape(_NOT_XML.sub("\ufffd", value))


def _attr(value: str) -> str:
    return quoteattr(_NOT_XML.sub("\ufffd", value))


def nice_step(top: int, ticks: int = 5) -> int:
    """A step of 1, 2 or 5 times a power of ten that covers top in at most `ticks` steps."""
    if top <= ticks:
        return 1
    power = 10 ** int(math.floor(math.log10(top / ticks)))
    for factor in (1, 2, 5, 10):
        if factor * power * ticks >= top:
            return factor * power
    return 10 * power


def format_count(n: int) -> str:
    """A count for an axis label: exact up to 9,999, then k and M."""
    if n < 10_000:
        return f"{n:,}"
    if n < 1_000_000:
        return f"{n / 1000:g}k"
    return f"{n / 1_000_000:g}M"


def _when(when: dt.datetime, size: str) -> str:
    return when.strftime("%Y-%m-%d %H:%M" if size == "hour" else "%Y-%m-%d")


def render_chart(
    buckets: Sequence[tuple[dt.datetime, int]],
    size: str,
    title: str,
    width: int = WIDTH,
    height: int = HEIGHT,
) -> str:
    """An <svg> element with one bar per bucket (oldest first, as trends.fill_buckets gives
    them), a count axis with round ticks, dates or hours under the bars, and a title."""
    if len(title) > MAX_TITLE_CHARS:
        title = title[: MAX_TITLE_CHARS - 1] + "…"
    plot_w = width - _LEFT - _RIGHT
    plot_h = height - _TOP - _BOTTOM
    base = _TOP + plot_h
    top_count = max((n for _, n in buckets), default=0)
    step = nice_step(top_count)
    top = max(step, math.ceil(top_count / step) * step)
    total = sum(n for _, n in buckets)
    unit = _UNIT.get(size, size)
    summary = f"{title}: {total:,} reports in {len(buckets)} {unit}s"
    out = [
        f'<svg xmlns="http://www.w3.org/2000/svg" class="chart" width="{width}" '
        f'height="{height}" viewBox="0 0 {width} {height}" role="img" '
        f'aria-label={_attr(summary)} font-family="sans-serif" font-size="11">',
        f"<title>{_text(summary)}</title>",
        f'<text x="{_LEFT}" y="18" font-size="13" font-weight="bold" fill="#222">'
        f"{_text(title)}</text>",
    ]
    # Grid lines and count labels.
    for tick in range(0, top + 1, step):
        y = base - plot_h * tick / top
        out.append(
            f'<line x1="{_LEFT}" y1="{y:.1f}" x2="{_LEFT + plot_w}" y2="{y:.1f}" '
            f'stroke="{"#555" if tick == 0 else "#ddd"}" stroke-width="1"/>'
        )
        out.append(
            f'<text class="y-label" x="{_LEFT - 6}" y="{y + 4:.1f}" text-anchor="end" '
            f'fill="#333">{format_count(tick)}</text>'
        )
    out.append(
        f'<line x1="{_LEFT}" y1="{_TOP}" x2="{_LEFT}" y2="{base}" stroke="#555" stroke-width="1"/>'
    )
    out.append(
        f'<text x="14" y="{_TOP + plot_h / 2:.1f}" text-anchor="middle" fill="#333" '
        f'transform="rotate(-90 14 {_TOP + plot_h / 2:.1f})">reports</text>'
    )
    n = len(buckets)
    if n:
        slot = plot_w / n
        gap = 1 if slot >= 4 else 0
        labels = bucket_labels(buckets, size)
        every = max(1, math.ceil(n / MAX_X_LABELS))
        for i, (when, count) in enumerate(buckets):
            h = plot_h * count / top
            x = _LEFT + i * slot
            tip = f"{_when(when, size)}: {count:,} report{'' if count == 1 else 's'}"
            out.append(
                f'<rect class="bar" x="{x + gap:.2f}" y="{base - h:.2f}" '
                f'width="{max(slot - 2 * gap, 0.5):.2f}" height="{h:.2f}" fill="#3b6ea8">'
                f"<title>{_text(tip)}</title></rect>"
            )
            if i % every == 0:
                cx = x + slot / 2
                out.append(
                    f'<line x1="{cx:.2f}" y1="{base}" x2="{cx:.2f}" y2="{base + 4}" stroke="#555"/>'
                )
                out.append(
                    f'<text class="x-label" x="{cx:.2f}" y="{base + 16}" text-anchor="middle" '
                    f'fill="#333">{_text(labels[i])}</text>'
                )
    if total == 0:
        out.append(
            f'<text x="{_LEFT + plot_w / 2:.1f}" y="{_TOP + plot_h / 2:.1f}" '
            f'text-anchor="middle" fill="#777">no reports in this window</text>'
        )
    out.append(
        f'<text x="{_LEFT + plot_w / 2:.1f}" y="{height - 6}" text-anchor="middle" '
        f'fill="#333">{_text(f"per {unit}, UTC")}</text>'
    )
    out.append("</svg>")
    return "\n".join(out)
