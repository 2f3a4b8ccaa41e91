"""Runtime families of a report's inventory, their shares, and which ones a signature's
machines lack far more often than the others.

The program reports each installed Visual C++ runtime package as one element of the "vc"
array of its runtime document: {"guid", "name", "mscver", "arch", "revision"}. What a
program needs is a family and an architecture (the 2013 runtime for x86), not a revision:
every revision of a family serves the same programs. The 2015 runtime and the later ones
(2017 on, version 14.1x) are one family: they ship the same DLLs, a later one replaces an
earlier one in place, and each serves programs built with any of them.

Rule for marking a runtime whose absence is over-represented in a signature: its absence is
compared between the signature's reports and the other reports of the window, and marked
when all three hold:
- at least MIN_ABSENT of the signature's reports lack it (a handful proves nothing);
- they lack it at least MIN_RATIO times as often as the others (a difference that matters);
- a one-sided two-proportion z-test (pooled) gives z >= MIN_Z, a chance of under 1 in 2,000
  that so large a gap comes from the luck of the draw; strict, since one page tests every
  family against the signature.
Reports whose inventory could not be read are counted in neither share. The test is best
run over machines (distinct senders) rather than reports: see runtime_shares.
"""
from __future__ import annotations

import json
import math
import re
from collections import Counter
from typing import Iterable, NamedTuple

MIN_ABSENT = 5
MIN_RATIO = 2.0
MIN_Z = 3.29
# A runtime document larger than this is not parsed: the program's own are a few KiB.
MAX_DOCUMENT_BYTES = 1 << 20


class Family(NamedTuple):
    key: str  # for addresses and storage: "vc14-x86"
    label: str  # for people: "Visual C++ 2015-2022 x86"


_VERSIONS = [  # (first mscver of the family, its major version, its years), ascending
    (1400, 8, "2005"),
    (1500, 9, "2008"),
    (1600, 10, "2010"),
    (1700, 11, "2012"),
    (1800, 12, "2013"),
    (1900, 14, "2015-2022"),
]
_ARCHES = {"x86": "x86", "x64": "x64", "ia64": "IA64"}
# The families of the product table the program walks, in its order.
FAMILIES: tuple[Family, ...] = tuple(
    Family(f"vc{major}-{arch.lower()}", f"Visual C++ {years} {arch}")
    for _, major, years in _VERSIONS
    for arch in ("x86", "x64", "IA64")
    if not (major >= 11 and arch == "IA64")
)
_BY_KEY = {f.key: f for f in FAMILIES}
_NAME_VERSION = re.compile(r"\b(\d{1,2})\.(\d)\b")


def family(key: str) -> Family | None:
    return _BY_KEY.get(key)


def _major(entry: dict) -> int | None:
    mscver = entry.get("mscver")
    if isinstance(mscver, str) and mscver.isdigit():
        mscver = int(mscver)
    if not isinstance(mscver, int) or isinstance(mscver, bool):
        # An element without the number: the version in its name, "MSVC++ 14.1 (2017)".
        name = entry.get("name")
        found = _NAME_VERSION.search(name) if isinstance(name, str) else None
        major = int(found.group(1)) if found else None
        return major if any(major == m for _, m, _ in _VERSIONS) else None
    if mscver >= 2000:  # a toolset this table does not know yet
        return None
    for first, major, _ in reversed(_VERSIONS):
        if mscver >= first:
            return major
    return None


def families_of(document: bytes | str | None) -> frozenset[str] | None:
    """The keys of the families in a runtime document, or None when it cannot be read (not
    JSON, not an object, no "vc" array); elements that are not a known runtime are left out."""
    if document is None or len(document) > MAX_DOCUMENT_BYTES:
        return None
    try:
        parsed = json.loads(document)
    except (ValueError, RecursionError):
        return None
    if not isinstance(parsed, dict) or not isinstance(parsed.get("vc"), list):
        return None
    found = set()
    for entry in parsed["vc"]:
        if not isinstance(entry, dict) or not isinstance(entry.get("arch"), str):
            continue
        arch = _ARCHES.get(entry["arch"].lower())
        major = _major(entry)
        if arch and major:
            key = f"vc{major}-{arch.lower()}"
            if key in _BY_KEY:
                found.add(key)
    return frozenset(found)


class FamilyCounts(NamedTuple):
    """Of a set of reports: how many have a readable inventory, and how many of those have
    each family. A storage engine can fill this from its own counts."""

    known: int
    have: dict[str, int]


