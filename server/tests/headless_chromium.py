"""Debian's chromium, headless, driven over the DevTools protocol on a pipe.

With --remote-debugging-pipe the browser reads commands from its file descriptor 3 and
writes answers and events to 4, each a JSON text ended by a NUL byte: no port, no
websocket and nothing to install. Each Tab gets its own browser context, so cookies never
leak from one test to the next.
"""
from __future__ import annotations

import base64
import fcntl
import json
import os
import shutil
import subprocess
import tempfile
import threading
import time
from pathlib import Path

CHROMIUM = "/usr/bin/chromium"
WINDOW = (1280, 900)


def spki_hash(cert: Path) -> str:
    """base64 SHA-256 of a certificate's public key, the form chromium pins keys by."""

    def run(args, data):
        return subprocess.run(
            ["openssl", *args], input=data, capture_output=True, check=True
        ).stdout

    key = run(["x509", "-pubkey", "-noout"], Path(cert).read_bytes())
    der = run(["pkey", "-pubin", "-outform", "DER"], key)
    return base64.b64encode(run(["dgst", "-sha256", "-binary"], der)).decode()


class BrowserError(RuntimeError):
    pass


class Chromium:
    """One headless browser. trusted_cert is the loopback server's self-signed certificate."""

    def __init__(self, trusted_cert: Path, timeout: float = 30):
        self.timeout = timeout
        self.home = Path(tempfile.mkdtemp(prefix="chromium-"))
        to_browser, from_browser = os.pipe(), os.pipe()
        # bash (unlike dash) can redirect from descriptors above 9, so the two ends are first
        # moved out of the way of 3 and 4 and then put in place by the exec line.
        theirs = [
            fcntl.fcntl(to_browser[0], fcntl.F_DUPFD, 10),
            fcntl.fcntl(from_browser[1], fcntl.F_DUPFD, 10),
        ]
        for fd in (to_browser[0], from_browser[1]):
            os.close(fd)
        args = [
            CHROMIUM,
            "--headless",
            "--no-sandbox",
            "--disable-gpu",
            "--no-first-run",
            "--disable-background-networking",
            "--disable-component-update",
            "--disable-sync",
            "--disable-quic",
            "--no-default-browser-check",
            "--mute-audio",
            f"--user-data-dir={self.home / 'profile'}",
            f"--window-size={WINDOW[0]},{WINDOW[1]}",
            # The server's certificate is self-signed and made fresh for the test, and chromium has
            # no command-line way to add a trusted CA. Instead of --ignore-certificate-errors this
            # accepts exactly that one public key; any other certificate still fails.
            f"--ignore-certificate-errors-spki-list={spki_hash(trusted_cert)}",
            "--remote-debugging-pipe",
            "about:blank",
        ]
        self.log = open(self.home / "chromium.log", "wb")
        self.proc = subprocess.Popen(
            ["/bin/bash", "-c", f'exec "$@" 3<&{theirs[0]} 4>&{theirs[1]}', "bash", *args],
            pass_fds=theirs,
            stdin=subprocess.DEVNULL,
            stdout=self.log,
            stderr=self.log,
        )
        for fd in theirs:
            os.close(fd)
        self._out = os.fdopen(to_browser[1], "wb", buffering=0)
        self._in = os.fdopen(from_browser[0], "rb", buffering=0)
        self._lock = threading.Condition()
        self._answers: dict[int, dict] = {}
        self.events: list[dict] = []
        self._next_id = 0
        self._closed = False
        threading.Thread(target=self._read, daemon=True).start()
        self.call("Browser.getVersion")  # proves the pipe works before anyone relies on it

    def _read(self) -> None:
        pending = b""
        while chunk := self._in.read(1 << 16):
            pending += chunk
            *messages, pending = pending.split(b"\0")
            with self._lock:
                for raw in messages:
                    message = json.loads(raw)
                    if "id" in message:
                        self._answers[message["id"]] = message
                    else:
                        self.events.append(message)
                self._lock.notify_all()
        with self._lock:
            self._closed = True
            self._lock.notify_all()

    def wait(self, condition, what: str, timeout: float | None = None):
        """condition() under the lock until it is truthy; its value. Bounded by timeout."""
        deadline = time.monotonic() + (timeout or self.timeout)
        with self._lock:
            while not (value := condition()):
                left = deadline - time.monotonic()
                if self._closed or left <= 0:
                    raise BrowserError(
                        f"gave up waiting for {what}"
                        + (" (the browser exited)" if self._closed else "")
                    )
                self._lock.wait(left)
            return value

    def call(self, method: str, params: dict | None = None, session: str | None = None) -> dict:
        with self._lock:
            self._next_id += 1
            ident = self._next_id
        message = {"id": ident, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = session
        self._out.write(json.dumps(message).encode() + b"\0")
        answer = self.wait(lambda: self._answers.pop(ident, None), method)
        if "error" in answer:
            raise BrowserError(f"{method}: {answer['error']}")
        return answer["result"]

    def mark(self) -> int:
        with self._lock:
            return len(self.events)

    def event(
        self, method: str, since: int, session: str | None = None, match=lambda params: True
    ) -> dict:
        """The first event of that method after the mark, waiting for it if need be."""

        def find():
            return next(
                (
                    e["params"]
                    for e in self.events[since:]
                    if e["method"] == method
                    and e.get("sessionId") == session
                    and match(e["params"])
                ),
                None,
            )

        return self.wait(find, method)

    def close(self) -> None:
        try:
            if self.proc.poll() is None:
                self.call("Browser.close")
            self.proc.wait(timeout=self.timeout)
        except (BrowserError, OSError, subprocess.TimeoutExpired):
            self.proc.kill()
            self.proc.wait()
        finally:
            self._out.close()
            self.log.close()
            shutil.rmtree(self.home, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class Tab:
    """A page in a browser context of its own: a fresh cookie jar and download folder."""

    def __init__(self, browser: Chromium):
        self.browser = browser
        self.context = browser.call("Target.createBrowserContext")["browserContextId"]
        target = browser.call(
            "Target.createTarget", {"url": "about:blank", "browserContextId": self.context}
        )
        self.session = browser.call(
            "Target.attachToTarget", {"targetId": target["targetId"], "flatten": True}
        )["sessionId"]
        self.downloads = Path(tempfile.mkdtemp(prefix="downloads-", dir=browser.home))
        browser.call(
            "Browser.setDownloadBehavior",
            {
                "behavior": "allow",
                "browserContextId": self.context,
                "downloadPath": str(self.downloads),
                "eventsEnabled": True,
            },
        )
        for domain in ("Page", "Network", "Runtime"):
            self.call(f"{domain}.enable")
        self.call(
            "Emulation.setDeviceMetricsOverride",
            {"width": WINDOW[0], "height": WINDOW[1], "deviceScaleFactor": 1, "mobile": False},
        )

    def call(self, method: str, params: dict | None = None) -> dict:
        return self.browser.call(method, params, self.session)

    def _loaded(self, since: int) -> int:
        """Waits for the page load after the mark; the HTTP status of the document that loaded."""
        self.browser.event("Page.loadEventFired", since, self.session)
        responses = [
            e["params"]["response"]
            for e in self.browser.events[since:]
            if e["method"] == "Network.responseReceived"
            and e.get("sessionId") == self.session
            and e["params"].get("type") == "Document"
        ]
        return responses[-1]["status"]

    def go(self, url: str) -> int:
        """Navigates as if the address were typed; the status of the page it ends on."""
        since = self.browser.mark()
        result = self.call("Page.navigate", {"url": url})
        if result.get("errorText"):
            raise BrowserError(f"navigating to {url}: {result['errorText']}")
        return self._loaded(since)

    def evaluate(self, expression: str):
        """The value of a script run from outside the page (the page's own policy allows none)."""
        result = self.call("Runtime.evaluate", {"expression": expression, "returnByValue": True})
        if "exceptionDetails" in result:
            raise BrowserError(f"{expression}: {result['exceptionDetails']}")
        return result["result"].get("value")

    def submit(self, form: str, fields: dict[str, str]) -> int:
        """Types into a form's fields and presses its submit button, as a person would;
        the status of the page the browser ends on."""
        for name, value in fields.items():
            self.evaluate(
                f"document.querySelector({json.dumps(form)}).elements[{json.dumps(name)}].focus()"
            )
            self.evaluate("document.activeElement.value = ''")
            self.call("Input.insertText", {"text": value})
        return self.follow(f"{form} button[type=submit]")

    def follow(self, selector: str) -> int:
        """Clicks what leads to another page; the status of the page it ends on."""
        since = self.browser.mark()
        self.click(selector)
        return self._loaded(since)

    def click(self, selector: str) -> None:
        box = self.evaluate(
            f"(() => {{ const e = document.querySelector({json.dumps(selector)});"
            " e.scrollIntoView({block: 'center'}); const r = e.getBoundingClientRect();"
            " return [r.x + r.width / 2, r.y + r.height / 2]; })()"
        )
        for kind in ("mousePressed", "mouseReleased"):
            self.call(
                "Input.dispatchMouseEvent",
                {"type": kind, "x": box[0], "y": box[1], "button": "left", "clickCount": 1},
            )

    def download(self, selector: str) -> Path:
        """Clicks a link that downloads; the file as the browser saved it."""
        since = self.browser.mark()
        self.click(selector)
        begun = self.browser.event("Browser.downloadWillBegin", since)
        done = self.browser.event(
            "Browser.downloadProgress",
            since,
            match=lambda p: p["guid"] == begun["guid"] and p["state"] in ("completed", "canceled"),
        )
        if done["state"] != "completed":
            raise BrowserError(f"download of {begun['url']} was cancelled")
        return self.downloads / begun["suggestedFilename"]

    def text(self, selector: str = "body") -> str:
        return self.evaluate(f"document.querySelector({json.dumps(selector)}).innerText")

    @property
    def url(self) -> str:
        return self.evaluate("location.href")

    def screenshot(self, path: Path) -> None:
        data = self.call("Page.captureScreenshot", {"format": "png"})["data"]
        Path(path).write_bytes(base64.b64decode(data))

    def close(self) -> None:
        self.browser.call("Target.disposeBrowserContext", {"browserContextId": self.context})
