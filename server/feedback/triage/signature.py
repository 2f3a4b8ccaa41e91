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

# A failure line further back than this did not end the run: the crash that did would have
# logged after it. 16 KiB is some 200 lines of a usual log.
TAIL_BYTES = 16 << 10
# The program reads the log in text mode into a buffer of the file's length, so every CR LF
# it turns into LF leaves one NUL at the end: up to half the file. Past this much padding
# the log is called not text rather than read on.
MAX_NUL_PADDING = 16 << 20
READ_BACK_CHUNK = 1 << 20
# What is read first: enough for the last lines of nearly every log.
QUICK_BYTES = 4 << 10
# The tail is searched from its end in windows that start at this size and grow fourfold
# up to the last size: the failure is nearly always among the last few lines.
WINDOW_BYTES = (512, 16 << 10)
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
NO_LOG = "(no log)"  # a report stored without a log part

_CONTROL_BYTES = bytes(b for b in range(32) if b not in b"\t\n\v\f\r\x1b") + b"\x7f"
_ANSI = re.compile(r"\x1b\[[0-9;?]*[ -/]*[@-~]|\x1b")
_KEPT = re.compile("[\U000F0000-\U000FFFFD]")
_SPACE = re.compile(r"\s+")
_LINE_BREAK = re.compile(r"\r\n|\r|\n")

# The built-in masks, in the order they apply: each sees what the ones before left, so the
# wider forms (a URL, a GUID, a date with its time, a quoted string holding a path) go first
# and leave a placeholder that no later mask touches. A mask runs only on a line that holds
# one of its characters: most lines need few of them, and each pass costs microseconds.
_DIR = r'[^\\/:*?"<>|\r\n]*[\\/]'
_NAME = r'[^\\/:*?"<>|\s,;()\[\]]*'
_DIGITS = "0123456789"
_BUILTIN_MASKS: list[tuple[Pattern[str], str, str]] = [
    (re.compile(p, re.IGNORECASE), r, g)
    for p, r, g in [
        (r"\b[a-z][a-z0-9+.-]*://[^\s\"'<>]+", "<url>", "/"),
        (r"\{?\b[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\b\}?", "<guid>", "-"),
        # 2026-12-15, 2026-12-15T20:33:11.123Z, 15.12.2026 20:33, 20:33:11,345, 20:33 (a dotted
        # date needs its four-digit year, or versions such as 1.2.10 would be dates)
        (
            r"(?<![\w.:])(?:(?:\d{4}-\d{1,2}-\d{1,2}|[0-3]?\d[./][01]?\d[./]\d{4})"
            r"(?:[T ]\d{1,2}:\d{2}(?::\d{2})?(?:[.,]\d+)?)?|[0-2]?\d:[0-5]\d(?::[0-5]\d)?(?:[.,]\d+)?)"
            r"(?:\s?(?:Z|UTC|[+-]\d{2}:?\d{2})\b)?(?![\w:]|\.\d)",
            "<time>",
            ":-./",
        ),
        (
            r'"[^"\r\n]*"|(?<![\w\'])\'[^\'\r\n]*\'(?!\w)|«[^»\r\n]*»|“[^”\r\n]*”|„[^“”\r\n]*[“”]',
            "<str>",
            "\"'«“„",
        ),
        # C:\Program Files (x86)\Game\x.dll, \\server\share\x, data\textures\a.dds
        (rf"(?<!\w)[a-z]:[\\/](?:{_DIR})*{_NAME}", "<path>", ":"),
        (r"\\\\[\w.$-]+(?:\\[\w.$ -]*)+", "<path>", "\\"),
        (r"(?<![\w\\])[\w.$-]++(?:\\[\w.$-]++)+", "<path>", "\\"),
        # /home/x/core.log, /core.log, ./x, data/textures/a.dds, a/b.txt (not and/or, TCP/IP)
        (
            r"(?<![\w/<>.])(?:\.{1,2})?/(?:[\w.+-]+/)+[\w.+-]*|(?<![\w/<>])/[\w+-]+\.\w{1,8}\b",
            "<path>",
            "/",
        ),
        (
            r"(?<![\w/<>])[\w.+-]+(?:/[\w.+-]+){2,}|(?<![\w/<>])[\w+-]+/[\w.+-]*\.[a-z]\w{0,7}\b",
            "<path>",
            "/",
        ),
        (r"\b0x[0-9a-f]+\b", "<hex>", _DIGITS),
        # A bare address (0041A2B3) is a number like 00401000 beside it, whether or not it
        # happens to hold a letter: both become <n>.
        (r"(?<![\w-])(?=[0-9a-f]*\d)[0-9a-f]{8,16}(?![\w-])", "<n>", _DIGITS),
        (r"(?<!\w)\d+[x×]\d+(?!\w)", "<n>x<n>", "x×"),  # 1024x768
        (r"(?<!\w)\d+(?:[.,]\d+)*", "<n>", _DIGITS),
    ]
]