def count_families(inventories: Iterable[frozenset[str] | None]) -> FamilyCounts:
    known = 0
    have: Counter[str] = Counter()
    for found in inventories:
        if found is None:
            continue
        known += 1
        have.update(found)
    return FamilyCounts(known, dict(have))


class RuntimeShare(NamedTuple):
    family: Family
    have: int  # of the signature's reports with a readable inventory
    known: int
    share: float | None  # have / known, None without any
    window_have: int  # the same over all reports of the window
    window_known: int
    window_share: float | None
    z: float | None  # of the absence among the signature's reports against the others
    marked: bool  # absence clearly over-represented


def absence_z(absent: int, known: int, other_absent: int, other_known: int) -> float | None:
    """One-sided two-proportion z statistic (pooled) that the first group lacks a runtime
    more often than the second; None when it cannot be told."""
    if known <= 0 or other_known <= 0:
        return None
    pooled = (absent + other_absent) / (known + other_known)
    variance = pooled * (1 - pooled) * (1 / known + 1 / other_known)
    if variance <= 0:
        return None
    return (absent / known - other_absent / other_known) / math.sqrt(variance)


def is_marked(absent: int, known: int, other_absent: int, other_known: int) -> bool:
    """The rule of this module's header comment."""
    if absent < MIN_ABSENT or known <= 0 or other_known <= 0:
        return False
    rate, other_rate = absent / known, other_absent / other_known
    if rate < MIN_RATIO * other_rate:
        return False
    z = absence_z(absent, known, other_absent, other_known)
    return z is not None and z >= MIN_Z


def runtime_shares(
    signature: FamilyCounts,
    window: FamilyCounts,
    signature_machines: FamilyCounts | None = None,
    window_machines: FamilyCounts | None = None,
) -> list[RuntimeShare]:
    """For every family: the share of the signature's reports that have it beside the share
    of all reports of the window (which include the signature's), and the mark. For the
    window's own page pass the window as both.

    The mark is best taken over machines (distinct senders, each with its latest inventory)
    when the caller can count them: one machine that crashes twenty times is one machine,
    and its reports are not twenty independent draws. Without them it is taken over reports."""
    rows = []
    marks_from = (
        (signature_machines, window_machines)
        if signature_machines is not None and window_machines is not None
        else (signature, window)
    )
    for fam in FAMILIES:
        have = signature.have.get(fam.key, 0)
        window_have = window.have.get(fam.key, 0)
        rows.append(
            RuntimeShare(
                fam,
                have,
                signature.known,
                have / signature.known if signature.known else None,
                window_have,
                window.known,
                window_have / window.known if window.known else None,
                *_test(fam.key, *marks_from),
            )
        )
    return rows


def _test(key: str, part: FamilyCounts, whole: FamilyCounts) -> tuple[float | None, bool]:
    other_known = whole.known - part.known
    have = part.have.get(key, 0)
    absent = part.known - have
    other_absent = other_known - (whole.have.get(key, 0) - have)
    return (
        absence_z(absent, part.known, other_absent, other_known),
        is_marked(absent, part.known, other_absent, other_known),
    )


# Storage: a report's families as one integer column, a bit per family in FAMILIES order
# (NULL for an unreadable inventory). Both engines then filter with (families & bit) != 0
# and count every share of a window in one query, a SUM per family.
def family_bit(key: str) -> int:
    """The bit of a family; KeyError for an unknown key."""
    return 1 << [f.key for f in FAMILIES].index(key) if key in _BY_KEY else _unknown(key)


def _unknown(key: str) -> int:
    raise KeyError(f"unknown runtime family {key!r}")


def family_bits(families: frozenset[str] | None) -> int | None:
    if families is None:
        return None
    bits = 0
    for key in families:
        bits |= family_bit(key)
    return bits


def families_from_bits(bits: int | None) -> frozenset[str] | None:
    if bits is None:
        return None
    return frozenset(f.key for i, f in enumerate(FAMILIES) if bits >> i & 1)


def counts_from_sums(known: int, sums: dict[str, int] | list[int]) -> FamilyCounts:
    """FamilyCounts from a query's counts: by key, or a list in FAMILIES order."""
    if isinstance(sums, list):
        sums = {f.key: n for f, n in zip(FAMILIES, sums)}
    return FamilyCounts(known, {k: int(n) for k, n in sums.items() if n})
