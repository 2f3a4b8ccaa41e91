"""Signatures of log tails: one failure at other addresses, times and paths groups into one
signature, different failures stay apart, and odd logs get a signature that says what they are."""
import io
import itertools

import pytest

from feedback.triage import signature as sig

# (group, log, signature): logs of one group are one failure seen on other machines or runs.
TABLE = [
    (
        "av",
        b"[08:00:01] engine: started\r\n[08:00:02] fatal: access violation at 0x0041A2B3\r\n",
        "[<time>] fatal: access violation at <hex>",
    ),
    (
        "av",
        b"[23:59:58] engine: started\n[23:59:59] fatal: access violation at 0x7ffe0010\n",
        "[<time>] fatal: access violation at <hex>",
    ),
    (
        "exc",
        b"2026-12-15 20:33:12.456 Exception 0xC0000005 at 0041A2B3 in "
        b"C:\\Program Files (x86)\\Game\\bin\\render.dll\n",
        "<time> Exception 0xC0000005 at <n> in <path>",
    ),
    (
        "exc",
        b"2027-01-02T03:04:05Z Exception 0xC0000005 at 00401000 in D:\\Games\\Game\\render.dll\n",
        "<time> Exception 0xC0000005 at <n> in <path>",
    ),
    (
        "so",
        b"2026-12-15 20:33:12.456 Exception 0xC00000FD at 0041A2B3 in C:\\Game\\render.dll\n",
        "<time> Exception 0xC00000FD at <n> in <path>",
    ),
    (
        "tex",
        b'load level 3\nFailed to load texture "data/textures/rock_01.dds" (1024x768)\n',
        "Failed to load texture <str> (<n>x<n>)",
    ),
    (
        "tex",
        b"Failed to load texture 'data/ui/icon.png' (800x600)\nplayer quit\n",
        "Failed to load texture <str> (<n>x<n>)",
    ),
    (
        "assert",
        b"Assertion failed: ptr != nullptr, file src/world/entity.cpp, line 412\n",
        "Assertion failed: ptr != nullptr, file <path>, line <n>",
    ),
    (
        "assert",
        b"Assertion failed: ptr != nullptr, file /build/src/world/entity.cpp, line 97\n\n\n",
        "Assertion failed: ptr != nullptr, file <path>, line <n>",
    ),
    (
        "assert-other",
        b"Assertion failed: count > 0, file src/world/entity.cpp, line 412\n",
        "Assertion failed: count > <n>, file <path>, line <n>",
    ),
    (
        "oom",
        b"Out of memory allocating 67108864 bytes\nshutting down\n",
        "Out of memory allocating <n> bytes",
    ),
    (
        "oom",
        b"Out of memory allocating 1048576 bytes\r\nshutting down\r\n",
        "Out of memory allocating <n> bytes",
    ),
    (
        "session",
        b"[1.5] crash in session {A49F249F-0C91-497F-86DF-B2585E8E76B7}\n",
        "[<n>] crash in session <guid>",
    ),
    (
        "session",
        b"[12.25] crash in session 6e8e85e8-ce4b-4ff5-91f7-04999c9fae6a\n",
        "[<n>] crash in session <guid>",
    ),
    (
        "ru",
        "[20:00:00] Ошибка: не удалось открыть файл C:\\Users\\Иван\\save.dat\n".encode(),
        "[<time>] Ошибка: не удалось открыть файл <path>",
    ),
    (
        "ru",
        "[07:15:42] Ошибка: не удалось открыть файл C:\\Users\\Пётр\\Мои игры\\save.dat\n".encode(),
        "[<time>] Ошибка: не удалось открыть файл <path>",
    ),
    (
        "ru-cp1251",
        "15.12.2026 20:00 Сбой видеокарты, код 7\n".encode("cp1251"),
        "<time> Сбой видеокарты, код <n>",
    ),
    (
        "ru-cp1251",
        "01.02.2027 08:30 Сбой видеокарты, код 12\n".encode("cp1251"),
        "<time> Сбой видеокарты, код <n>",
    ),
    ("jp", "エラー: シェーダー 12 の読み込みに失敗 (error)\n".encode(), "エラー: シェーダー <n> の読み込みに失敗 (error)"),
    (
        "d3d",
        b"CreateDevice failed: 0x8876086C D3DERR_INVALIDCALL\n",
        "CreateDevice failed: 0x8876086C D3DERR_INVALIDCALL",
    ),
    (
        "d3d-lost",
        b"Present failed: 0x88760868 D3DERR_DEVICELOST\n",
        "Present failed: 0x88760868 D3DERR_DEVICELOST",
    ),
    (
        "ansi",
        b"\x1b[31mERROR\x1b[0m net: timeout after 30000 ms talking to 10.0.0.7:443\n",
        "ERROR net: timeout after <n> ms talking to <n>:<n>",
    ),
    (
        "net",
        b"net error: lost 10.0.0.7:443 after 12.5.300 s\n",
        "net error: lost <n>:<n> after <n> s",
    ),
    (
        "net",
        b"net error: lost 192.168.100.20:27015 after 4 s\n",
        "net error: lost <n>:<n> after <n> s",
    ),
    (
        "net-time",
        b"net error: lost at 12:30 on 15.12.2026.\n",
        "net error: lost at <time> on <time>.",
    ),
    ("nomatch", b"loading\nworld ready in 1234 ms\n", "world ready in <n> ms"),
    ("nomatch", b"loading\r\nworld ready in 17 ms\r\n  \r\n", "world ready in <n> ms"),
    (
        "url",
        b"download error: https://cdn.example.com/patch/12/a.pak and/or TCP/IP reset\n",
        "download error: <url> and/or TCP/IP reset",
    ),
    ("pkg", b"error: bad package /opt/game/pkg/a.pak\n", "error: bad package <path>"),
    ("pkg", b"error: bad package /home/u/.game/b.pak\n", "error: bad package <path>"),
    ("empty", b"", "(empty log)"),
    ("empty", b"\r\n \n\t\n", "(empty log)"),
    ("binary", bytes(range(256)) * 64, "(log is not text)"),
    ("binary", b"\0" * 1000, "(log is not text)"),
    ("binary", "игра".encode("utf-16-le") * 200, "(log is not text)"),
    # The program's text-mode read leaves one NUL per CR LF at the end: padding, not data.
    ("padded", b"a\nfatal: bad state 5\n" + b"\0" * 200000, "fatal: bad state <n>"),
    ("padded", b"fatal: bad state 6\n\0\0", "fatal: bad state <n>"),
]