class RulesError(ValueError):
    """A rules file that cannot be used; the message names the file and line."""


@dataclass(frozen=True)
class Rules:
    failure: tuple[Pattern[str], ...]
    keep: tuple[Pattern[str], ...] = ()
    masks: tuple[tuple[Pattern[str], str], ...] = ()
    source: str = "(rules)"
    keep_any: Pattern[str] | None = field(default=None, compare=False, repr=False)
    # For each failure pattern, words one of which a matching line holds (lower case);
    # None when some pattern has none, and every line must then go through the patterns.
    words: tuple[tuple[str, ...], ...] | None = field(default=None, compare=False, repr=False)
    # Those words that are ASCII, as bytes (see cannot_match).
    ascii_words: tuple[bytes, ...] = field(default=(), compare=False, repr=False)

    def marks_failure(self, line: str) -> bool:
        return any(p.search(line) for p in self.failure)

    def cannot_match(self, data: bytes) -> bool:
        """True when no line of data (raw log bytes) can mark a failure, told without
        decoding it: ASCII text decodes and lowers the same as bytes, so a failure line
        would hold one of the words in ASCII, and a word with other letters cannot be
        there at all. False whenever that cannot be told this way."""
        if self.words is None or not data.isascii():
            return False
        lowered = data.lower()
        return not any(w in lowered for w in self.ascii_words)


def _required_words(pattern: Pattern[str]) -> tuple[str, ...] | None:
    """Words of at least two letters one of which every match of the pattern holds, or
    None when the pattern has none that can be told."""
    try:
        import re._parser as parser  # Python 3.11 on
    except ImportError:  # pragma: no cover
        import sre_parse as parser  # type: ignore
    constants = parser  # the opcodes are re-exported there

    def words_of(items) -> list[str] | None:
        # Every literal run of a sequence is in every match; the longest makes the fewest
        # false leads. A group or an alternation counts through its own best words.
        candidates: list[list[str]] = []
        word = ""
        for op, arg in items:
            if op is constants.LITERAL:
                word += chr(arg)
                continue
            if word:
                candidates.append([word])
                word = ""
            if op is constants.SUBPATTERN:
                inner = words_of(arg[-1])
                if inner:
                    candidates.append(inner)
            elif op is constants.BRANCH:
                found = [words_of(branch) for branch in arg[1]]
                if all(found):
                    candidates.append([w for f in found for w in f])
        if word:
            candidates.append([word])
        candidates = [c for c in candidates if min(map(len, c)) >= 2]
        if not candidates:
            return None
        return [w.lower() for w in max(candidates, key=lambda c: min(map(len, c)))]

    try:
        found = words_of(parser.parse(pattern.pattern, pattern.flags))
    except Exception:  # an odd construct: no short cut for this pattern
        return None
    return tuple(found) if found else None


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
                raise RulesError(
                    f"{where}: unknown section {line}; the sections are "
                    + ", ".join(f"[{s}]" for s in _SECTIONS)
                )
            continue
        placeholder = None
        if section == "mask":
            head, _, line = line.partition(" ")
            placeholder, line = head, line.strip()
            if not line:
                raise RulesError(
                    f"{where}: a mask is a placeholder, spaces, then a pattern, "
                    f"e.g. <player>  \\bplayer=\\S+"
                )
        try:
            pattern = re.compile(line, re.IGNORECASE)
        except re.error as e:
            raise RulesError(f"{where}: not a regular expression ({e}): {line}") from None
        if pattern.search("") is not None:
            raise RulesError(
                f"{where}: the pattern matches an empty line, so it would match "
                f"every line: {line}"
            )
        found[section].append((pattern, placeholder) if section == "mask" else pattern)
    words = tuple(_required_words(p) for p in found["failure"])
    keep_any = None
    if found["keep"]:
        # Kept texts are set aside by one pass; a group reference would change meaning in it.
        if any(re.search(r"\\[1-9]|\(\?P=|\(\?\(", p.pattern) for p in found["keep"]):
            raise RulesError(f"{source}: [keep] patterns cannot refer back to a group")
        keep_any = re.compile("|".join(f"(?:{p.pattern})" for p in found["keep"]), re.IGNORECASE)
    words = None if any(w is None for w in words) else words
    return Rules(
        tuple(found["failure"]),
        tuple(found["keep"]),
        tuple(found["mask"]),
        source,
        keep_any,
        words,
        tuple(w.encode() for ws in words or () for w in ws if w.isascii()),
    )


