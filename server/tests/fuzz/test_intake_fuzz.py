"""The server's form intake fuzzed with hypothesis: any body and Content-Type gives either
the four report parts exactly as sent or a refusal, at a cost in time and memory that grows
linearly with the input.

Run by `scripts/fuzz intake` (FUZZ_SECONDS sets the time budget; without it the module is
skipped, so the server's own test run does not fuzz). hypothesis stops at a number of
examples, not at a time, so each property runs in rounds of examples until its share of the
budget is spent; every round draws new examples, and a failing one is shrunk as usual.
"""
from __future__ import annotations

import io
import os
import time
import tracemalloc

import pytest
from hypothesis import HealthCheck, assume, given, settings, strategies as st

from feedback import intake as form_intake

SECONDS = float(os.environ.get("FUZZ_SECONDS", "0"))
pytestmark = pytest.mark.skipif(SECONDS <= 0, reason="fuzzing runs under scripts/fuzz intake")

REPORT_PARTS = ("info", "rts", "log", "comment")


def intake(content_type: str, body: bytes):
    """The intake under test, the one place that knows where it lives: the parts of an
    accepted report as (name, filename, content type, data) in the order they came, or None
    for a refusal. The body is read the way the service reads a request, in pieces."""
    stream = io.BytesIO(body)
    try:
        with form_intake.read_form(content_type, stream.read, len(body)) as parts:
            return [(p.name, p.filename, p.content_type, p.data.read()) for p in parts]
    except form_intake.FormError:
        return None


# --- forms ---------------------------------------------------------------------------

# Characters a boundary may hold (RFC 2046), blank included but never last.
BOUNDARY_CHARS = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ'()+_,-./:=? "
boundaries = st.text(BOUNDARY_CHARS, min_size=1, max_size=70).filter(lambda b: not b.endswith(" "))
# Mostly short data, with bytes that look like the form's own syntax to make them likely.
syntax = st.sampled_from(
    [b"\r\n", b"--", b"\r\n--", b"\r\n\r\n", b":", b";", b'"', b"\x00", b"\xff"]
)
datas = st.lists(st.one_of(st.binary(max_size=64), syntax), max_size=12).map(b"".join)
filenames = st.one_of(st.none(), st.sampled_from(["log.txt", "core.log", "a b.txt"]))
content_types = st.sampled_from(["application/json", "text/plain", "application/octet-stream"])


def part_block(name, filename, content_type, data, extra_headers=b""):
    disposition = f'form-data; name="{name}"' + (f'; filename="{filename}"' if filename else "")
    head = f"Content-Disposition: {disposition}\r\nContent-Type: {content_type}".encode()
    return head + extra_headers + b"\r\n\r\n" + data


def form_body(blocks, boundary, preamble=b"", epilogue=b""):
    delimiter = b"--" + boundary.encode()
    body = preamble + (b"\r\n" if preamble else b"")
    body += b"".join(delimiter + b"\r\n" + block + b"\r\n" for block in blocks)
    return body + delimiter + b"--" + epilogue


def form_type(boundary, quoted):
    if quoted or " " in boundary or any(c in boundary for c in '()<>@,;:\\"/[]?='):
        escaped = boundary.replace("\\", "\\\\").replace('"', '\\"')
        return f'multipart/form-data; boundary="{escaped}"'
    return f"multipart/form-data; boundary={boundary}"


@st.composite
def forms(draw):
    """A well-formed four-part form: (content type, body, the parts as sent, boundary)."""
    boundary = draw(boundaries)
    delimiter = b"\r\n--" + boundary.encode()
    order = draw(st.permutations(REPORT_PARTS))
    parts = []
    for name in order:
        data = draw(datas)
        assume(delimiter not in data and not data.startswith(delimiter[2:]))
        parts.append((name, draw(filenames), draw(content_types), data))
    preamble = draw(st.one_of(st.just(b""), datas))
    assume(delimiter not in preamble + b"\r\n" and not preamble.startswith(delimiter[2:]))
    epilogue = draw(st.one_of(st.just(b""), st.just(b"\r\n"), datas))
    body = form_body([part_block(*p) for p in parts], boundary, preamble, epilogue)
    return form_type(boundary, draw(st.booleans())), body, parts, boundary


def as_sent(parts):
    return [(name, filename, ctype, data) for name, filename, ctype, data in parts]


