"""Windows, buckets and changes of the top-crashes page, and both exports with the formula
neutralising."""
import csv
import datetime as dt
import io
import json

import pytest

from feedback.triage import export, trends

NOW = dt.datetime(2026, 12, 15, 20, 33, 11, tzinfo=dt.timezone.utc)


def at(text):
    return trends.parse_received(text)


def test_windows_and_their_previous_ones():
    assert trends.parse_window(None) == "7d" and trends.parse_window("24h") == "24h"
    with pytest.raises(ValueError, match="one of 24h, 7d, 30d, all"):
        trends.parse_window("1y")
    assert trends.window_range("24h", NOW) == (at("2026-12-14T20:33:11Z"), NOW)
    assert trends.previous_range("7d", NOW) == (
        at("2026-12-01T20:33:11Z"),
        at("2026-12-08T20:33:11Z"),
    )
    assert trends.window_range("all", NOW) == (None, NOW)
    assert trends.previous_range("all", NOW) is None
    assert [trends.bucket_size(w) for w in trends.WINDOWS] == ["hour", "day", "day", "day"]
    assert trends.bucket_size("all", at("2025-01-01T00:00:00Z"), NOW) == "week"


def test_buckets_are_filled_with_zeros_and_count_exactly():
    times = [
        at(t)
        for t in (
            "2026-12-15T18:00:00.000Z",
            "2026-12-15T18:59:59.999Z",
            "2026-12-15T20:30:00.000Z",
            "2026-12-14T20:00:00.000Z",
        )
    ]
    buckets = trends.count_buckets(times, NOW - dt.timedelta(hours=3), NOW, "hour")
    assert buckets == [
        (at("2026-12-15T17:00:00Z"), 0),
        (at("2026-12-15T18:00:00Z"), 2),
        (at("2026-12-15T19:00:00Z"), 0),
        (at("2026-12-15T20:00:00Z"), 1),
    ]
    days = trends.fill_buckets(
        {at("2026-12-13T00:00:00Z"): 5, at("2026-12-15T00:00:00Z"): 7},
        NOW - dt.timedelta(days=3),
        NOW,
        "day",
    )
    assert [n for _, n in days] == [0, 5, 0, 7]
    weeks = trends.fill_buckets({}, at("2026-12-01T10:00:00Z"), NOW, "week")
    assert [w.strftime("%a %d") for w, _ in weeks] == ["Mon 30", "Mon 07", "Mon 14"]
    assert trends.bucket_labels(
        trends.fill_buckets({}, at("2026-12-14T22:00:00Z"), at("2026-12-15T01:00:00Z"), "hour"),
        "hour",
    ) == ["22:00", "23:00", "12-15", "01:00"]


@pytest.mark.parametrize(
    "current,previous,kind,percent,text",
    [
        (5, 0, "new", None, "new"),
        (5, 4, "up", 25, "+25%"),
        (3, 5, "down", 40, "\u221240%"),
        (0, 7, "down", 100, "\u2212100%"),
        (4, 4, "same", 0, "\u00b10%"),
        (1001, 1000, "same", 0, "\u00b10%"),
        (0, 0, "none", None, ""),
        (5, None, "none", None, ""),
    ],
)
def test_change_against_the_window_before(current, previous, kind, percent, text):
    assert trends.change(current, previous) == (kind, percent, text)


def test_shares():
    assert trends.share(1, 8) == 0.125 and trends.share(3, 0) == 0.0
    assert [trends.format_share(x) for x in (0.125, 0.0, 0.0004, 1.0)] == [
        "12.5%",
        "0.0%",
        "<0.1%",
        "100.0%",
    ]


def test_top_rows_rank_and_compare():
    S = trends.SignatureStats
    current = [
        S("b", "sig b", 3, 2, "2026-12-10T00:00:00.000Z", "2026-12-15T10:00:00.000Z"),
        S("a", "sig a", 5, 1, "2026-12-09T00:00:00.000Z", "2026-12-14T00:00:00.000Z"),
        S("c", "sig c", 3, 3, "2026-12-11T00:00:00.000Z", "2026-12-15T11:00:00.000Z"),
        S("d", "sig d", 3, 3, "2026-12-11T00:00:00.000Z", "2026-12-15T11:00:00.000Z"),
    ]
    rows = trends.top_rows(current, total=16, previous={"a": 4, "c": 6})
    assert [r.signature_id for r in rows] == ["a", "c", "d", "b"]
    assert [(r.count, r.share, r.previous, r.change.text) for r in rows] == [
        (5, 0.3125, 4, "+25%"),
        (3, 0.1875, 6, "\u221250%"),
        (3, 0.1875, 0, "new"),
        (3, 0.1875, 0, "new"),
    ]
    assert [r.change.kind for r in trends.top_rows(current, 16, None, limit=2)] == ["none", "none"]


