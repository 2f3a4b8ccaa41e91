"""The SVG chart: well-formed XML of a fixed size, a bar per bucket, readable labels, and
text escaped whatever it holds."""
import datetime as dt
import xml.etree.ElementTree as ET

import pytest

from feedback.triage import chart, trends

NS = {"s": "http://www.w3.org/2000/svg"}
START = dt.datetime(2026, 12, 14, 21, 0, tzinfo=dt.timezone.utc)


def hours(counts):
    return [(START + dt.timedelta(hours=i), n) for i, n in enumerate(counts)]


def parse(svg):
    root = ET.fromstring(svg)
    assert root.tag == "{http://www.w3.org/2000/svg}svg"
    assert (root.get("width"), root.get("height")) == (str(chart.WIDTH), str(chart.HEIGHT))
    return root


def texts(root, cls=None):
    return [
        t.text
        for t in root.iter("{http://www.w3.org/2000/svg}text")
        if cls is None or t.get("class") == cls
    ]


def bars(root):
    return [r for r in root.iter("{http://www.w3.org/2000/svg}rect") if r.get("class") == "bar"]


@pytest.mark.parametrize("counts", [[], [7], [0] * 24, [3, 0, 12, 5] * 6, [1_234_567, 20, 999_999]])
def test_a_well_formed_chart_of_any_data(counts):
    root = parse(chart.render_chart(hours(counts), "hour", "All reports"))
    assert len(bars(root)) == len(counts)
    assert "All reports" in texts(root)
    assert "per hour, UTC" in texts(root)
    top = max(counts, default=0)
    heights = [float(b.get("height")) for b in bars(root)]
    plot_h = chart.HEIGHT - chart._TOP - chart._BOTTOM
    assert all(0 <= h <= plot_h for h in heights)
    if top:
        # The tallest bar reaches the highest tick at most, and more than half of it.
        assert max(heights) > plot_h / 2
    else:
        assert "no reports in this window" in texts(root)


def test_labels_a_person_can_read():
    root = parse(chart.render_chart(hours([3, 0, 12, 5] * 6), "hour", "Reports"))
    assert texts(root, "y-label") == ["0", "5", "10", "15"]
    x = texts(root, "x-label")
    assert x[:3] == ["21:00", "12-15", "03:00"] and len(x) <= chart.MAX_X_LABELS
    titles = [t.text for t in root.iter("{http://www.w3.org/2000/svg}title")]
    assert "2026-12-14 23:00: 12 reports" in titles and "2026-12-15 00:00: 5 reports" in titles
    big = parse(chart.render_chart(hours([1_234_567]), "hour", "Reports"))
    assert texts(big, "y-label") == ["0", "500k", "1M", "1.5M"]


def test_days_are_labelled_by_date():
    days = trends.fill_buckets({}, START - dt.timedelta(days=29), START, "day")
    root = parse(chart.render_chart(days, "day", "30 days"))
    assert len(bars(root)) == 30
    assert texts(root, "x-label")[0] == "11-15" and "per day, UTC" in texts(root)


def test_text_is_escaped():
    title = '<script>alert("x")</script> & \x00\x1b ]]> "quotes"'
    svg = chart.render_chart(hours([1]), "hour", title)
    root = parse(svg)
    assert "<script>" not in svg
    assert texts(root)[0] == '<script>alert("x")</script> & \ufffd\ufffd ]]> "quotes"'
    assert root.get("aria-label").startswith('<script>alert("x")</script> &')


def test_a_long_title_is_cut():
    root = parse(chart.render_chart(hours([1]), "hour", "x" * 500))
    assert texts(root)[0] == "x" * (chart.MAX_TITLE_CHARS - 1) + "…"


@pytest.mark.parametrize(
    "top,step", [(0, 1), (5, 1), (6, 2), (12, 5), (99, 20), (1000, 200), (1001, 500)]
)
def test_nice_steps(top, step):
    assert chart.nice_step(top) == step
