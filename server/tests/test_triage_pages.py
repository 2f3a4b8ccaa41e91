"""The triage pages over real HTTPS, on each storage engine: a store of known numbers
(triage_seed.py) behind the real serve, then the top crashes, a signature's page, the
filters and both exports read back as a script reads them; reports posted through the
front end get their signature at intake; the rules file and `resign` as an operator uses them."""
from __future__ import annotations

import csv
import html
import io
import json
import re
from urllib.parse import urlencode

import pytest

import triage_seed as seed
from feedback.storage import open_store
from feedback.triage.signature import signature_id
from test_viewer import OWN_TAGS, Parsed, assert_guarded
from wire import Served, run_cli

SECRET = "triage secret for the seeded viewer 42"
A, B = signature_id(seed.SIG_A), signature_id(seed.SIG_B)


@pytest.fixture(scope="module", params=["sqlite", "postgresql"])
def site(request, tmp_path_factory, tls_pair):
    data = tmp_path_factory.mktemp("triage") / "data"
    url = (
        request.getfixturevalue("postgres").create_database()
        if request.param == "postgresql"
        else None
    )
    store = open_store(data, url)
    seed.fill(store, seed.now_hour())
    store.close()
    server = Served(data, tls=tls_pair, secret=SECRET, database=url)
    yield server
    server.stop()


# The chart is inline SVG drawn by the server; the filter form has selects.
TRIAGE_TAGS = OWN_TAGS | {"svg", "g", "rect", "line", "text", "select", "option"}


def assert_only_own_markup(page: bytes) -> None:
    parsed = Parsed(page)
    assert set(parsed.tags) <= TRIAGE_TAGS, set(parsed.tags) - TRIAGE_TAGS
    assert not [
        name for name, _ in parsed.attrs if name.startswith("on") or name in ("src", "srcdoc")
    ]


def get(site, path: str, status: int = 200) -> str:
    got, headers, body = site.fetch(path, headers=site.basic(SECRET))
    assert got == status, body[:500]
    assert_guarded(headers)
    if headers["Content-Type"].startswith("text/html"):
        assert_only_own_markup(body)
    return body.decode("utf-8")


def rows(page: str) -> list[list[str]]:
    """The text of each body row's cells."""
    body = page.split("<tbody>", 1)[1].split("</tbody>", 1)[0]
    return [
        [
            html.unescape(re.sub(r"<[^>]+>", "", cell)).strip()
            for cell in re.findall(r"<td[^>]*>(.*?)</td>", row)
        ]
        for row in re.findall(r"<tr>(.*?)</tr>", body)
    ]


def test_top_crashes_with_counts_shares_senders_and_changes(site):
    page = get(site, "/viewer/top?window=24h")
    assert [r[:6] + r[7:8] for r in rows(page)] == [
        ["1", seed.SIG_A, "6", "66.7%", "5", r(seed.now_hour(), 23), "+200%"],
        ["2", seed.SIG_B, "3", "33.3%", "3", r(seed.now_hour(), 4), "\u00b10%"],
    ]
    assert "<svg" in page and "9 reports in 25 hours" in page  # the chart: a bar per hour
    assert f'href="/viewer/signature/{A}?window=24h"' in page
    assert 'href="/viewer?' + html.escape(urlencode({"signature": A}), quote=True) in page
    week = rows(get(site, "/viewer/top?window=7d"))
    assert [(w[1], w[2], w[4], w[7]) for w in week] == [
        (seed.SIG_A, "8", "6", "new"),
        (seed.SIG_B, "6", "5", "new"),
    ]
    everything = rows(get(site, "/viewer/top?window=all"))
    assert [(w[1], w[2], w[7]) for w in everything[:3]] == [
        (seed.SIG_A, "8", "\u2014"),
        (seed.SIG_B, "6", "\u2014"),
        (seed.SIG_C, "1", "\u2014"),
    ]


def r(now, hours):
    import datetime as dt

    return (now - dt.timedelta(hours=hours)).strftime("%Y-%m-%d %H:%M:%S UTC")


