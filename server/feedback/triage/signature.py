"""The signature of a report: the line of its log that names the failure, with what changes
from one machine or run to the next masked, so that one failure groups into one signature.

Only the log's tail is read (TAIL_BYTES, after any NUL padding at its end), whatever the
log's size: the failure that ended a run is at the end of its log, and intake must not pay
for a long log's history. Everything here is plain functions over bytes and strings; the
caller supplies a way to read the stored log (bytes, a seekable file, or read_at).
"""
from __future__ import annotations

import hashlib
import re
from dataclasses import dataclass, field
from pathlib import Path
from typing import BinaryIO, Callable, Pattern

DEFAULT_RULES_FILE = Path(__file__).with_name("default-signature-rules.txt")

TAIL_BYTES = 64 << 10
# The program reads the log in text mode into a buffer of the file's length, so every CR LF
# it turns into LF leaves one NUL at the end: up to half the file. Past this much padding
# the log is called not text rather than read on.
MAX_NUL_PADDING = 16 << 20
READ_BACK_CHUNK = 1 << 20
# A line longer than this is matched and shown by its first characters only.
MAX_LINE_CHARS = 4096
MAX_SIGNATURE_CHARS = 300
# Control bytes (other than tab, line breaks, form feed and escape) over this share of the
# tail mean binary data, not a log.
MAX_CONTROL_SHARE = 1 / 32
# Bytes that are not UTF-8 over this share: the log is read as Windows-1251, the code page
# of a Russian Windows, as the game may write it; fewer are taken for stray bytes.
MAX_INVALID_UTF8_SHARE = 1 / 32

EMPTY_LOG = "(empty log)"
NOT_TEXT = "(log is not text)"

_CONTROL_BYTES = bytes(b for b in range(32) if b not in b"\t\n\v\f\r\x1b") + b"\x7f"
_ANSI = re.compile(r"\x1b\[[0-9;?]*[ -/]*[@-~]|\x1b")
_KEPT = re.compile("[\U000F0000-\U000FFFFD]")
_SPACE = re.compile(r"\s+")

# The built-in masks, in the order they apply: each sees what the ones before left, so
# the wider forms (a URL, a GUID, a date with its time, a quoted string holding a path)
# go first and leave a placeholder that no later mask touches.
_DIR = r'[^\\/:*?"<>|\r\n]*[\\/]'
_NAME = r'[^\\/:*?"<>|\s,;()\[\]]*'
_BUILTIN_MASKS: list[tuple[Pattern[str], str]] = [(re.compile(p, re.IGNORECASE), r) for p, r in [
    (r"\b[a-z][a-z0-9+.-]*://[^\s\"'<>]+", "<url>"),
    (r"\{?\b[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\b\}?", "<guid>"),
    # 2026-12-15, 2026-12-15T20:33:11.123Z, 15.12.2026 20:33, 12/15/26, 20:33:11,345, 20:33
    (r"(?<![\w.:])(?:(?:\d{4}-\d{1,2}-\d{1,2}|\d{1,2}[./]\d{1,2}[./]\d{2,4})"
     r"(?:[T ]\d{1,2}:\d{2}(?::\d{2})?(?:[.,]\d+)?)?|\d{1,2}:\d{2}(?::\d{2})?(?:[.,]\d+)?)"
     r"(?:\s?(?:Z|UTC|[+-]\d{2}:?\d{2})\b)?(?![\w:])", "<time>"),
    (r'"[^"\r\n]*"|(?<![\w\'])\'[^\'\r\n]*\'(?!\w)|«[^»\r\n]*»|“[^”\r\n]*”|„[^“”\r\n]*[“”]', "<str>"),
    # C:\Program Files (x86)\Game\x.dll, \\server\share\x, data\textures\a.dds
    (rf"(?<!\w)[a-z]:[\\/](?:{_DIR})*{_NAME}", "<path>"),
    (r"\\\\[\w.$-]+(?:\\[\w.$ -]*)+", "<path>"),
    (r"(?<![\w\\])[\w.$-]+(?:\\[\w.$-]+)+", "<path>"),
    # /home/x/core.log, /core.log, ./x, data/textures/a.dds, a/b.txt (not and/or, TCP/IP)
    (r"(?<![\w/<>.])(?:\.{1,2})?/(?:[\w.+-]+/)+[\w.+-]*|(?<![\w/<>])/[\w+-]+\.\w{1,8}\b", "<path>"),
    (r"(?<![\w/<>])[\w.+-]+(?:/[\w.+-]+){2,}|(?<![\w/<>])[\w+-]+/[\w.+-]*\.[a-z]\w{0,7}\b", "<path>"),
    (r"\b0x[0-9a-f]+\b|(?<![\w-])(?=[0-9a-f]*\d)(?=[0-9a-f]*[a-f])[0-9a-f]{8,16}(?![\w-])", "<hex>"),
    (r"(?<!\w)\d+[x×]\d+(?!\w)", "<n>x<n>"),  # 1024x768
    (r"(?<!\w)\d+(?:[.,]\d+)*", "<n>"),
]]


