"""The report that goes out when no render device can be made: the installation
identifier, the log snapshot, the form on the wire, and what each answer of the server
leads to. Every test runs the real program in a Wine prefix whose Direct3D cannot make a
device, so start-up destroys its window and sends at once."""
import pytest

from harness.error_box import ERROR_CAPTION, dismiss_error_box, wait_error_box
from harness.program import REGISTRY_KEY
from harness.windowless import (
    PART_HEADS,
    WINDOWLESS_COMMENT,
    hold,
    id_text,
    make_read_only,
    opens_for_writing,
    sender_of,
    start_traced,
    stored_id,
    traced_calls,
    undo_read_only,
)

ZERO_ID = "00000000-0000-0000-0000-000000000000"
ID_WRITES = ("RegSetValueExW", r'L"ID"')
ID_READS = ("RegGetValueW", r'L"ID"')


@pytest.fixture
def windowless(prefix):
    prefix.disable_direct3d()
    return prefix


def only_request(server):
    [request] = server.wait_requests(1)
    return request


# --- the form on the wire ---------------------------------------------------------------


def test_windowless_report_is_one_four_part_post(windowless, reporter, server, game, display):
    # Every byte value but CR and Ctrl-Z, which text mode reads specially: the rest must
    # reach the server exactly as they are in the file.
    log = bytes(b for b in range(256) if b not in (0x0D, 0x1A)) * 2
    (game / "core.log").write_bytes(log)

    reporter.start()
    # A failed delivery would hold the process in its error box; a 200 lets it end.
    assert reporter.wait(120) == 0
    assert display.find_windows(ERROR_CAPTION) == []
    request = only_request(server)

    assert request.request_line == "POST /report HTTP/1.1"
    names = [name.lower() for name, _ in request.headers]
    # What cpr and libcurl send by themselves; anything beyond it would be the program's
    # own. (cpr asks for every encoding libcurl can decode; this libcurl has none.)
    assert sorted(names) == [
        "accept",
        "accept-encoding",
        "content-length",
        "content-type",
        "host",
        "user-agent",
    ]
    assert request.header("Host") == "127.0.0.1:" + str(server.port)
    assert request.header("User-Agent").startswith("curl/")
    assert request.header("Accept") == "*/*"
    assert request.header("Accept-Encoding") == "identity"
    assert request.header("Content-Length") == str(len(request.body))
    assert request.header("Content-Type").startswith("multipart/form-data; boundary=")

    parts = request.parts
    assert [p.name for p in parts] == ["info", "rts", "log", "comment"]
    assert {p.name: p.headers for p in parts} == PART_HEADS
    installed = stored_id(windowless)
    assert installed is not None and installed[0] == "REG_BINARY"
    assert (
        parts[0].data
        == (
            '{"platform":"PC","reason":"crash","sender":"%s"}'
            % id_text(bytes.fromhex(installed[1]))
        ).encode()
    )
    assert parts[1].data == b'{"dotnet":[],"vc":[]}'  # a fresh prefix has none of the runtimes
    assert parts[2].data == log
    assert parts[3].data == WINDOWLESS_COMMENT

    # The form was well-formed, so the peer answered it as the real server does: 200.
    assert [answer.status for answer in server.answers] == [200]


def test_the_feedback_server_stores_the_report_as_sent(
    windowless, reporter, reference_server, game
):
    # The real server this time: the report is stored, listed, and read back whole from
    # the viewer, as the game's developers would read it.
    log = bytes(b for b in range(256) if b not in (0x0D, 0x1A)) * 64
    (game / "core.log").write_bytes(log)

    reporter.start()
    assert reporter.wait(120) == 0

    [report_id] = reference_server.report_ids()
    stored = reference_server.stored(report_id)
    installed = stored_id(windowless)
    assert installed is not None
    assert (
        stored["info"]
        == (
            '{"platform":"PC","reason":"crash","sender":"%s"}'
            % id_text(bytes.fromhex(installed[1]))
        ).encode()
    )
    assert stored["rts"] == b'{"dotnet":[],"vc":[]}'
    assert stored["log"] == log
    assert stored["comment"] == WINDOWLESS_COMMENT
    status, page = reference_server.report_page(report_id)
    assert status == 200 and report_id in page


# --- the installation identifier --------------------------------------------------------


def test_first_start_creates_the_id_and_a_later_start_keeps_it(
    windowless, reporter, server, tmp_path
):
    first_trace, second_trace = tmp_path / "first.trace", tmp_path / "second.trace"
    assert stored_id(windowless) is None

    start_traced(reporter, ["RegGetValueW", "RegSetValueExW"], first_trace)
    assert reporter.wait(120) == 0
    created = stored_id(windowless)
    assert created is not None
    kind, data = created
    assert kind == "REG_BINARY" and len(bytes.fromhex(data)) == 16
    assert len(traced_calls(first_trace, *ID_WRITES)) == 1
    first_sender = sender_of(only_request(server))
    assert first_sender == id_text(bytes.fromhex(data))
    assert first_sender != ZERO_ID

    start_traced(reporter, ["RegGetValueW", "RegSetValueExW"], second_trace)
    assert reporter.wait(120) == 0
    [_, second] = server.wait_requests(2)
    assert sender_of(second) == first_sender
    assert stored_id(windowless) == created
    # Wine drops a write of identical bytes without a trace in the registry, so whether
    # the program wrote is read from the calls it made.
    assert traced_calls(second_trace, *ID_READS), "the trace did not see the program's read"
    assert traced_calls(second_trace, *ID_WRITES) == []


