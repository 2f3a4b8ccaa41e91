"""Runtime families from the program's runtime document, their shares over a seeded set of
reports with figures worked out by hand, and the rule that marks an over-represented absence."""
import json
import sqlite3

import pytest

from feedback.triage import runtimes as rt


def entry(name, mscver, arch, revision="", guid="{74D0E5DB-B326-4DAE-A6B2-445B9DE1836E}"):
    return {"arch": arch, "guid": guid, "mscver": mscver, "name": name, "revision": revision}


def document(*entries):
    return json.dumps({"dotnet": [], "vc": list(entries)}, separators=(",", ":")).encode()


VC14_X86 = entry("MSVC++ 14.0 (2015)", 1900, "x86", "14.0.24215.1")
VC141_X86 = entry("MSVC++ 14.1 (2017)", 1910, "x86", "14.11.25325 - Minimum runtime")
VC14_X64 = entry("MSVC++ 14.1 (2017)", 1910, "x64", "14.12.25810")
VC12_X86 = entry("MSVC++ 12.0 (2013)", 1800, "x86", "12.0.30501")


@pytest.mark.parametrize(
    "doc,families",
    [
        (document(VC14_X86, VC141_X86, VC14_X64), {"vc14-x86", "vc14-x64"}),
        (
            document(entry("MSVC++ 8.0 (2005)", 1400, "IA64", "SP1"), VC12_X86),
            {"vc8-ia64", "vc12-x86"},
        ),
        (document(), set()),
        # The number as text, the family from the name alone, arch in another case.
        (
            document(
                {"arch": "X64", "mscver": "1600"}, {"arch": "x86", "name": "MSVC++ 9.0 (2008)"}
            ),
            {"vc10-x64", "vc9-x86"},
        ),
        # Elements that are no known runtime are left out, the rest still counts.
        (
            document(
                "x",
                None,
                {"arch": "arm64", "mscver": 1900},
                {"arch": "x86", "mscver": 2100},
                {"arch": "x86"},
                {"arch": 5, "mscver": 1900},
                {"arch": "x86", "mscver": True},
                VC12_X86,
            ),
            {"vc12-x86"},
        ),
        (b'{"dotnet":[],"vc":[', None),
        (b"not json", None),
        (b"[]", None),
        (b'{"vc": {}}', None),
        (b"\xff\xfe", None),
        (b"[" * 100000, None),
        (b'{"vc": []}' + b" " * rt.MAX_DOCUMENT_BYTES, None),
        (None, None),
        ('{"vc":[{"arch":"x86","mscver":1910}]}', {"vc14-x86"}),
    ],
)
def test_families_of_a_document(doc, families):
    found = rt.families_of(doc)
    assert (None if found is None else set(found)) == families


def test_every_family_of_the_product_table_is_known():
    assert [f.label for f in rt.FAMILIES][-2:] == [
        "Visual C++ 2015-2022 x86",
        "Visual C++ 2015-2022 x64",
    ]
    assert len(rt.FAMILIES) == 15
    assert rt.family("vc12-x64").label == "Visual C++ 2013 x64"
    assert rt.family("nope") is None


def seeded():
    """A window of 104 reports: 22 of the signature (2 with an unreadable inventory) and 82
    others (2 unreadable). vc14-x86: the signature's lack it 12 of 20 times, the others 8 of
    80. vc14-x64: 1 of 20 against 40 of 80. vc12-x86: 6 of 20 against 12 of 80."""

    def reports(n, lacks):
        out = []
        for i in range(n):
            fams = {"vc14-x86", "vc14-x64", "vc12-x86"} - {
                k for k, count in lacks.items() if i < count
            }
            out.append(frozenset(fams))
        return out

    sig = reports(20, {"vc14-x86": 12, "vc14-x64": 1, "vc12-x86": 6}) + [None, None]
    others = reports(80, {"vc14-x86": 8, "vc14-x64": 40, "vc12-x86": 12}) + [None, None]
    return sig, sig + others


