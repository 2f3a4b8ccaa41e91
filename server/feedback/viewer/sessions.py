"""Sessions of the viewer: signed tokens in a cookie, shared by every worker of one server.

A token is "<expiry>.<nonce>.<mac>". The key comes from the serving process (made afresh
each time it starts, so a restart signs everybody out) and reaches each worker the way
the secret does; signing out writes the nonce to a file every worker reads, so a token
revoked in one worker is refused by all of them.
"""
from __future__ import annotations

import fcntl
import hashlib
import hmac
import os
import re
import secrets
import threading
import time
from pathlib import Path

COOKIE = (
    "__Host-feedback-viewer"  # the prefix makes browsers insist on Secure, Path=/ and no Domain
)
SESSION_SECONDS = 12 * 3600


class Sessions:
    def __init__(
        self,
        key: bytes | None = None,
        revoked_file: str | Path | None = None,
        lifetime: int = SESSION_SECONDS,
    ):
        self.lifetime = lifetime
        self._key = key or secrets.token_bytes(32)
        self._file = Path(revoked_file) if revoked_file else None
        self._revoked: dict[str, int] = {}
        self._seen: tuple[int, int] | None = None  # (size, mtime) of the file when last read
        self._lock = threading.Lock()

    def _mac(self, body: str) -> bytes:
        return hmac.new(self._key, body.encode(), hashlib.sha256).hexdigest().encode()

    def issue(self) -> str:
        body = f"{int(time.time()) + self.lifetime}.{secrets.token_urlsafe(24)}"
        return f"{body}.{self._mac(body).decode()}"

    def _refresh(self) -> None:
        """Reads the revocations of the other workers when the file changed. Called with the lock held."""
        if self._file is None:
            return
        try:
            info = os.stat(self._file)
        except FileNotFoundError:
            return
        if self._seen == (info.st_size, info.st_mtime_ns):
            return
        now = time.time()
        with open(self._file) as f:
            for line in f:
                nonce, _, expires = line.strip().partition(" ")
                if expires.isdigit() and int(expires) >= now:
                    self._revoked[nonce] = int(expires)
        self._seen = (info.st_size, info.st_mtime_ns)

    def _check(self, token: str) -> tuple[str, int] | None:
        body, _, mac = token.rpartition(".")
        if not hmac.compare_digest(mac.encode("utf-8", "replace"), self._mac(body)):
            return None
        expires, _, nonce = body.partition(".")
        if not re.fullmatch(r"[0-9]{1,12}", expires) or int(expires) < time.time():
            return None
        with self._lock:
            self._refresh()
            return None if nonce in self._revoked else (nonce, int(expires))

    def valid(self, token: str) -> bool:
        return self._check(token) is not None

    def revoke(self, token: str) -> None:
        found = self._check(token)
        if not found:
            return
        now = time.time()
        with self._lock:
            self._revoked = {n: e for n, e in self._revoked.items() if e >= now}
            self._revoked[found[0]] = found[1]
            if self._file is not None:
                # Only signed, unexpired nonces get here, so the file grows by one line per
                # sign-out at most; it lives as long as the server's run.
                fd = os.open(self._file, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o600)
                with os.fdopen(fd, "a") as f:
                    fcntl.flock(f, fcntl.LOCK_EX)
                    f.write(f"{found[0]} {found[1]}\n")


def cookies(headers) -> list[str]:
    values = []
    for header in headers.get_all("Cookie") or ():
        for pair in header.split(";"):
            name, eq, value = pair.strip().partition("=")
            if eq and name == COOKIE:
                values.append(value.strip().strip('"'))
    return values


def set_cookie(value: str, max_age: int) -> tuple[str, str]:
    return (
        "Set-Cookie",
        f"{COOKIE}={value}; Max-Age={max_age}; Path=/; Secure; HttpOnly; SameSite=Strict",
    )