def test_signature_page_with_chart_and_marked_runtime(site):
    page = get(site, f"/viewer/signature/{A}?window=7d")
    assert "Reports of this signature per day" in page and "8 reports in 8 days" in page
    table = rows(page.split("Installed runtimes", 1)[1])
    assert table[0][:4] == ["Visual C++ 2015-2022 x86", "0.0% (0)", "42.9%", "over-represented"]
    assert table[1][:4] == ["Visual C++ 2015-2022 x64", "100.0% (8)", "100.0%", "\u2014"]
    day = get(site, f"/viewer/signature/{A}?window=24h")
    assert "over-represented" not in day  # six machines' worth is not yet clear enough
    get(site, "/viewer/signature/0123456789abcdef", 404)
    get(site, "/viewer/signature/<b>", 404)


@pytest.mark.parametrize(
    "query, expected",
    [
        ({"signature": B}, [8, 9, 10, 11, 12, 13]),
        ({"text": "ШЕЙДЕРА"}, [0]),
        ({"text": "texturepool crashed"}, [1]),
        ({"sender": "S1", "signature": A}, [0, 1, 6]),
        ({"runtime": "vc14-x86", "text": "texture"}, [8]),
        ({"missing": "vc14-x86", "from": "2000-01-01"}, [0, 1, 2, 3, 4, 5, 6, 7]),
        ({"to": "2000-01-01"}, []),
        (
            {"from": "2000-01-01T00:00:00.000Z", "to": "2000-01-01 10:00"},
            [],
        ),  # as the pages' own links give them
    ],
)
def test_filters_list_and_export_the_same_reports(site, query, expected):
    page = get(site, "/viewer?" + urlencode(query))
    listed = sorted(
        int(m) for m in re.findall(r"/viewer/report/00000000-0000-4000-8000-(\d{12})\"", page)
    )
    assert listed == expected
    records = [
        json.loads(line)
        for line in get(site, "/viewer?" + urlencode({**query, "format": "jsonl"})).splitlines()
    ]
    assert sorted(int(rec["id"][-12:]) for rec in records) == expected
    table = list(
        csv.reader(
            io.StringIO(
                get(site, "/viewer?" + urlencode({**query, "format": "csv"})).lstrip("\ufeff")
            )
        )
    )
    assert table[0] == ["id", "received", "sender", "signature", "signature_id", "comment"]
    assert sorted(int(row[0][-12:]) for row in table[1:]) == expected


def test_a_list_goes_on_from_its_last_row(site):
    records = [json.loads(line) for line in get(site, "/viewer?format=jsonl").splitlines()]
    third = records[2]
    page = get(
        site,
        "/viewer?" + urlencode({"filter": "on", "before": f"{third['received']},{third['id']}"}),
    )
    listed = re.findall(r"/viewer/report/(00000000-0000-4000-8000-\d{12})\"", page)
    assert listed == [r["id"] for r in records[3:]]
    assert '<a href="/viewer?filter=on">&larr; Newest</a>' in page
    # A cursor that is not one starts at the top, as the first page.
    page = get(site, "/viewer?" + urlencode({"filter": "on", "before": "yesterday,x"}))
    assert re.findall(r"/viewer/report/(00000000-0000-4000-8000-\d{12})\"", page) == [
        r["id"] for r in records
    ]


def test_exports_hold_every_field_and_neutralise_formulas(site):
    records = {
        rec["id"][-2:]: rec
        for rec in map(json.loads, get(site, "/viewer?format=jsonl").splitlines())
    }
    assert len(records) == len(seed.REPORTS)
    first = records["00"]
    assert (first["sender"], first["signature"], first["signature_id"]) == ("s1", seed.SIG_A, A)
    assert first["comment"].startswith("=SUM(A1:A9)") and first["received"].endswith("Z")
    got, headers, body = site.fetch("/viewer?format=csv", headers=site.basic(SECRET))
    assert (
        headers["Content-Type"].startswith("text/csv")
        and "attachment" in headers["Content-Disposition"]
    )
    cells = {row[0][-2:]: row for row in csv.reader(io.StringIO(body.decode("utf-8-sig")))}
    assert cells["00"][5].startswith("'=SUM(A1:A9)")
    assert cells["03"][5] == "'+1 same here"
    assert cells["13"][5] == "'@cmd|' /C calc'!A0"
    assert cells["14"][2] == ""  # no sender


