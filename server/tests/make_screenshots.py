#!/usr/bin/python3
"""Regenerates the README's pictures of the report viewer, docs/viewer-list.png and
docs/viewer-report.png: a server on loopback with a few sample reports, signed into and
photographed by headless chromium at 1280x900.

    /usr/bin/python3 server/tests/make_screenshots.py [OUTPUT_DIR]     (default: docs/)
"""
from __future__ import annotations

import datetime
import json
import secrets
import sqlite3
import sys
import tempfile
from pathlib import Path

sys.path.insert(
    0, str(Path(__file__).resolve().parents[1])
)  # server/: wire writes the form with feedback.form
from headless_chromium import Chromium, Tab  # noqa: E402
from wire import Served, make_certificate  # noqa: E402

REPO = Path(__file__).resolve().parents[2]
# Entries of the program's own table of runtime products, as it reports installed ones.
RUNTIMES = [
    {
        "arch": "x86",
        "guid": "{7299052B-02A4-4627-81F2-1818DA5D550D}",
        "mscver": 1400,
        "name": "MSVC++ 8.0 (2005)",
        "revision": "SP1",
    },
    {
        "arch": "x86",
        "guid": "{9A25302D-30C0-39D9-BD6F-21E6EC160475}",
        "mscver": 1500,
        "name": "MSVC++ 9.0 (2008)",
        "revision": "SP1",
    },
    {
        "arch": "x64",
        "guid": "{8220EEFE-38CD-377E-8595-13398D740ACE}",
        "mscver": 1500,
        "name": "MSVC++ 9.0 (2008)",
        "revision": "SP1",
    },
    {
        "arch": "x86",
        "guid": "{FF66E9F6-83E7-3A3E-AF14-8DE9A809A6A4}",
        "mscver": 1500,
        "name": "MSVC++ 9.0 (2008)",
        "revision": "",
    },
]
LOG = (
    "[21:14:02] engine: started, build 1.4.2\r\n[21:14:03] audio: 2 output devices\r\n"
    "[21:14:05] renderer: Direct3D 9 device created, 1920x1080\r\n[21:31:47] level: loading 3 (harbour)\r\n"
    "[21:31:52] renderer: device lost\r\n[21:31:52] renderer: reset failed (D3DERR_DEVICELOST)\r\n"
    "[21:31:53] fatal: access violation reading 0x00000010 at 0x0041F2C3\r\n"
).encode()
# (sender, hours ago, comment, runtimes): the last one is the report photographed on its own.
SAMPLES = [
    (
        "6d0e2b51-3c47-4a8e-9f12-5b7d8e0c4a21",
        52,
        "Crashed when I alt-tabbed out during a cutscene.",
        RUNTIMES[:1],
    ),
    ("b83f19c2-7e05-4d6a-a1c9-0f2e6d4b8a37", 30, "", RUNTIMES[1:]),
    (
        "6d0e2b51-3c47-4a8e-9f12-5b7d8e0c4a21",
        26,
        "Same crash again, same place.\r\nThe cutscene after the boat.",
        RUNTIMES[:1],
    ),
    (
        "0c7a4e93-2b18-4f5d-8e61-9d3a5c0b7f42",
        7,
        "Das Spiel ist beim Speichern abgestürzt.",
        RUNTIMES,
    ),
    (
        "f4a92d06-81c3-4b7e-b5d0-3e6f1a8c2d59",
        0.2,
        "Игра вылетела при загрузке третьего уровня.\r\nПеред этим картинка мигнула.\r\n\r\nСпасибо за игру!",
        RUNTIMES,
    ),
]


def main(argv: list[str] | None = None) -> list[Path]:
    argv = sys.argv[1:] if argv is None else argv
    out = Path(argv[0]) if argv else REPO / "docs"
    out.mkdir(parents=True, exist_ok=True)
    secret = secrets.token_urlsafe(24)
    with tempfile.TemporaryDirectory() as tmp:
        (Path(tmp) / "tls").mkdir()
        tls = make_certificate(Path(tmp) / "tls")
        site = Served(Path(tmp) / "data", tls=tls, secret=secret)
        try:
            now = datetime.datetime.now(datetime.timezone.utc)
            for sender, hours, comment, runtimes in SAMPLES:
                info = json.dumps({"platform": "PC", "reason": "crash", "sender": sender}).encode()
                rts = json.dumps({"dotnet": [], "vc": runtimes}).encode()
                report_id = site.post(info=info, rts=rts, log=LOG, comment=comment.encode())
                # Spread over the last days, as a real list would be.
                when = (now - datetime.timedelta(hours=hours)).isoformat(timespec="milliseconds")
                with sqlite3.connect(Path(tmp) / "data" / "reports.sqlite3") as db:
                    db.execute(
                        "UPDATE reports SET received = ? WHERE id = ?",
                        (when.replace("+00:00", "Z"), report_id),
                    )

            made = [out / "viewer-list.png", out / "viewer-report.png"]
            with Chromium(tls[0]) as browser:
                tab = Tab(browser)
                tab.go(site.url("/viewer/login"))
                if tab.submit("form.signin", {"secret": secret}) != 200:
                    raise RuntimeError("signing in failed")
                tab.screenshot(made[0])
                tab.go(site.url(f"/viewer/report/{report_id}"))
                tab.screenshot(made[1])
        finally:
            site.stop()
    return made


if __name__ == "__main__":
    for path in main():
        print(path)