class RulesError(ValueError):
    """A rules file that cannot be used; the message names the file and line."""


@dataclass(frozen=True)
class Rules:
    failure: tuple[Pattern[str], ...]
    keep: tuple[Pattern[str], ...] = ()
    masks: tuple[tuple[Pattern[str], str], ...] = ()
    source: str = "(rules)"
    _failure_any: Pattern[str] | None = field(default=None, compare=False, repr=False)

    def marks_failure(self, line: str) -> bool:
        if self._failure_any is not None:
            return self._failure_any.search(line) is not None
        return any(p.search(line) for p in self.failure)


_SECTIONS = ("failure", "keep", "mask")


def parse_rules(text: str, source: str = "(rules)") -> Rules:
    """The rules of a rules file's text (format in default-signature-rules.txt). Raises
    RulesError naming source and line for anything it cannot use."""
    section = "failure"
    found: dict[str, list] = {s: [] for s in _SECTIONS}
    for number, raw in enumerate(text.splitlines(), 1):
        line = raw.strip()
        if not line or line.startswith("#"):
            continue
        where = f"{source}, line {number}"
        if line.startswith("[") and line.endswith("]") and re.fullmatch(r"\[\w+\]", line):
            section = line[1:-1].lower()
            if section not in _SECTIONS:
                raise RulesError(f"{where}: unknown section {line}; the sections are "
                                 + ", ".join(f"[{s}]" for s in _SECTIONS))
            continue
        placeholder = None
        if section == "mask":
            head, _, line = line.partition(" ")
            placeholder, line = head, line.strip()
            if not line:
                raise RulesError(f"{where}: a mask is a placeholder, spaces, then a pattern, "
                                 f"e.g. <player>  \\bplayer=\\S+")
        try:
            pattern = re.compile(line, re.IGNORECASE)
        except re.error as e:
            raise RulesError(f"{where}: not a regular expression ({e}): {line}") from None
        if pattern.search("") is not None:
            raise RulesError(f"{where}: the pattern matches an empty line, so it would match "
                             f"every line: {line}")
        found[section].append((pattern, placeholder) if section == "mask" else pattern)
    failure_any = None
    # One alternation is much faster than a pattern at a time; a pattern with a group
    # reference would change meaning inside it, so such rules stay a list.
    if not any(re.search(r"\\[1-9]|\(\?P=|\(\?\(", p.pattern) for p in found["failure"]):
        try:
            failure_any = re.compile("|".join(f"(?:{p.pattern})" for p in found["failure"]),
                                     re.IGNORECASE) if found["failure"] else None
        except re.error:
            failure_any = None
    if not found["failure"]:
        failure_any = re.compile(r"(?!)")
    return Rules(tuple(found["failure"]), tuple(found["keep"]), tuple(found["mask"]),
                 source, failure_any)


def load_rules(path: str | Path | None = None) -> Rules:
    """The rules of a file (the shipped defaults without one). RulesError if it cannot be
    read or used."""
    path = Path(path) if path is not None else DEFAULT_RULES_FILE
    try:
        text = path.read_bytes().decode("utf-8-sig")
    except OSError as e:
        raise RulesError(f"{path}: cannot read the signature rules: {e.strerror or e}") from None
    except UnicodeDecodeError as e:
        raise RulesError(f"{path}: the signature rules are not UTF-8 text ({e.reason} "
                         f"at byte {e.start})") from None
    return parse_rules(text, str(path))


_default_rules: Rules | None = None


def default_rules() -> Rules:
    global _default_rules
    if _default_rules is None:
        _default_rules = load_rules()
    return _default_rules


def normalise(line: str, rules: Rules | None = None) -> str:
    """A failure line with what varies between runs masked by readable placeholders."""
    rules = rules or default_rules()
    line = _KEPT.sub("", _ANSI.sub("", line[:MAX_LINE_CHARS]))
    kept: list[str] = []

    def keep(m: re.Match) -> str:
        kept.append(m.group(0))
        return chr(0xF0000 + len(kept) - 1)

    for pattern in rules.keep:
        line = pattern.sub(keep, line)
    for pattern, placeholder in rules.masks:
        line = pattern.sub(placeholder.replace("\\", "\\\\"), line)
    for pattern, placeholder in _BUILTIN_MASKS:
        line = pattern.sub(placeholder, line)
    if kept:
        line = _KEPT.sub(lambda m: kept[ord(m.group(0)) - 0xF0000], line)
    # Other controls, direction marks included, would make one text look like another.
    line = "".join(c if c.isprintable() or c == " " else " " for c in line) \
        if not line.isprintable() else line
    line = _SPACE.sub(" ", line).strip()
    if len(line) > MAX_SIGNATURE_CHARS:
        line = line[:MAX_SIGNATURE_CHARS - 1].rstrip() + "…"
    return line


