"""The viewer's secret: where it comes from, and whether it is fit to guard the reports.

The estimate of guessing effort knows the patterns people fall back on; a random secret
is still the one to use.
"""
from __future__ import annotations

import math
import os
import stat

SECRET_ENV = "FEEDBACK_VIEWER_SECRET"
MIN_SECRET = 16  # characters
MAX_SECRET = 1024  # characters
MIN_SECRET_BITS = 64  # estimated guesses needed, as a power of two


def load_secret(secret_file: str | None, environ=os.environ) -> tuple[str | None, str]:
    """The configured secret (None: viewer off) and where it came from, for the start-up line.
    A file wins over the environment. A byte-order mark and surrounding whitespace, such as
    a final newline, are dropped. A file that other users can read or change is refused."""
    if secret_file:
        with open(secret_file, "rb") as f:
            mode = stat.S_IMODE(os.fstat(f.fileno()).st_mode)
            if mode & 0o077:
                raise ValueError(
                    f"the viewer secret file {secret_file} is open to other users (mode {mode:04o}); "
                    f"make it private with: chmod 600 {secret_file}"
                )
            raw = f.read(4 * MAX_SECRET + 64)
        try:
            secret = raw.decode("utf-8-sig").strip()
        except UnicodeDecodeError:
            raise ValueError(f"the viewer secret file {secret_file} is not UTF-8 text") from None
        if not secret:
            raise ValueError(f"the viewer secret file {secret_file} is empty")
        return secret, f"the secret in {secret_file}"
    secret = environ.get(SECRET_ENV, "").lstrip("\ufeff").strip()
    return (secret, f"the secret in ${SECRET_ENV}") if secret else (None, "")


_KEYBOARD = (
    "`1234567890-=",
    "qwertyuiop[]\\",
    "asdfghjkl;'",
    "zxcvbnm,./",
    "ё1234567890",
    "йцукенгшщзхъ",
    "фывапролджэ",
    "ячсмитьбю.",
)
_KEYBOARD += tuple(row[::-1] for row in _KEYBOARD)
_COMMON = (
    "password",
    "passwort",
    "secret",
    "letmein",
    "welcome",
    "admin",
    "qwerty",
    "iloveyou",
    "monkey",
    "dragon",
    "master",
    "viewer",
    "feedback",
    "changeme",
    "default",
    "test",
    "login",
    "пароль",
    "секрет",
)
_PATTERNS = {
    "same": "it repeats one character",
    "step": "it runs through neighbouring characters, like abc or 987",
    "keyboard": "it follows a row of the keyboard",
    "echo": "it repeats an earlier part of itself",
    "word": "it is built on a common word",
}


def _classes(text: str) -> int:
    """How many characters an attacker must consider for each one: the classes it uses."""
    size = 0
    for test, count in ((str.islower, 26), (str.isupper, 26), (str.isdigit, 10)):
        size += count if any(c.isascii() and test(c) for c in text) else 0
    size += 33 if any(c.isascii() and not c.isalnum() for c in text) else 0
    size += 100 if any(not c.isascii() for c in text) else 0
    return size


def _pieces(secret: str) -> list[tuple[str, int, int]]:
    """The secret split from left to right into (kind, start, length): the longest guessable
    pattern where there is one, else a character on its own ("char")."""
    lower, n = secret.lower(), len(secret)
    pieces, i = [], 0
    while i < n:
        found = [("char", 1)]
        j = i + 1
        while j < n and secret[j] == secret[i]:
            j += 1
        found.append(("same", j - i))
        if i + 1 < n and 1 <= abs(step := ord(lower[i + 1]) - ord(lower[i])) <= 2:
            j = i + 2
            while j < n and ord(lower[j]) - ord(lower[j - 1]) == step:
                j += 1
            found.append(("step", j - i))
        for row in _KEYBOARD:
            j = i + 1
            while j <= n and lower[i:j] in row:
                j += 1
            found.append(("keyboard", j - 1 - i if j - 1 - i >= 4 else 0))
        j = i + 3
        while j <= n and lower.find(lower[i:j]) < i:
            j += 1
        found.append(("echo", j - 1 - i))
        found += [("word", len(word)) for word in _COMMON if lower.startswith(word, i)]
        kind, length = max((f for f in found if f[0] == "char" or f[1] >= 3), key=lambda f: f[1])
        pieces.append((kind, i, length))
        i += length
    return pieces


def secret_strength(secret: str) -> tuple[float, str]:
    """About how many bits of guessing the secret takes, and what makes it weaker than its
    length suggests. The estimate knows repeats, runs, keyboard rows, repeated parts and a
    few common words; it cannot know every word, so a random secret is still the safe choice."""
    pool = _classes(secret)
    chars: list[str] = []
    extra = 0.0
    covered: dict[str, int] = {}
    for kind, start, length in _pieces(secret):
        if kind in ("char", "same", "step"):
            chars.append(secret[start])
        extra += {
            "char": 0,
            "same": 1 + math.log2(length),
            "step": 2 + math.log2(length),
            "keyboard": math.log2(len(_KEYBOARD) * 12) + math.log2(length),
            "echo": math.log2(max(start, 2)) + math.log2(length),
            "word": math.log2(2 * len(_COMMON)),
        }[kind]
        if kind != "char":
            covered[kind] = covered.get(kind, 0) + length
    distinct = len(set(chars))
    if len(chars) <= 1:
        char_bits = math.log2(pool) * len(chars)
    else:
        # An attacker who guesses which few characters are used tries far fewer strings.
        char_bits = min(
            len(chars) * math.log2(pool),
            math.log2(math.comb(pool, distinct)) + len(chars) * math.log2(distinct),
        )
    bits = char_bits + extra
    if sum(covered.values()) * 2 >= len(secret):
        reason = _PATTERNS[max(covered, key=covered.get)]
    elif distinct < 8:
        reason = f"it uses only {distinct} different characters"
    else:
        reason = "it is too short for the kinds of characters it uses"
    return bits, reason


def check_secret(secret: str) -> None:
    """Raises ValueError, saying why but never what the secret is, unless it is fit to guard
    the reports: long enough, and not guessable in fewer than 2**MIN_SECRET_BITS tries."""
    if len(secret) < MIN_SECRET:
        raise ValueError(f"the viewer secret must be at least {MIN_SECRET} characters long")
    if len(secret) > MAX_SECRET:
        raise ValueError(f"the viewer secret must be at most {MAX_SECRET} characters long")
    bits, reason = secret_strength(secret)
    if bits < MIN_SECRET_BITS:
        raise ValueError(
            f"the viewer secret is too easy to guess: {reason} (about {bits:.0f} bits of guessing, "
            f"at least {MIN_SECRET_BITS} needed); make a random one, e.g. with "
            "head -c 24 /dev/urandom | base64"
        )
