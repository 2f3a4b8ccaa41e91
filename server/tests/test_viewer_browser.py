"""The report viewer in a real browser: Debian's chromium, headless, on loopback."""
import json
import os
import struct

import pytest

from headless_chromium import CHROMIUM, Chromium, Tab
from wire import SENDER, Served

SECRET = "horse battery staple скрепка 42"
OTHER_SENDER = "a9c04e77-5b1d-4f62-8e3a-0d2c6b9f1e58"
# What the program sends: both runtime architectures, a comment typed with line breaks
# (the edit control gives CR LF) and the game's log with its CR LF lines.
INFO = b'{"platform":"PC","reason":"crash","sender":"%s"}' % SENDER.encode()
RUNTIMES = [
    ["MSVC++ 8.0 (2005)", "SP1", "x86", "{7299052B-02A4-4627-81F2-1818DA5D550D}"],
    ["MSVC++ 9.0 (2008)", "SP1", "x64", "{8220EEFE-38CD-377E-8595-13398D740ACE}"],
]
RTS = json.dumps(
    {
        "dotnet": [],
        "vc": [dict(name=n, revision=r, arch=a, guid=g, mscver=1400) for n, r, a, g in RUNTIMES],
    }
).encode()
COMMENT = "Игра вылетела при загрузке третьего уровня.\r\nДо этого было два зависания.\r\n\r\nСпасибо!".encode()
LOG = (
    b"[08:00:01] engine: started\r\n[08:00:07] renderer: device lost\r\n"
    b"[08:00:07] fatal: access violation at 0x0041f2c3\r\n"
)
HOSTILE = b'<script>window.ran = 1</script><b>bold</b><img src=x onerror="window.ran = 2">'


@pytest.fixture(scope="module")
def browser(tls_pair):
    if not os.access(CHROMIUM, os.X_OK):
        pytest.fail(f"{CHROMIUM} is missing: apt-get install -y --no-install-recommends chromium")
    with Chromium(tls_pair[0]) as browser:
        yield browser


@pytest.fixture(scope="module")
def site(tmp_path_factory, tls_pair):
    site = Served(tmp_path_factory.mktemp("viewer") / "data", tls=tls_pair, secret=SECRET)
    yield site
    site.close()


@pytest.fixture
def tab(browser):
    tab = Tab(browser)
    yield tab
    tab.close()


def sign_in(tab, site):
    assert tab.go(site.url("/viewer/login")) == 200
    assert tab.submit("form.signin", {"secret": SECRET}) == 200
    assert tab.url == site.url("/viewer")


def test_program_report_shows_every_field_after_signing_in(site, tab):
    report_id = site.post(info=INFO, rts=RTS, log=LOG, comment=COMMENT)
    page = site.url(f"/viewer/report/{report_id}")

    # The link printed for the developer leads to the sign-in form, and from there to the report.
    assert tab.go(page) == 401
    assert "Sign in" in tab.text() and "Игра" not in tab.text()
    assert tab.submit("form.signin", {"secret": SECRET}) == 200
    assert tab.url == page

    fields = tab.evaluate(
        "Object.fromEntries([...document.querySelectorAll('dl.fields dt')]"
        ".map(dt => [dt.innerText, dt.nextElementSibling.innerText]))"
    )
    [received] = [r[0] for r in site.stored() if r[1] == report_id]
    assert fields == {
        "Received": received[:10] + " " + received[11:19] + " UTC",
        "Report ID": report_id,
        "Sender": f"{SENDER} (all reports from this sender)",
        "Platform": "PC",
        "Reason": "crash",
    }
    rows = tab.evaluate(
        "[...document.querySelectorAll('table tbody tr')].map(tr => [...tr.cells].map(td => td.innerText))"
    )
    assert rows == RUNTIMES
    assert tab.text("pre.comment") == COMMENT.decode().replace("\r\n", "\n")
    assert tab.text("pre.log") == LOG.decode().replace("\r\n", "\n")
    assert f"Log ({len(LOG)} bytes)" in tab.text()

    saved = tab.download("a[download]")
    assert saved.name == "log.txt"
    assert saved.read_bytes() == LOG

    # Signing out takes the session away in the browser too.
    assert tab.follow("header form[action='/viewer/logout'] button") == 200
    assert tab.url == site.url("/viewer/login")
    assert tab.go(page) == 401


def test_search_finds_a_report_by_id_and_by_sender(site, tab):
    mine = [site.post(info=INFO, rts=RTS, comment=f"Report {i}\r\nmore".encode()) for i in range(2)]
    other = site.post(
        info=INFO.replace(SENDER.encode(), OTHER_SENDER.encode()), comment=b"Someone else"
    )
    sign_in(tab, site)
    listed = "[...document.querySelectorAll('tbody tr td:nth-child(2) a')].map(a => a.innerText)"
    assert tab.evaluate(listed)[:3] == [other, mine[1], mine[0]]
    assert "Report 1" in tab.text("tbody") and "more" not in tab.text("tbody")

    assert tab.submit("form.search", {"q": mine[0]}) == 200
    assert tab.url == site.url(f"/viewer/report/{mine[0]}")

    assert tab.submit("form.search", {"q": SENDER}) == 200
    found = tab.evaluate(listed)
    assert mine[1] in found and mine[0] in found and other not in found
    assert found == [r[1] for r in site.stored() if r[2] == SENDER]
    assert tab.evaluate(
        "[...document.querySelectorAll('tbody td:nth-child(3)')].every(td => td.innerText == "
        f"{json.dumps(SENDER)})"
    )


def test_markup_in_a_report_shows_as_text_and_runs_nothing(site, tab):
    report_id = site.post(
        info=INFO, rts=RTS, log=b"log: " + HOSTILE + b"\r\n", comment=b"comment: " + HOSTILE
    )
    sign_in(tab, site)
    for path, selector, expected in (
        (f"/viewer/report/{report_id}", "pre.comment", "comment: "),
        (f"/viewer/report/{report_id}", "pre.log", "log: "),
        ("/viewer", "tbody tr td:nth-child(4)", "comment: "),
    ):
        assert tab.go(site.url(path)) == 200
        assert tab.text(selector).strip() == expected + HOSTILE.decode()
        assert tab.evaluate("document.querySelectorAll('script, b, img').length") == 0
        assert tab.evaluate("typeof window.ran") == "undefined"


def test_without_the_secret_nothing_is_shown(site, tab):
    report_id = site.post(info=INFO, rts=RTS, log=LOG, comment=COMMENT)
    for path in ("/viewer", f"/viewer/report/{report_id}", f"/viewer/report/{report_id}/log.txt"):
        assert tab.go(site.url(path)) == 401
        text = tab.text()
        assert "Viewer secret" in text
        assert "access violation" not in text and "Игра" not in text and SENDER not in text
    assert not list(tab.downloads.iterdir())


def png_size(path):
    data = path.read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    return struct.unpack(">II", data[16:24])


def test_screenshot_script_makes_both_pictures(tmp_path):
    import make_screenshots

    made = make_screenshots.main([str(tmp_path)])
    assert sorted(p.name for p in made) == ["viewer-list.png", "viewer-report.png"]
    for path in made:
        assert png_size(path) == (1280, 900)