EXISTING_IDS = {
    # Someone else's 16 bytes: read as they are; the text reverses the first three groups.
    "16 bytes": (
        "REG_BINARY",
        "0102030405060708090A0B0C0D0E0F10",
        "04030201-0605-0807-090a-0b0c0d0e0f10",
    ),
    # An identifier kept as text is refused by the read, which leaves the 16 bytes zero.
    # (It is longer than 16 bytes; one that fits would be copied in before the refusal.)
    "REG_SZ": ("REG_SZ", "{0F8FB34E-675E-42ED-850B-29D98C2ECE08}", ZERO_ID),
    "4 bytes": ("REG_BINARY", "AABBCCDD", "ddccbbaa-0000-0000-0000-000000000000"),
}


@pytest.mark.parametrize("kind, data, sender", EXISTING_IDS.values(), ids=EXISTING_IDS.keys())
def test_an_existing_id_value_is_never_replaced(
    windowless, reporter, server, tmp_path, kind, data, sender
):
    windowless.reg_add(REGISTRY_KEY, "ID", kind, data)
    trace = tmp_path / "run.trace"

    start_traced(reporter, ["RegGetValueW", "RegSetValueExW"], trace)
    assert reporter.wait(120) == 0

    assert sender_of(only_request(server)) == sender
    assert stored_id(windowless) == (kind, data)
    assert traced_calls(trace, *ID_READS), "the trace did not see the program's read"
    assert traced_calls(trace, *ID_WRITES) == []


# --- the log snapshot -------------------------------------------------------------------

LOGS = {
    # Text mode: CR LF arrives as LF, a lone CR as it is, and Ctrl-Z ends the text; the
    # part holds only what was read, no padding up to the file's length.
    "text mode": (
        b"a\r\nb\rc\r\n\xd0\xbb\xd0\xbe\xd0\xb3\r\n\x1atail\r\n",
        b"a\nb\rc\n\xd0\xbb\xd0\xbe\xd0\xb3\n",
    ),
    "empty file": (b"", b""),
    "no file": (None, b""),
}


@pytest.mark.parametrize("content, sent", LOGS.values(), ids=LOGS.keys())
def test_log_part_carries_the_snapshot(windowless, reporter, server, game, content, sent):
    if content is None:
        (game / "core.log").unlink()
    else:
        (game / "core.log").write_bytes(content)

    reporter.start()
    assert reporter.wait(120) == 0

    log = only_request(server).part("log")
    assert log.headers == PART_HEADS["log"]
    assert log.data == sent


def test_read_only_log_is_still_sent(windowless, reporter, server, game):
    # The log is opened for reading only. Opening it for update, as first planned, asks for
    # write access that is never used, and a read-only log would then not be sent at all.
    log = game / "core.log"
    log.write_bytes(b"line one\r\nline two\r\n")
    make_read_only(log)
    try:
        assert not opens_for_writing(log), "the fixture must refuse write access"
        reporter.start()
        assert reporter.wait(120) == 0
    finally:
        undo_read_only(log)

    assert only_request(server).part("log").data == b"line one\nline two\n"


# --- the server's answer ----------------------------------------------------------------


def assert_error_box_then_exit(display, reporter):
    box = wait_error_box(display, reporter)
    assert reporter.running(), "the program must wait in its box"
    dismiss_error_box(display, box)
    assert reporter.wait(60) == 0


FAILED_STATUSES = {
    # Not 200, though the body holds a report ID: the status alone decides.
    "201": (201, b'{"uuid":"5b0c2f4e-8a1d-4e7b-9c3f-2d6e1a7b8c90"}'),
    "204": (204, b""),
    "400": (400, b'{"error":"bad form"}'),
    "500": (500, b"internal error"),
}


@pytest.mark.parametrize("status, body", FAILED_STATUSES.values(), ids=FAILED_STATUSES.keys())
def test_any_status_but_200_shows_the_error_box(
    windowless, reporter, server, display, status, body
):
    server.answer_next(status, body)
    reporter.start()
    assert_error_box_then_exit(display, reporter)
    assert only_request(server).part("comment").data == WINDOWLESS_COMMENT


UNUSABLE_200_BODIES = {
    "not JSON": b"<html>OK</html>",
    "not an object": b'["5b0c2f4e-8a1d-4e7b-9c3f-2d6e1a7b8c90"]',
    "no uuid": b'{"id":"5b0c2f4e-8a1d-4e7b-9c3f-2d6e1a7b8c90"}',
    "uuid not a string": b'{"uuid":5}',
}


@pytest.mark.parametrize("body", UNUSABLE_200_BODIES.values(), ids=UNUSABLE_200_BODIES.keys())
def test_200_without_a_string_uuid_shows_the_error_box(windowless, reporter, server, display, body):
    server.answer_next(200, body)
    reporter.start()
    assert_error_box_then_exit(display, reporter)
    assert len(server.requests) == 1


def test_no_server_listening_shows_the_error_box(windowless, reporter, display):
    # No server fixture here: nothing listens on the report URL's port.
    reporter.start()
    assert_error_box_then_exit(display, reporter)


def test_error_box_stays_until_dismissed(windowless, reporter, server, display):
    # Destroying the window posted a quit request; a box that met it in the queue would
    # close by itself shortly after it appeared (seen within 2 s here), not wait for the
    # player.
    server.answer_next(500, b"")
    reporter.start()
    box = wait_error_box(display, reporter)

    hold(
        lambda: display.find_windows(ERROR_CAPTION) == [box] and reporter.running(),
        5,
        "the box and the program stay",
    )

    dismiss_error_box(display, box)
    assert reporter.wait(60) == 0
    assert display.find_windows(ERROR_CAPTION) == []