def load_rules(path: str | Path | None = None) -> Rules:
    """The rules of a file (the shipped defaults without one). RulesError if it cannot be
    read or used."""
    path = Path(path) if path is not None else DEFAULT_RULES_FILE
    try:
        text = path.read_bytes().decode("utf-8-sig")
    except OSError as e:
        raise RulesError(f"{path}: cannot read the signature rules: {e.strerror or e}") from None
    except UnicodeDecodeError as e:
        raise RulesError(
            f"{path}: the signature rules are not UTF-8 text ({e.reason} " f"at byte {e.start})"
        ) from None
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

    if rules.keep_any is not None:
        line = rules.keep_any.sub(keep, line)
    for pattern, placeholder in rules.masks:
        line = pattern.sub(placeholder.replace("\\", "\\\\"), line)
    chars = set(line)
    for pattern, placeholder, guard in _BUILTIN_MASKS:
        if not chars.isdisjoint(guard):
            line = pattern.sub(placeholder, line)
            chars = set(line)
    if kept:
        line = _KEPT.sub(lambda m: kept[ord(m.group(0)) - 0xF0000], line)
    # Other controls, direction marks included, would make one text look like another.
    line = (
        "".join(c if c.isprintable() or c == " " else " " for c in line)
        if not line.isprintable()
        else line
    )
    line = _SPACE.sub(" ", line).strip()
    if len(line) > MAX_SIGNATURE_CHARS:
        line = line[: MAX_SIGNATURE_CHARS - 1].rstrip() + "…"
    return line


def decode_tail(tail: bytes, check: bool = True) -> str | None:
    """The text of a log's tail, or None when it is not text (told only with check)."""
    if not tail:
        return ""
    if check:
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


def _line_at(text: str, pos: int) -> tuple[int, int]:
    start = max(text.rfind("\n", 0, pos), text.rfind("\r", 0, pos)) + 1
    ends = [e for e in (text.find("\n", pos), text.find("\r", pos)) if e >= 0]
    return start, min(ends) if ends else len(text)


def _last_failure_line(text: str, rules: Rules) -> str | None:
    """The last line of text that marks a failure."""
    if rules.words is None:
        for line in reversed(_LINE_BREAK.split(text)):
            if rules.marks_failure(line[:MAX_LINE_CHARS]):
                return line[:MAX_LINE_CHARS]
        return None
    # Find the last place a rule's word occurs, then try the rules on that line only:
    # a few string searches instead of every pattern on every line.
    lowered = text.replace("\u0130", "I").lower()  # one character each, as the patterns see it
    # A forward search is several times faster than a backward one: rule out the words
    # that are not there at all first.
    present = [
        (pattern, [w for w in words if w in lowered])
        for pattern, words in zip(rules.failure, rules.words)
    ]
    present = [(pattern, words) for pattern, words in present if words]
    end = len(text)
    while end > 0 and present:
        best = max(lowered.rfind(w, 0, end) for _, words in present for w in words)
        if best < 0:
            return None
        start, stop = _line_at(text, best)
        line = text[start:stop][:MAX_LINE_CHARS]
        lowered_line = lowered[start:stop]
        if any(p.search(line) for p, words in present if any(w in lowered_line for w in words)):
            return line
        end = start
    return None


def _last_nonempty_line(text: str) -> str | None:
    text = text.rstrip()
    if not text:
        return None
    start, _ = _line_at(text, len(text))
    return text[start:][:MAX_LINE_CHARS]


def signature_of_tail(tail: bytes, rules: Rules | None = None) -> str:
    """The signature of a log's tail: its last bytes before any NUL padding, from a line start."""
    rules = rules or default_rules()
    found, fallback = _search(tail, rules, len(tail), None)
    return found if found is not None else _fallback(fallback, rules)


def _fallback(line: str | None, rules: Rules) -> str:
    return (normalise(line, rules) or EMPTY_LOG) if line else EMPTY_LOG


