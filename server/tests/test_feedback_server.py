"""The feedback server over real HTTPS on loopback, started as its command line starts it.

Requests are written byte by byte the way libcurl sends them, so the server is checked
against the client's actual wire format rather than a friendlier one. Framing errors are
refused by the front end (nginx), form errors by the application; both in plain text.
"""
import http.client
import json
import os
import re
import signal
import socket
import ssl
import subprocess
import sys

import pytest

from wire import (
    BOUNDARY,
    FORM_TYPE,
    SENDER,
    SERVER_DIR,
    Served,
    curl_parts,
    encode_form,
    part_head,
    raw_form,
    request,
    run_cli,
    send,
)


SECRET = "horse battery staple скрепка 42"
MAX_BODY = 64 * 1024 * 1024
DOWNLOADS = {"info": "info.json", "rts": "rts.json", "comment": "comment.txt", "log": "log.txt"}
UUID4 = re.compile(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")


def chunked(body, size):
    pieces = [body[i : i + size] for i in range(0, len(body), size)]
    return b"".join(b"%x\r\n%s\r\n" % (len(p), p) for p in pieces) + b"0\r\n\r\n"


# --- running the server ------------------------------------------------------------


@pytest.fixture(scope="module")
def shared(tmp_path_factory, tls_pair):
    """One server for the tests that store nothing: each checks that the count stays put."""
    server = Served(tmp_path_factory.mktemp("shared") / "data", tls=tls_pair)
    yield server
    server.stop()


def send_to(server, raw):
    return send(("127.0.0.1", server.port), server.ca, raw)


# --- accepted reports ---------------------------------------------------------------


def framed(body, framing):
    """Request bytes for a form body, framed by length, by chunks, or by length after an
    Expect: 100-continue (what libcurl would send without the project's empty Expect:)."""
    if framing == "chunked":
        return request(
            chunked(body, 1000),
            headers=[("Transfer-Encoding", "chunked"), ("Content-Type", FORM_TYPE)],
        )
    extra = [("Expect", "100-continue")] if framing == "expect" else []
    return request(
        body, headers=[("Content-Length", str(len(body))), ("Content-Type", FORM_TYPE), *extra]
    )


ACCEPTED = {
    "typical report": (
        curl_parts(log=b"[00:00:01] loading level 3\n", comment=b"It crashed."),
        "length",
        SENDER,
    ),
    "empty log and comment": (curl_parts(), "length", SENDER),
    "log with CR LF, NUL and non-UTF-8 bytes": (
        curl_parts(log=b"line 1\r\nline\x002\r\n\xff\xfe\x80 tail\r\n"),
        "length",
        SENDER,
    ),
    "Cyrillic comment with line breaks": (
        curl_parts(comment="Игра вылетела\r\nпосле загрузки.\nСпасибо!".encode()),
        "length",
        SENDER,
    ),
    "info that is not JSON": (curl_parts(info=b'{"sender": "x"'), "length", None),
    "sender that is not a string": (curl_parts(info=b'{"sender": 42}'), "length", None),
    "sender with a lone surrogate": (curl_parts(info=b'{"sender": "\\ud800"}'), "length", None),
    "parts in another order": (curl_parts(comment=b"hi")[::-1], "length", SENDER),
    "chunked body": (curl_parts(log=b"x" * 5000), "chunked", SENDER),
    "Expect: 100-continue": (curl_parts(log=b"x"), "expect", SENDER),
}


@pytest.mark.parametrize("parts, framing, sender", ACCEPTED.values(), ids=ACCEPTED.keys())
def test_report_is_stored_byte_exact_and_shown(shared_on, parts, framing, sender):
    server = shared_on
    raw = framed(encode_form(parts), framing)
    status, headers, body = send_to(server, raw)

    assert (status, headers["Content-Type"]) == (200, "application/json"), body
    report_id = json.loads(body)["uuid"]
    assert UUID4.fullmatch(report_id)

    [(received, listed_id, listed_sender, size)] = [r for r in server.stored() if r[1] == report_id]
    assert (listed_id, listed_sender) == (report_id, sender or "-")
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z", received)
    assert size == f"{sum(len(p[3]) for p in parts)} bytes"
    for name, _filename, _ctype, data in parts:
        assert server.download(report_id, DOWNLOADS[name]) == data

    shown = server.cli("show", report_id)
    assert (shown.returncode, shown.stderr) == (0, "")
    out = shown.stdout
    assert f"id:       {report_id}" in out
    assert f"sender:   {sender or '-'}" in out
    for name, filename, ctype, data in parts:
        assert (
            f"{name}  content-type: {ctype}  filename: {filename or '-'}  size: {len(data)} bytes"
            in out
        )
        try:
            text = data.decode("utf-8")
        except UnicodeDecodeError:
            assert "(not UTF-8" in out
        else:
            assert text.replace("\r\n", "\n").replace("\0", "\\x00") in out


# --- refused requests ---------------------------------------------------------------

GOOD = curl_parts(log=b"log", comment=b"comment")
GOOD_BLOCKS = [part_head(*p[:3]) + b"\r\n\r\n" + p[3] for p in GOOD]
GOOD_FORM = encode_form(GOOD)
CLOSE = f"--{BOUNDARY}--\r\n".encode()

REFUSED = {
    "not multipart": (
        400,
        "not multipart/form-data",
        request(
            GOOD_FORM,
            headers=[("Content-Length", str(len(GOOD_FORM))), ("Content-Type", "application/json")],
        ),
    ),
    "no boundary parameter": (
        400,
        "boundary",
        request(
            GOOD_FORM,
            headers=[
                ("Content-Length", str(len(GOOD_FORM))),
                ("Content-Type", "multipart/form-data"),
            ],
        ),
    ),
    "boundary not in body": (
        400,
        "boundary not found",
        request(encode_form(GOOD, boundary="something-else")),
    ),
    "missing part": (400, "missing comment", request(encode_form(GOOD[:3]))),
    "duplicate part": (400, "repeated log", request(encode_form(GOOD + GOOD[2:3]))),
    "extra part": (
        400,
        "unexpected shot",
        request(encode_form(GOOD + [("shot", "a.png", "image/png", b"\x89PNG")])),
    ),
    "no parts at all": (400, "missing info, rts, log, comment", request(CLOSE)),
    "no closing boundary": (400, "closing boundary", request(GOOD_FORM[: -len(CLOSE)])),
    "cut inside a part": (400, "closing boundary", request(GOOD_FORM[:150])),
    "part without Content-Disposition": (
        400,
        "Content-Disposition",
        request(raw_form(*GOOD_BLOCKS, b"Content-Type: text/plain\r\n\r\nstray")),
    ),
    "part without a name": (
        400,
        "without a name",
        request(
            raw_form(
                *GOOD_BLOCKS[:3],
                b"Content-Disposition: form-data\r\nContent-Type: text/plain\r\n\r\nhi",
            )
        ),
    ),
    "part header without colon": (
        400,
        "malformed part header",
        request(
            raw_form(*GOOD_BLOCKS[:3], b'Content-Disposition form-data; name="comment"\r\n\r\nhi')
        ),
    ),
    "Content-Length not a number": (
        400,
        "bad request",
        request(GOOD_FORM, headers=[("Content-Length", "12ab"), ("Content-Type", FORM_TYPE)]),
    ),
    "negative Content-Length": (
        400,
        "bad request",
        request(GOOD_FORM, headers=[("Content-Length", "-1"), ("Content-Type", FORM_TYPE)]),
    ),
    "two Content-Length headers": (
        400,
        "bad request",
        request(
            GOOD_FORM,
            headers=[
                ("Content-Length", str(len(GOOD_FORM))),
                ("Content-Length", str(len(GOOD_FORM))),
                ("Content-Type", FORM_TYPE),
            ],
        ),
    ),
    "Content-Length and chunked": (
        400,
        "bad request",
        request(
            chunked(GOOD_FORM, 100),
            headers=[
                ("Content-Length", str(len(GOOD_FORM))),
                ("Transfer-Encoding", "chunked"),
                ("Content-Type", FORM_TYPE),
            ],
        ),
    ),
    "bad chunk size": (
        400,
        "bad request",
        request(
            b"zz\r\n" + GOOD_FORM,
            headers=[("Transfer-Encoding", "chunked"), ("Content-Type", FORM_TYPE)],
        ),
    ),
    "unknown transfer coding": (
        501,
        "chunked",
        request(GOOD_FORM, headers=[("Transfer-Encoding", "gzip"), ("Content-Type", FORM_TYPE)]),
    ),
    "no length at all": (411, "Content-Length", request(headers=[("Content-Type", FORM_TYPE)])),
}


@pytest.mark.parametrize("expected, reason, raw", REFUSED.values(), ids=REFUSED.keys())
def test_malformed_request_is_refused_and_nothing_stored(shared, expected, reason, raw):
    before = shared.stored()
    status, headers, body = send_to(shared, raw)
    assert (status, headers["Content-Type"]) == (expected, "text/plain; charset=utf-8")
    assert reason in body.decode()
    assert shared.stored() == before


def test_body_cut_short_is_never_stored(serve):
    server = serve(limits={"body_timeout": 1})
    context = ssl.create_default_context(cafile=str(server.ca))
    with socket.create_connection(
        ("127.0.0.1", server.port), timeout=10
    ) as tcp, context.wrap_socket(tcp, server_hostname="localhost") as tls:
        tls.sendall(request(GOOD_FORM)[:-10])  # Content-Length promises ten more bytes
        try:
            assert tls.recv(1) == b""  # dropped without an answer once the client stalls
        except (ssl.SSLError, ConnectionError):
            pass
    assert server.stored() == []


# --- size limit ---------------------------------------------------------------------


def padded_form(size):
    """A valid report body of exactly size bytes."""
    return encode_form(curl_parts(comment=b"c" * (size - len(encode_form(curl_parts())))))


LIMIT = 4096
SIZES = {
    "exactly at the limit": (200, request(padded_form(LIMIT))),
    # Only the head is sent: an answer at all proves the body was not waited for.
    "declared over the limit": (
        413,
        request(headers=[("Content-Length", str(LIMIT + 1)), ("Content-Type", FORM_TYPE)]),
    ),
    "chunked over the limit": (
        413,
        request(
            chunked(padded_form(LIMIT + 1), 1000),
            headers=[("Transfer-Encoding", "chunked"), ("Content-Type", FORM_TYPE)],
        ),
    ),
}


def test_body_size_limit(serve):
    server = serve(limits={"max_body": LIMIT})
    for case, (expected, raw) in SIZES.items():
        before = len(server.stored())
        status, headers, body = send_to(server, raw)
        assert status == expected, (case, body)
        if expected == 413:
            assert headers["Content-Type"] == "text/plain; charset=utf-8"
            assert f"body larger than {LIMIT} bytes" in body.decode()
        assert len(server.stored()) == before + (expected == 200), case


def test_default_limit_refuses_without_reading(shared):
    status, _, body = send_to(
        shared,
        request(headers=[("Content-Length", str(MAX_BODY + 1)), ("Content-Type", FORM_TYPE)]),
    )
    assert status == 413 and f"body larger than {MAX_BODY} bytes" in body.decode()


# --- routing ----------------------------------------------------------------------------

ROUTES = {
    "GET /report": (405, request(method="GET", headers=[])),
    "HEAD /report": (405, request(method="HEAD", headers=[])),
    "PUT /report": (405, request(GOOD_FORM, method="PUT")),
    "PROPFIND /report": (405, request(method="PROPFIND", headers=[])),
    "POST /": (404, request(GOOD_FORM, path="/")),
    "POST /reports": (404, request(GOOD_FORM, path="/reports")),
    "GET /report/<id>": (404, request(method="GET", path=f"/report/{SENDER}", headers=[])),
    "GET /viewer without a secret": (404, request(method="GET", path="/viewer", headers=[])),
}


@pytest.mark.parametrize("expected, raw", ROUTES.values(), ids=ROUTES.keys())
def test_only_post_report_is_served(shared, expected, raw):
    before = shared.stored()
    status, headers, body = send_to(shared, raw)
    assert status == expected
    if expected == 405:
        assert headers["Allow"] == "POST"
    assert (body == b"") == raw.startswith(b"HEAD ")
    assert shared.stored() == before


# --- command line ------------------------------------------------------------------


def test_serve_makes_certificate_once_and_stops_on_sigterm(tmp_path):
    data = tmp_path / "data"
    certificates = []
    for _ in range(2):
        proc = subprocess.Popen(
            [
                sys.executable,
                str(SERVER_DIR / "feedback_server.py"),
                "serve",
                "--host",
                "127.0.0.1",
                "--port",
                "0",
                "--data",
                str(data),
            ],
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
            env={k: v for k, v in os.environ.items() if k != "FEEDBACK_VIEWER_SECRET"},
        )
        try:
            line = proc.stdout.readline()
            match = re.fullmatch(r"listening on https://127\.0\.0\.1:(\d+)\n", line)
            assert match, line + proc.stderr.read()
            assert proc.stdout.readline().startswith("report viewer: off ")
            certificates.append((data / "cert.pem").read_bytes() + (data / "key.pem").read_bytes())

            # Verified against the generated certificate by IP address this time.
            context = ssl.create_default_context(cafile=str(data / "cert.pem"))
            conn = http.client.HTTPSConnection(
                "127.0.0.1", int(match[1]), context=context, timeout=10
            )
            conn.request(
                "POST",
                "/report",
                GOOD_FORM,
                {"Content-Type": FORM_TYPE, "User-Agent": "curl/8.14.1"},
            )
            answer = conn.getresponse()
            assert answer.status == 200
            report_id = json.loads(answer.read())["uuid"]
            conn.close()
        finally:
            proc.send_signal(signal.SIGTERM)
            out, err = proc.communicate(timeout=30)
        assert (proc.returncode, out, err) == (0, "", "")
    assert certificates[0] == certificates[1]
    assert (data / "key.pem").stat().st_mode & 0o077 == 0

    listed = run_cli("list", "--data", str(data))
    assert listed.returncode == 0
    lines = listed.stdout.splitlines()
    assert len(lines) == 2 and lines[0].split()[1:3] == [report_id, SENDER]

    shown = run_cli("show", "--data", str(data), report_id)
    assert shown.returncode == 0 and "comment" in shown.stdout

    unknown = run_cli("show", "--data", str(data), "00000000-0000-4000-8000-000000000000")
    assert unknown.returncode == 1 and "no report" in unknown.stderr


def test_migrate_copies_a_data_folder_into_postgresql(serve, tmp_path, request):
    postgres = request.getfixturevalue("postgres")
    data = tmp_path / "data"
    first = serve(data=data)
    sent = [first.post(comment=b"before the move"), first.post(log=b"x" * 200_000)]
    first.stop()
    url = postgres.create_database()
    for copied in (2, 0):  # a second run finds everything there already
        done = run_cli("migrate", "--data", str(data), "--database", url)
        assert done.returncode == 0, done.stderr
        assert f"copied {copied} report(s); {2 - copied} were there already" in done.stdout
    moved = serve(data=tmp_path / "node", database=url)
    assert sorted(r[1] for r in moved.stored()) == sorted(sent)
    assert moved.cli("show", sent[1]).stdout.count("x" * 1000) > 0
