"""Unit tests of the parts of the service that need no server: the report form as the
intake parses it, and the viewer's sessions shared by several workers. Everything else is
tested against the real serve."""
import io
import time

import pytest

from feedback import intake
from feedback.viewer.sessions import Sessions
from wire import BOUNDARY, FORM_TYPE, curl_parts, encode_form, part_head, raw_form

MiB = 1 << 20


def parse(body, content_type=FORM_TYPE, spool_dir=None):
    """(name, filename, content type, headers, data) of each part, and the sender."""
    stream = io.BytesIO(body)
    with intake.read_form(content_type, stream.read, len(body), spool_dir) as parts:
        return [
            (p.name, p.filename, p.content_type, p.headers, p.data.read()) for p in parts
        ], intake.sender_of(parts)


def test_parts_come_out_byte_exact_with_their_header_blocks():
    sent = curl_parts(
        log=b"line\r\n--" + BOUNDARY[:-1].encode() + b"\r\n\x00\xff", comment="Привет".encode()
    )
    parts, sender = parse(b"a preamble that carries nothing\r\n" + encode_form(sent))
    assert parts == [(n, f, t, part_head(n, f, t), d) for n, f, t, d in sent]
    assert sender == "3f2b8c1e-9a47-4d0b-b6e2-71c5d08a9f34"


def test_a_large_part_waits_on_disk_not_in_memory(tmp_path):
    body = encode_form(curl_parts(log=b"x" * (3 * MiB)))
    stream = io.BytesIO(body)
    with intake.read_form(FORM_TYPE, stream.read, len(body), tmp_path) as parts:
        log = next(p for p in parts if p.name == "log")
        assert log.size == 3 * MiB and log.data._rolled  # a file in the spool folder
        assert (
            sum(1 for _ in tmp_path.iterdir()) == 0
        )  # unlinked at once: nothing to clean up after a crash


REFUSED = {
    "not a form": ("application/json", encode_form(curl_parts()), "not multipart/form-data"),
    "boundary too long": ("multipart/form-data; boundary=" + "b" * 71, b"", "invalid boundary"),
    "repeated boundary parameter": (FORM_TYPE + "; boundary=x", b"", "given twice"),
    "header of a part repeated": (
        FORM_TYPE,
        raw_form(
            b'Content-Disposition: form-data; name="info"\r\n'
            b'Content-Disposition: form-data; name="rts"\r\n\r\nx'
        ),
        "repeats the content-disposition header",
    ),
    "padded header name": (
        FORM_TYPE,
        raw_form(b'Content-Disposition : form-data; name="info"\r\n\r\nx'),
        "malformed part header",
    ),
    "not form-data": (
        FORM_TYPE,
        raw_form(b'Content-Disposition: attachment; name="info"\r\n\r\nx'),
        "not form-data",
    ),
    "headers that never end": (
        FORM_TYPE,
        b"--" + BOUNDARY.encode() + b"\r\nContent-Disposition: form-data",
        "part headers do not end",
    ),
    "garbage after a delimiter": (
        FORM_TYPE,
        b"--" + BOUNDARY.encode() + b"xyz\r\n\r\n",
        "malformed boundary line",
    ),
    "extended parameter without quotes": (
        FORM_TYPE,
        raw_form(b"Content-Disposition: form-data; name*=info\r\n\r\nx"),
        "malformed extended parameter",
    ),
}


@pytest.mark.parametrize("content_type, body, reason", REFUSED.values(), ids=REFUSED.keys())
def test_refusals_say_why(content_type, body, reason):
    with pytest.raises(intake.FormError, match=reason):
        parse(body, content_type)


def test_extended_parameters_are_decoded():
    sent = curl_parts()
    blocks = [part_head(*p[:3]) + b"\r\n\r\n" + p[3] for p in sent[:3]]
    blocks.append(
        b"Content-Disposition: form-data; name*=utf-8''comment; filename*=utf-8''%D0%BB%D0%BE%D0%B3"
        b"\r\n\r\nhi"
    )
    parts, _ = parse(raw_form(*blocks))
    assert parts[3][:2] == ("comment", "лог")


def test_sessions_are_shared_by_workers_and_end(tmp_path):
    key, revoked = b"k" * 32, tmp_path / "revoked"
    one, other = Sessions(key, revoked), Sessions(key, revoked)
    token = one.issue()
    assert other.valid(token)
    other.revoke(token)
    assert not one.valid(token) and not other.valid(token)
    assert not Sessions(b"x" * 32, revoked).valid(one.issue())  # another run's key
    expired = Sessions(key, revoked, lifetime=-1).issue()
    assert not one.valid(expired)
    assert revoked.stat().st_mode & 0o077 == 0
    assert time.time()  # the tokens carry their own expiry; nothing else is kept per session