def test_shares_and_marks_on_a_seeded_set():
    sig, window = seeded()
    rows = {
        r.family.key: r
        for r in rt.runtime_shares(rt.count_families(sig), rt.count_families(window))
    }
    assert len(rows) == 15
    r = rows["vc14-x86"]
    assert (r.have, r.known, r.share) == (8, 20, 0.4)
    assert (r.window_have, r.window_known, r.window_share) == (80, 100, 0.8)
    # Pooled absence 20/100; se = sqrt(0.2 * 0.8 * (1/20 + 1/80)) = 0.1; z = (0.6 - 0.1) / 0.1.
    assert r.z == pytest.approx(5.0) and r.marked
    r = rows["vc14-x64"]  # present more often than elsewhere
    assert (r.have, r.share, r.window_have, r.window_share) == (19, 0.95, 59, 0.59)
    assert r.z < 0 and not r.marked
    r = rows["vc12-x86"]  # twice as often absent, but 6 of 20 is within chance
    assert (r.have, r.window_have) == (14, 82)
    assert r.z == pytest.approx(0.15 / (0.18 * 0.82 * 0.0625) ** 0.5) and round(r.z, 2) == 1.56
    assert not r.marked
    r = rows["vc8-x86"]  # nobody has it: no difference to tell
    assert (r.have, r.share, r.window_share, r.z, r.marked) == (0, 0.0, 0.0, None, False)


def test_the_window_against_itself_marks_nothing():
    _, window = seeded()
    counts = rt.count_families(window)
    assert not any(r.marked for r in rt.runtime_shares(counts, counts))


def test_no_readable_inventory_gives_no_shares():
    rows = rt.runtime_shares(rt.count_families([None]), rt.count_families([None, frozenset()]))
    assert all(r.share is None and r.known == 0 and not r.marked for r in rows)
    assert rows[0].window_share == 0.0


@pytest.mark.parametrize(
    "absent,known,other_absent,other_known,marked",
    [
        (5, 5, 0, 100, True),  # every one of the signature's lacks what everyone else has
        (4, 4, 0, 100, False),  # too few to tell
        (60, 100, 40, 100, False),  # z = 2.83 and under twice as often
        (600, 1000, 400, 1000, False),  # z = 8.9 but only 1.5 times as often
        (30, 100, 10, 100, True),  # 3 times as often, z = 3.54
        (12, 40, 6, 40, False),  # twice as often, z = 1.61
        (5, 10, 0, 0, False),  # no other reports to compare with
    ],
)
def test_the_mark_rule(absent, known, other_absent, other_known, marked):
    assert rt.is_marked(absent, known, other_absent, other_known) is marked


def test_the_mark_is_taken_over_machines_when_they_are_given():
    sig, window = seeded()
    reports = rt.count_families(sig), rt.count_families(window)
    # The signature's 12 reports without vc14-x86 came from 2 machines: too few to mark.
    machines_sig = rt.FamilyCounts(6, {"vc14-x86": 4, "vc14-x64": 6, "vc12-x86": 6})
    machines_window = rt.FamilyCounts(60, {"vc14-x86": 54, "vc14-x64": 40, "vc12-x86": 50})
    rows = {r.family.key: r for r in rt.runtime_shares(*reports, machines_sig, machines_window)}
    assert (rows["vc14-x86"].share, rows["vc14-x86"].window_share) == (0.4, 0.8)  # still of reports
    assert not rows["vc14-x86"].marked
    assert rows["vc14-x86"].z == pytest.approx(rt.absence_z(2, 6, 4, 54))


def test_families_as_bits_for_storage():
    assert rt.family_bit("vc8-x86") == 1 and rt.family_bit("vc14-x64") == 1 << 14
    with pytest.raises(KeyError, match="unknown runtime family"):
        rt.family_bit("vc99-x86")
    assert rt.family_bits(None) is None and rt.family_bits(frozenset()) == 0
    both = frozenset({"vc14-x86", "vc12-x64"})
    assert rt.family_bits(both) == (1 << 13) | (1 << 12)
    assert rt.families_from_bits(rt.family_bits(both)) == both
    assert rt.families_from_bits(None) is None


def test_shares_from_an_engines_sums_match_counting_in_python():
    sig, window = seeded()
    db = sqlite3.connect(":memory:")
    db.execute("CREATE TABLE r (sig INTEGER, families INTEGER)")
    db.executemany(
        "INSERT INTO r VALUES (?, ?)",
        [(i < len(sig), rt.family_bits(f)) for i, f in enumerate(window)],
    )
    sums = ", ".join(f"SUM((families & {rt.family_bit(f.key)}) != 0)" for f in rt.FAMILIES)
    for where, python in (("sig", sig), ("1", window)):
        known, *row = db.execute(f"SELECT COUNT(families), {sums} FROM r WHERE {where}").fetchone()
        assert rt.counts_from_sums(known, row) == rt.count_families(python)
