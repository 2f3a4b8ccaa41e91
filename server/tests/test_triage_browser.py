"""The triage pages in a real browser (Debian's chromium, headless, on loopback): they
render with their chart, and a person can go from the top crashes to a signature and on
to its reports with the keyboard alone (Tab to a link, Enter opens it)."""
from __future__ import annotations

import os

import pytest

import triage_seed as seed
from feedback.storage import open_store
from feedback.triage.signature import signature_id
from headless_chromium import CHROMIUM, Chromium, Tab
from wire import Served

SECRET = "triage in the browser, a secret 42"
A = signature_id(seed.SIG_A)
KEYS = {"Tab": 9, "Enter": 13}


@pytest.fixture(scope="module")
def site(tmp_path_factory, tls_pair):
    data = tmp_path_factory.mktemp("triage-browser") / "data"
    store = open_store(data)
    seed.fill(store, seed.now_hour())
    store.close()
    server = Served(data, tls=tls_pair, secret=SECRET)
    yield server
    server.stop()


@pytest.fixture
def tab(tls_pair, site):
    if not os.access(CHROMIUM, os.X_OK):
        pytest.fail(f"{CHROMIUM} is missing: apt-get install -y --no-install-recommends chromium")
    with Chromium(tls_pair[0]) as browser:
        tab = Tab(browser)
        assert tab.go(site.url("/viewer/login")) == 200
        assert tab.submit("form.signin", {"secret": SECRET}) == 200
        yield tab
        tab.close()


def press(tab: Tab, key: str) -> None:
    for kind in ("rawKeyDown", "keyUp"):
        event = {"type": kind, "key": key, "code": key, "windowsVirtualKeyCode": KEYS[key]}
        if key == "Enter" and kind == "rawKeyDown":
            tab.call("Input.dispatchKeyEvent", {**event, "type": "keyDown", "text": "\r"})
            continue
        tab.call("Input.dispatchKeyEvent", event)


def tab_to(tab: Tab, href_part: str, limit: int = 80) -> dict:
    """Presses Tab until the focused element is a link whose address holds href_part; what
    the browser says of it then."""
    for _ in range(limit):
        press(tab, "Tab")
        focused = tab.evaluate(
            "(() => { const e = document.activeElement; const s = getComputedStyle(e);"
            " return {tag: e.tagName, href: e.getAttribute('href') || '', outline: s.outlineStyle,"
            " width: s.outlineWidth}; })()"
        )
        if focused["tag"] == "A" and href_part in focused["href"]:
            return focused
    raise AssertionError(f"no link to {href_part} reached with Tab")


def chart_bars(tab: Tab) -> int:
    return tab.evaluate("document.querySelectorAll('svg.chart rect.bar').length")


def test_top_page_renders_its_chart_and_table(tab, site):
    assert tab.go(site.url("/viewer/top?window=24h")) == 200
    assert chart_bars(tab) == 25  # an hour a bar, the current one included
    box = tab.evaluate(
        "(() => { const r = document.querySelector('svg.chart').getBoundingClientRect();"
        " return [r.width, r.height]; })()"
    )
    assert box[0] > 300 and box[1] > 100
    text = tab.text("main")
    assert seed.SIG_A in text and "66.7%" in text and "+200%" in text


def test_keyboard_alone_from_top_crashes_to_a_signature_and_its_reports(tab, site):
    assert tab.go(site.url("/viewer/top?window=7d")) == 200
    focused = tab_to(tab, f"/viewer/signature/{A}")
    assert focused["outline"] != "none" and focused["width"] != "0px"  # the focus can be seen
    since = tab.browser.mark()
    press(tab, "Enter")
    assert tab._loaded(since) == 200
    assert tab.url == site.url(f"/viewer/signature/{A}?window=7d")
    assert chart_bars(tab) == 8
    assert "over-represented" in tab.text("main")

    tab_to(tab, f"/viewer?signature={A}")
    since = tab.browser.mark()
    press(tab, "Enter")
    assert tab._loaded(since) == 200
    listed = tab.evaluate(
        "Array.from(document.querySelectorAll('main td a.mono'))"
        ".filter(a => a.href.includes('/viewer/report/')).length"
    )
    assert listed == 8


def test_the_filter_form_works_from_the_keyboard(tab, site):
    assert tab.go(site.url("/viewer?filter=on")) == 200
    tab.evaluate("document.querySelector('form.filters input[name=text]').focus()")
    tab.call("Input.insertText", {"text": "шейдера"})
    since = tab.browser.mark()
    press(tab, "Enter")
    assert tab._loaded(since) == 200
    assert "text=%D1%88%D0%B5%D0%B9%D0%B4%D0%B5%D1%80%D0%B0" in tab.url
    assert "=SUM(A1:A9)" in tab.text("main")
