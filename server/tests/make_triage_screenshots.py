#!/usr/bin/python3
"""Regenerates the README's pictures of the triage pages, docs/viewer-top.png and
docs/viewer-signature.png: a server on loopback over a store of generated reports (the
report generator's mix of failures and runtimes over 30 days), photographed by headless
chromium after signing in.

    /usr/bin/python3 server/tests/make_triage_screenshots.py [OUTPUT_DIR] [--count 3000]
"""
from __future__ import annotations

import datetime as dt
import secrets
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent))  # server/: the feedback package and the report generator
from feedback.storage.base import format_received  # noqa: E402
from tools import generate_reports as gen  # noqa: E402
from headless_chromium import Chromium, Tab  # noqa: E402
from wire import Served, make_certificate  # noqa: E402

REPO = HERE.parents[1]
SIZE = (1280, 1500)


def main(argv: list[str] | None = None) -> list[Path]:
    argv = sys.argv[1:] if argv is None else argv
    count = 3000
    if "--count" in argv:
        at = argv.index("--count")
        count = int(argv[at + 1])
        argv = argv[:at] + argv[at + 2 :]
    out = Path(argv[0]) if argv else REPO / "docs"
    out.mkdir(parents=True, exist_ok=True)
    secret = secrets.token_urlsafe(24)
    with tempfile.TemporaryDirectory() as tmp:
        (Path(tmp) / "tls").mkdir()
        tls = make_certificate(Path(tmp) / "tls")
        data = Path(tmp) / "data"
        store = gen.open_for_generation(str(data), None, True)
        now = dt.datetime.now(dt.timezone.utc)
        try:
            gen.bulk_fill(store, gen.generate(count, 1, now, 30))
            # The signature whose machines lack a runtime most clearly, for its page.
            _, top = store.signature_rows(
                format_received(now - dt.timedelta(days=30)), format_received(now), 20
            )
        finally:
            store.close()
        site = Served(data, tls=tls, secret=secret)
        made = [out / "viewer-top.png", out / "viewer-signature.png"]
        try:
            with Chromium(tls[0]) as browser:
                tab = Tab(browser)
                tab.call(
                    "Emulation.setDeviceMetricsOverride",
                    {"width": SIZE[0], "height": SIZE[1], "deviceScaleFactor": 1, "mobile": False},
                )
                tab.go(site.url("/viewer/login"))
                if tab.submit("form.signin", {"secret": secret}) != 200:
                    raise RuntimeError("signing in failed")
                tab.go(site.url("/viewer/top?window=7d"))
                tab.screenshot(made[0])
                chosen = top[0].signature_id
                for row in top:
                    tab.go(site.url(f"/viewer/signature/{row.signature_id}?window=30d"))
                    if "over-represented" in tab.text("main"):
                        chosen = row.signature_id
                        break
                tab.go(site.url(f"/viewer/signature/{chosen}?window=30d"))
                tab.screenshot(made[1])
        finally:
            site.stop()
    return made


if __name__ == "__main__":
    for path in main():
        print(path)