# --- running in rounds --------------------------------------------------------------


def run_for(seconds, make_property, per_round):
    """Runs a property in rounds of per_round examples until its time is spent, and returns
    how many examples ran. make_property(settings) gives the property under those settings;
    each round draws new examples (no example database, nothing derandomised)."""
    end = time.monotonic() + seconds
    examples = 0
    while time.monotonic() < end:
        make_property(
            settings(
                max_examples=per_round,
                deadline=None,
                database=None,
                derandomize=False,
                suppress_health_check=list(HealthCheck),
            )
        )()
        examples += per_round
    return examples


# --- the properties -----------------------------------------------------------------


def test_well_formed_forms_give_their_four_parts_exactly():
    def make(round_settings):
        @round_settings
        @given(forms())
        def prop(form):
            content_type, body, parts, _ = form
            assert intake(content_type, body) == as_sent(parts)

        return prop

    examples = run_for(SECONDS * 0.3, make, per_round=20)
    print(f"well-formed forms: {examples} examples")


MUTATIONS = (
    "cut",
    "duplicate",
    "drop",
    "extra",
    "other boundary",
    "long boundary",
    "huge part header",
    "huge content type",
    "no closing",
    "flip",
)


@st.composite
def mutated_forms(draw):
    content_type, body, parts, boundary = draw(forms())
    kind = draw(st.sampled_from(MUTATIONS))
    blocks = [part_block(*p) for p in parts]
    cut_at = None
    expect = "refusal"  # or "exact": the parts as sent, or "either": exact or refusal
    if kind == "cut":
        cut_at = draw(st.integers(0, len(body)))
        closed = body.index(b"--" + boundary.encode() + b"--") + len(boundary) + 4
        body = body[:cut_at]
        expect = "either" if cut_at >= closed else "refusal"
    elif kind == "duplicate":
        k = draw(st.integers(0, 3))
        blocks.insert(draw(st.integers(0, 4)), blocks[k])
        body = form_body(blocks, boundary)
    elif kind == "drop":
        del blocks[draw(st.integers(0, 3))]
        body = form_body(blocks, boundary)
    elif kind == "extra":
        name = draw(st.text("abcdefghijklmnopqrstuvwxyz_", min_size=1, max_size=12))
        assume(name not in REPORT_PARTS)
        blocks.insert(draw(st.integers(0, 4)), part_block(name, None, "text/plain", b"x"))
        body = form_body(blocks, boundary)
    elif kind == "other boundary":
        other = draw(boundaries)
        assume(other != boundary)
        assume(
            b"\r\n--" + other.encode() not in body and not body.startswith(b"--" + other.encode())
        )
        content_type = form_type(other, draw(st.booleans()))
    elif kind == "long boundary":
        boundary = boundary + "x" * (71 - len(boundary)) + draw(st.text("xyz", max_size=40))
        body = form_body(blocks, boundary)
        content_type = form_type(boundary, True)
    elif kind == "huge part header":
        k = draw(st.integers(0, 3))
        size = draw(st.sampled_from([100, 4000, 8200, 9000, 100_000]))
        extra = b"\r\nX-Padding: " + b"p" * size
        blocks[k] = part_block(*parts[k], extra_headers=extra)
        body = form_body(blocks, boundary)
        expect = "exact" if size < 8000 else "refusal"
    elif kind == "huge content type":
        padding = "; x-pad=" + "p" * draw(st.sampled_from([1000, 100_000]))
        content_type += padding
        expect = "either"  # the intake may bound the Content-Type's length
    elif kind == "no closing":
        body = body[: body.rindex(b"--" + boundary.encode() + b"--")]
    elif kind == "flip":
        # Any byte changed anywhere: whatever comes back must be a refusal or four parts
        # that the changed body holds.
        at = draw(st.integers(0, len(body) - 1))
        body = body[:at] + bytes([draw(st.integers(0, 255))]) + body[at + 1 :]
        expect = "held"
    return kind, content_type, body, parts, expect