RECORDS = [
    {
        "id": "r1",
        "received": "2026-12-15T20:33:11.123Z",
        "sender": "s1",
        "signature": "error: <n>",
        "signature_id": "0123456789abcdef",
        "comment": '=HYPERLINK("x")',
    },
    {
        "id": "r2",
        "received": "2026-12-15T20:33:12.000Z",
        "sender": None,
        "signature": "-1 lives",
        "signature_id": "fedcba9876543210",
        "comment": 'Игра вылетела,\r\nпосле "загрузки"'.encode(),
    },
]
FORMULAS = [
    "=1+1",
    "+1",
    "-1",
    "@SUM(A1)",
    "\tx",
    "\rx",
    "\nx",
    "\uff1d1+1",
    "\uff0b1",
    "\uff0d1",
    "\uff20x",
]


@pytest.mark.parametrize("cell", FORMULAS)
def test_formula_cells_are_neutralised(cell):
    assert export.neutralise_cell(cell) == "'" + cell


@pytest.mark.parametrize("cell", ["", "a=1", " =1", "'quoted", "12", "Ошибка", None])
def test_other_cells_are_left_alone(cell):
    assert export.neutralise_cell(cell) == ("" if cell is None else cell)


def test_csv_export():
    chunks = list(export.csv_chunks(RECORDS))
    text = "".join(chunks)
    assert text.startswith("\ufeffid,received,sender,signature,signature_id,comment\r\n")
    rows = list(csv.reader(io.StringIO(text[1:], newline="")))
    assert rows == [
        list(export.COLUMNS),
        [
            "r1",
            "2026-12-15T20:33:11.123Z",
            "s1",
            "error: <n>",
            "0123456789abcdef",
            '\'=HYPERLINK("x")',
        ],
        [
            "r2",
            "2026-12-15T20:33:12.000Z",
            "",
            "'-1 lives",
            "fedcba9876543210",
            'Игра вылетела,\r\nпосле "загрузки"',
        ],
    ]


def test_csv_is_streamed_in_chunks_as_records_come():
    seen = []

    def records():
        for i in range(1000):
            seen.append(i)
            yield ("id%d" % i, "t", "s", "=x", "0", "c")

    chunks = export.csv_chunks(records(), bom=False)
    first = next(chunks)
    assert first.startswith("id,received") and len(seen) < 1000
    rest = "".join(chunks)
    rows = list(csv.reader(io.StringIO(first + rest, newline="")))
    assert len(rows) == 1001 and rows[-1] == ["id999", "t", "s", "'=x", "0", "c"]
    assert list(export.csv_chunks([], bom=False)) == [
        "id,received,sender,signature,signature_id,comment\r\n"
    ]


def test_jsonl_export():
    text = "".join(export.jsonl_chunks(RECORDS + [{"id": "r3", "families": ["vc14-x86"]}]))
    lines = text.split("\n")
    assert lines[-1] == "" and len(lines) == 4
    records = [json.loads(line) for line in lines[:-1]]
    assert records[0] == RECORDS[0]  # JSON needs no neutralising: a script reads it as data
    assert (
        records[1]["comment"] == 'Игра вылетела,\r\nпосле "загрузки"'
        and records[1]["sender"] is None
    )
    assert records[2] == {
        "id": "r3",
        "families": ["vc14-x86"],
        "received": None,
        "sender": None,
        "signature": None,
        "signature_id": None,
        "comment": None,
    }
    assert "Игра" in text  # readable, not escaped
    assert len(list(export.jsonl_chunks(RECORDS * 300))) == 3


def test_buckets_from_an_engines_groups():
    import sqlite3

    db = sqlite3.connect(":memory:")
    db.execute("CREATE TABLE r (received TEXT)")
    stamps = [
        "2026-12-15T18:00:00.000Z",
        "2026-12-15T18:59:59.999Z",
        "2026-12-15T20:30:00.000Z",
        "2026-12-13T01:00:00.000Z",
    ]
    db.executemany("INSERT INTO r VALUES (?)", [(s,) for s in stamps])
    for size, start in (
        ("hour", NOW - dt.timedelta(hours=3)),
        ("day", NOW - dt.timedelta(days=3)),
        ("week", NOW - dt.timedelta(days=20)),
    ):
        n = trends.group_prefix(size)
        rows = db.execute(f"SELECT substr(received, 1, {n}), COUNT(*) FROM r GROUP BY 1").fetchall()
        got = trends.fill_buckets(trends.counts_from_groups(rows), start, NOW, size)
        assert got == trends.count_buckets([at(s) for s in stamps], start, NOW, size)