@pytest.mark.parametrize("group,log,expected", TABLE)
def test_signature_of_each_log(group, log, expected):
    assert sig.signature_of_bytes(log) == expected


def test_masking_never_merges_distinct_failures_of_the_table():
    by_group = {}
    for group, log, _ in TABLE:
        by_group.setdefault(group, set()).add(sig.signature_of_bytes(log))
    for group, found in by_group.items():
        assert len(found) == 1, (group, found)
    for (g1, s1), (g2, s2) in itertools.combinations(by_group.items(), 2):
        if {g1, g2} != {"empty"}:
            assert not (s1 & s2), (g1, g2, s1 & s2)


def test_only_the_tail_is_read_of_a_huge_log():
    head = b"fatal: something long ago\n" * 100000
    log = head + b"x" * 10 + b"\n" + b"ok " * 30000 + b"\nerror: the real one at 0x1234\n"
    reads = []

    def read_at(offset, length):
        reads.append((offset, length))
        return log[offset : offset + length]

    assert sig.signature_of_log(read_at, len(log)) == "error: the real one at <hex>"
    assert sum(length for _, length in reads) <= sig.QUICK_BYTES
    # No failure in the last lines: the rest of the tail is read, and no more.
    reads.clear()
    log += b"fine\n" * 2000
    assert sig.signature_of_log(read_at, len(log)) == "error: the real one at <hex>"
    assert sum(length for _, length in reads) <= sig.QUICK_BYTES + sig.TAIL_BYTES
    # A failure line before the tail is not found: the last line stands instead.
    assert sig.signature_of_bytes(head + b"plain line\n" * 10000) == "plain line"


def test_a_cut_first_line_of_the_tail_is_dropped():
    log = "ж".encode() * (sig.TAIL_BYTES) + b"\nlast\n"
    assert sig.signature_of_bytes(log) == "last"
    one_line = ("ж" * sig.TAIL_BYTES + " error 5").encode()
    assert sig.signature_of_bytes(one_line).endswith("…")


def test_file_object_from_its_position_is_read_and_position_restored():
    data = b"PREFIX" + b"a\nerror: boom 7\n" + b"SUFFIX-NOT-THE-LOG"
    f = io.BytesIO(data)
    f.seek(6)
    assert sig.signature_of_file(f, size=16) == "error: boom <n>"
    assert f.tell() == 6

    class Pipe(io.RawIOBase):
        def readable(self):
            return True

    with pytest.raises(ValueError, match="seekable"):
        sig.signature_of_file(Pipe())


def test_a_long_failure_line_is_cut_to_a_bounded_signature():
    s = sig.signature_of_bytes(b"error: " + b"word " * 10000 + b"\n")
    assert len(s) == sig.MAX_SIGNATURE_CHARS and s.endswith("…")


def test_control_and_direction_characters_do_not_reach_the_signature():
    s = sig.signature_of_bytes(("started\n" * 10 + "error: a\u202eb\x07c\n").encode())
    assert s == "error: a b c"