def test_damaged_forms_give_the_parts_as_sent_or_a_refusal():
    seen = {}

    def make(round_settings):
        @round_settings
        @given(mutated_forms())
        def prop(mutated):
            check(*mutated)

        return prop

    def check(kind, content_type, body, parts, expect):
        got = intake(content_type, body)
        seen[kind, got is None] = seen.get((kind, got is None), 0) + 1
        if expect == "refusal":
            assert got is None, kind
        elif expect == "exact":
            assert got == as_sent(parts), kind
        elif expect == "either":
            assert got is None or got == as_sent(parts), kind
        elif got is not None:
            assert sorted(p[0] for p in got) == sorted(REPORT_PARTS)
            for _, _, _, data in got:
                assert data in body

    examples = run_for(SECONDS * 0.3, make, per_round=20)
    print(
        f"damaged forms: {examples} examples; (kind, refused): count {dict(sorted(seen.items()))}"
    )


# --- cost -----------------------------------------------------------------------------

# Inputs built by repeating a unit where the parser loops: in part data, in a part's header
# block, in the preamble, in the Content-Type's parameters, or as the whole body.
PLACES = ("data", "part header", "preamble", "content type", "body")
units = st.one_of(
    st.sampled_from(
        [
            b"\r\n--",
            b"\r\n-",
            b"\r\n",
            b"-",
            b"\r\n\r",
            b";",
            b'"',
            b"\\",
            b"a=b;",
            b'x="\\"',
            b"\r\nX: y",
            b" ",
            b"=",
        ]
    ),
    st.binary(min_size=1, max_size=8),
)


def build(place, unit, count, boundary="Qm7x2Lr9TbV4kWc8NpHs3e"):
    parts = [(n, None, "text/plain", b"d") for n in REPORT_PARTS]
    content_type = form_type(boundary, False)
    if place == "data":
        parts[2] = ("log", "log.txt", "application/json", unit * count)
        body = form_body([part_block(*p) for p in parts], boundary)
    elif place == "part header":
        blocks = [part_block(*p) for p in parts]
        blocks[0] = part_block(*parts[0], extra_headers=b"\r\nX-Pad: " + unit * count)
        body = form_body(blocks, boundary)
    elif place == "preamble":
        body = form_body([part_block(*p) for p in parts], boundary, preamble=unit * count)
    elif place == "content type":
        content_type += "; " + (unit * count).decode("latin-1")
        body = form_body([part_block(*p) for p in parts], boundary)
    else:
        body = unit * count
    return content_type, body


def cost(content_type, body):
    """Processor seconds (the least of three runs) and peak bytes allocated of one intake.
    Processor time, not time on the clock: the machine is shared, and waiting for the
    processor or the disk is no cost of the parser's."""
    best = float("inf")
    for _ in range(3):
        start = time.process_time()
        intake(content_type, body)
        best = min(best, time.process_time() - start)
    tracemalloc.start()
    intake(content_type, body)
    _, peak = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    return best, peak


def test_cost_grows_linearly_with_the_input():
    """Each input is measured at 2 MiB and 8 MiB. Time may grow at most ten
    times (linear gives four, a cost in the square of the size sixteen), with a floor of a
    millisecond so that timer noise on small inputs counts for nothing; memory at most
    six times plus a fixed allowance. Each time is the least of three runs."""
    worst = {}

    def make(round_settings):
        @round_settings
        @given(st.sampled_from(PLACES), units)
        def prop(place, unit):
            check(place, unit)

        return prop

    def growth(place, unit):
        # Both sizes past the 1 MiB up to which the intake keeps a part in memory.
        small_count = max(1, (2 << 20) // len(unit))
        t1, m1 = cost(*build(place, unit, small_count))
        t4, m4 = cost(*build(place, unit, 4 * small_count))
        return t4 / max(t1, 1e-3), t1, t4, m1, m4

    def check(place, unit):
        ratio, t1, t4, m1, m4 = growth(place, unit)
        # The machine is shared: a growth past the bound is measured twice more, and only
        # one that stays is the parser's.
        for _ in range(2):
            if ratio < 10:
                break
            ratio = min(ratio, growth(place, unit)[0])
        worst[place] = max(worst.get(place, 0.0), ratio)
        assert ratio < 10, f"{place} {unit!r}: {t1:.4f} s, then {t4:.4f} s at four times the size"
        assert m4 < 6 * m1 + (
            1 << 20
        ), f"{place} {unit!r}: {m1} B, then {m4} B at four times the size"

    examples = run_for(SECONDS * 0.4, make, per_round=1)
    print(
        f"cost: {examples} examples; worst time growth at 4x size by place: "
        + ", ".join(f"{p} {r:.1f}x" for p, r in sorted(worst.items()))
    )