def decode_tail(tail: bytes) -> str | None:
    """The text of a log's tail, or None when it is not text."""
    if not tail:
        return ""
    controls = len(tail) - len(tail.translate(None, _CONTROL_BYTES))
    if controls > len(tail) * MAX_CONTROL_SHARE:
        return None
    try:
        return tail.decode("utf-8")
    except UnicodeDecodeError:
        pass
    text = tail.decode("utf-8", "replace")
    invalid = text.count("\ufffd") - tail.count("\xef\xbf\xbd".encode("latin-1"))
    if invalid <= len(tail) * MAX_INVALID_UTF8_SHARE:
        return text
    return tail.decode("cp1251", "replace")


def signature_of_text(text: str | None, rules: Rules | None = None) -> str:
    """The signature of a log's (tail) text; None stands for a log that is not text."""
    if text is None:
        return NOT_TEXT
    rules = rules or default_rules()
    fallback = None
    for line in reversed(text.splitlines()):
        line = line[:MAX_LINE_CHARS]
        if not line.strip():
            continue
        if rules.marks_failure(line):
            return normalise(line, rules) or EMPTY_LOG
        if fallback is None:
            fallback = line
    if fallback is None:
        return EMPTY_LOG
    return normalise(fallback, rules) or EMPTY_LOG


def read_tail(read_at: Callable[[int, int], bytes], size: int) -> tuple[bytes, bool] | None:
    """The last TAIL_BYTES of a log before its NUL padding, and whether the log goes on
    before them; None when the log is NUL bytes only, or more padding than is looked past.
    read_at(offset, length) returns that many bytes of the log from offset."""
    end = size
    chunk_start, chunk = size, b""
    while end > 0:
        chunk_start = max(0, end - (TAIL_BYTES if end == size else READ_BACK_CHUNK))
        chunk = read_at(chunk_start, end - chunk_start).rstrip(b"\0")
        if chunk:
            end = chunk_start + len(chunk)
            break
        end = chunk_start
        if size - end > MAX_NUL_PADDING:
            return None
    if end == 0:
        return None if size else (b"", False)
    start = max(0, end - TAIL_BYTES)
    # The last read usually holds the whole tail already.
    tail = chunk[start - chunk_start:] if chunk_start <= start else read_at(start, end - start)
    if start > 0:
        # The first line was cut: drop it, or, if the tail is one line, its cut character.
        newline = tail.find(b"\n")
        if 0 <= newline < len(tail) - 1:
            tail = tail[newline + 1:]
        else:
            tail = tail.lstrip(bytes(range(0x80, 0xC0)))
    return tail, start > 0


def signature_of_log(read_at: Callable[[int, int], bytes], size: int,
                     rules: Rules | None = None) -> str:
    """The signature of a stored log of `size` bytes, read only at its end through
    read_at(offset, length): a storage engine can pass a blob read here."""
    found = read_tail(read_at, size)
    if found is None:
        return NOT_TEXT
    return signature_of_text(decode_tail(found[0]), rules)


def signature_of_bytes(log: bytes | bytearray | memoryview, rules: Rules | None = None) -> str:
    view = memoryview(log)
    return signature_of_log(lambda offset, length: bytes(view[offset:offset + length]),
                            len(view), rules)


def signature_of_file(file: BinaryIO, size: int | None = None, rules: Rules | None = None,
                      start: int | None = None) -> str:
    """The signature of a log in a seekable binary file: from `start` (the file's position
    when None) for `size` bytes (to the end when None). The file's position is restored."""
    here = file.tell()
    base = here if start is None else start
    if size is None:
        size = file.seek(0, 2) - base

    def read_at(offset: int, length: int) -> bytes:
        file.seek(base + offset)
        return file.read(length)

    try:
        return signature_of_log(read_at, size, rules)
    finally:
        file.seek(here)


def signature_id(signature: str) -> str:
    """A short stable ID of a signature's text, for addresses: 16 hexadecimal digits."""
    return hashlib.sha256(signature.encode("utf-8", "surrogatepass")).hexdigest()[:16]