@pytest.mark.parametrize(
    "path",
    [
        "/viewer/top?window=1y",
        "/viewer?runtime=vc99-x86",
        "/viewer?from=yesterday",
        "/viewer?signature=nothex",
        "/viewer?text=x&format=xml",
    ],
)
def test_bad_queries_are_refused_with_a_reason(site, path):
    assert "Bad query" in get(site, path, 400)


@pytest.mark.parametrize(
    "path", ["/viewer/top", f"/viewer/signature/{A}", "/viewer?format=csv&text=x"]
)
def test_triage_pages_need_the_secret(site, path):
    status, _, body = site.fetch(path)
    assert status == 401 and seed.SIG_A.encode() not in body
    status, _, body = site.fetch(
        path, headers=site.basic("wrong secret entirely"), keep_cookie=False
    )
    assert status == 401


def test_every_page_links_to_the_others(site):
    for path in ("/viewer", "/viewer/top", f"/viewer/signature/{A}", "/viewer?filter=on"):
        page = get(site, path)
        assert 'href="/viewer/top"' in page and 'href="/viewer"' in page, path


# --- intake and the rules, through the real serve -----------------------------------------------

RULES = "[failure]\nboom\n"
LOG = b"loading\nboom at 0x0041A2B3 in C:\\Game\\x.dll\nexit code 3\n"


def test_a_posted_report_gets_its_signature_and_resign_recomputes_it(tmp_path, tls_pair, engine):
    data = tmp_path / "data"
    server = Served(data, tls=tls_pair, secret=SECRET, database=engine)
    try:
        report_id = server.post(log=LOG, rts=seed.FULL, comment="Спасибо, wonderful game".encode())
        records = [
            json.loads(line)
            for line in get(server, "/viewer?format=jsonl&text=wonderful").splitlines()
        ]
        assert [(rec["id"], rec["signature"]) for rec in records] == [(report_id, "exit code <n>")]
    finally:
        server.stop()
    rules = tmp_path / "rules.txt"
    rules.write_text(RULES)
    extra = ("--database", engine) if engine else ()
    done = run_cli("resign", "--data", str(data), *extra, "--signature-rules", str(rules))
    assert done.returncode == 0 and "gave 1 report(s) their signature" in done.stdout, done.stderr
    assert not (data / "resign-progress.json").exists()
    server = Served(
        data, "--signature-rules", str(rules), tls=tls_pair, secret=SECRET, database=engine
    )
    try:
        second = server.post(log=LOG)
        records = [json.loads(line) for line in get(server, "/viewer?format=jsonl").splitlines()]
        assert {rec["id"]: rec["signature"] for rec in records} == {
            report_id: "boom at <hex> in <path>",
            second: "boom at <hex> in <path>",
        }
        page = get(server, "/viewer/top?window=24h")
        assert rows(page)[0][1:3] == ["boom at <hex> in <path>", "2"]
    finally:
        server.stop()


def test_a_bad_rules_file_refuses_to_start_with_its_line(tmp_path, tls_pair):
    rules = tmp_path / "rules.txt"
    rules.write_text("[failure]\nerror\n(unclosed\n")
    done = run_cli(
        "serve",
        "--port",
        "0",
        "--data",
        str(tmp_path / "data"),
        "--cert",
        str(tls_pair[0]),
        "--key",
        str(tls_pair[1]),
        "--signature-rules",
        str(rules),
    )
    assert done.returncode == 1 and done.stdout == ""
    assert re.search(
        rf"{re.escape(str(rules))}, line 3: not a regular expression", done.stderr
    ), done.stderr
    done = run_cli(
        "resign",
        "--data",
        str(tmp_path / "data"),
        "--signature-rules",
        str(tmp_path / "absent.txt"),
    )
    assert done.returncode == 1 and "absent.txt" in done.stderr