def _search(
    tail: bytes, rules: Rules, end: int, fallback: str | None, check: bool = True
) -> tuple[str | None, str | None]:
    """Searches tail[:end] a window at a time from its end: the failure is nearly always
    among the last lines, and all of it costs only when no line names one. Returns the
    signature of the last failure line, if any, and the last non-empty line (fallback, if
    one was found already after end). With check, the last window tells whether the log is
    text: pass it for the log's end."""
    window = WINDOW_BYTES[0]
    hopeless = checked = False
    while end > 0:
        if hopeless and fallback is not None:
            return None, fallback
        start = max(0, end - window)
        window = min(window * 4, WINDOW_BYTES[1])
        if start > 0:
            # Windows begin at a line, so that no line or character is cut between two.
            newline = tail.find(b"\n", start, end)
            start = newline + 1 if 0 <= newline < end - 1 else 0
        # Controls further back than the end are shown as spaces, if the signature comes
        # from there.
        text = decode_tail(tail[start:end], check=check)
        check = False
        if text is None:
            return NOT_TEXT, None
        line = None if hopeless else _last_failure_line(text, rules)
        if line is not None:
            return normalise(line, rules) or EMPTY_LOG, None
        if fallback is None:
            fallback = _last_nonempty_line(text)
        end = start
        if not checked and end > 0:
            # Not in the last window: the log may name no failure at all, the worst case,
            # where every window would be searched in vain. When the rest is sure to hold
            # none, only the windows up to the last non-empty line are read.
            checked = True
            hopeless = rules.cannot_match(tail[:end])
    return None, fallback


def _end_of_text(read_at: Callable[[int, int], bytes], size: int) -> tuple[int, int, bytes] | None:
    """Where the log ends before its NUL padding, with the last bytes read (their start and
    them); None when it is NUL bytes only, or more padding than is looked past."""
    end = size
    while end > 0:
        start = max(0, end - (QUICK_BYTES if end == size else READ_BACK_CHUNK))
        chunk = read_at(start, end - start).rstrip(b"\0")
        if chunk:
            return start, start + len(chunk), chunk
        end = start
        if size - end > MAX_NUL_PADDING:
            return None
    return None


def _tail_from(read_at: Callable[[int, int], bytes], end: int) -> bytes:
    start = max(0, end - TAIL_BYTES)
    tail = read_at(start, end - start)
    if start > 0:
        # The first line was cut: drop it, or, if the tail is one line, its cut character.
        newline = tail.find(b"\n")
        if 0 <= newline < len(tail) - 1:
            tail = tail[newline + 1 :]
        else:
            tail = tail.lstrip(bytes(range(0x80, 0xC0)))
    return tail


def signature_of_log(
    read_at: Callable[[int, int], bytes], size: int, rules: Rules | None = None
) -> str:
    """The signature of a stored log of `size` bytes, read only at its end through
    read_at(offset, length): a storage engine can pass a blob read here."""
    if size == 0:
        return EMPTY_LOG
    found = _end_of_text(read_at, size)
    if found is None:
        return NOT_TEXT
    rules = rules or default_rules()
    start, end, last = found
    if start == 0:
        return signature_of_tail(last, rules)
    # The last few KiB usually name the failure; the rest of the tail is read only if they
    # do not, and what they held is not searched again.
    newline = last.find(b"\n")
    if not 0 <= newline < len(last) - 1:
        return signature_of_tail(_tail_from(read_at, end), rules)
    quick = last[newline + 1 :]
    signature, fallback = _search(quick, rules, len(quick), None)
    if signature is not None:
        return signature
    tail = _tail_from(read_at, end)
    if len(tail) > len(quick):  # the quick part is the tail's end, from a line start
        signature, fallback = _search(tail, rules, len(tail) - len(quick), fallback, check=False)
    return signature if signature is not None else _fallback(fallback, rules)


def signature_of_bytes(log: bytes | bytearray | memoryview, rules: Rules | None = None) -> str:
    view = memoryview(log)
    return signature_of_log(
        lambda offset, length: bytes(view[offset : offset + length]), len(view), rules
    )


def signature_of_file(
    file: BinaryIO, size: int | None = None, rules: Rules | None = None, start: int | None = None
) -> str:
    """The signature of a log in a seekable binary file: from `start` (the file's position
    when None) for `size` bytes (to the end when None). The file's position is restored, so
    the intake can take the signature of the log part before the store reads it."""
    if not file.seekable():
        raise ValueError("the signature is read from the log's end: the file must be seekable")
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