def test_signature_id_is_short_and_stable():
    assert sig.signature_id("(empty log)") == sig.signature_id("(empty log)")
    assert len(sig.signature_id("x")) == 16
    assert sig.signature_id("a") != sig.signature_id("b")
    assert sig.signature_id("x") == "2d711642b726b044"


def test_operator_rules_keep_and_mask(tmp_path):
    rules_file = tmp_path / "rules.txt"
    rules_file.write_text(
        "# mine\nboom\n[keep]\nlevel \\d+\n[mask]\n<player>  \\bplayer=\\S+\n", encoding="utf-8"
    )
    rules = sig.load_rules(rules_file)
    log = b"error: ignored\nBOOM on level 3 by player=alice at 12\nfine\n"
    assert sig.signature_of_bytes(log, rules) == "BOOM on level 3 by <player> at <n>"


@pytest.mark.parametrize(
    "text,message",
    [
        ("error\n[failure]\n(unclosed\n", "line 3: not a regular expression"),
        ("[faliure]\nerror\n", "line 1: unknown section [faliure]"),
        ("\n\nerror|\n", "line 3: the pattern matches an empty line"),
        ("[mask]\n<x>\n", "line 2: a mask is a placeholder"),
    ],
)
def test_a_bad_rules_file_is_refused_naming_the_line(tmp_path, text, message):
    rules_file = tmp_path / "rules.txt"
    rules_file.write_text(text, encoding="utf-8")
    with pytest.raises(sig.RulesError) as caught:
        sig.load_rules(rules_file)
    assert str(caught.value).startswith(f"{rules_file}, {message}")


def test_an_unreadable_rules_file_is_refused(tmp_path):
    with pytest.raises(sig.RulesError, match="cannot read"):
        sig.load_rules(tmp_path / "missing.txt")
    (tmp_path / "latin1.txt").write_bytes(b"\xe9rror\n")
    with pytest.raises(sig.RulesError, match="not UTF-8"):
        sig.load_rules(tmp_path / "latin1.txt")


def test_the_shipped_rules_load():
    rules = sig.load_rules()
    assert rules.failure and rules.keep_any is not None and rules.words is not None


def test_any_bytes_give_a_short_printable_signature():
    import random

    rng = random.Random(5)
    pieces = [
        b"error",
        b"\r\n",
        b"\n",
        b"\r",
        b"\0",
        b"\xff",
        b"\xd0",
        "ошибка".encode(),
        b"0x1F",
        b"C:\\a b\\c",
        b"/x/y",
        b'"',
        b"'",
        b"\x1b[1m",
        "\u202e".encode(),
        b" ",
        b"12:00",
        b"{A49F249F-0C91-497F-86DF-B2585E8E76B7}",
        b"\t",
        b"fail",
        b"\xef\xbf\xbd",
    ]
    for _ in range(2000):
        log = b"".join(
            rng.choice(pieces) if rng.random() < 0.8 else rng.randbytes(rng.randrange(1, 9))
            for _ in range(rng.randrange(0, 60))
        )
        s = sig.signature_of_bytes(log)
        assert s and len(s) <= sig.MAX_SIGNATURE_CHARS
        assert s.isprintable() and s == s.strip() and "  " not in s
        assert s == sig.signature_of_bytes(log)


def test_telling_beforehand_that_no_line_names_a_failure_changes_no_signature(monkeypatch):
    """A log whose tail is ASCII and holds none of the rules' words skips the search of its
    windows; every other log is searched as before. Both ways must agree on every log."""
    import random

    rng = random.Random(11)
    ordinary = [
        b"render: frame 812 drew 44 objects in 3.1 ms",
        b"net: ping 41 ms",
        b"",
        b"  ",
        b"world: loaded chunk 3,4",
        "Загрузка ресурсов: 40%".encode(),
        b"errand boy",
        b"terror",
    ]
    failures = [
        b"fatal: bad state 7",
        b"Unhandled exception at 0x0041A2B3",
        "Ошибка: файл".encode(),
        b"out of\tmemory",
        b"FAIL",
    ]
    for _ in range(300):
        pool = ordinary[:5] if rng.random() < 0.6 else ordinary  # ASCII and no word, or not
        lines = [rng.choice(pool) for _ in range(rng.randrange(0, 2500))]
        if rng.random() < 0.5 and lines:
            lines[rng.randrange(len(lines))] = rng.choice(
                failures
            )  # anywhere: quick part, tail, or before it
        log = rng.choice([b"\n", b"\r\n", b"\r"]).join(lines) + rng.choice([b"", b"\n", b"\0" * 40])
        quick = sig.signature_of_bytes(log)
        with monkeypatch.context() as m:
            m.setattr(sig.Rules, "cannot_match", lambda self, data: False)
            assert sig.signature_of_bytes(log) == quick
