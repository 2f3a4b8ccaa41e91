"""Hostile clients over real HTTPS on loopback, against the server as serve runs it: nginx in
front with the project's configuration, the application behind it. Every request below once
cost a server time, memory or correctness out of all proportion; each now gets a bounded
answer, stores nothing of what was refused, and a normal report still goes through afterwards.

Deadlines and caps are made small with serve's --limit so that the tests are quick. A bound
on memory is on each process of the server, over that same process's peak for ordinary
work; a bound on cost is on the server's processor time, which a loaded machine does not
stretch; only deadlines, the behaviour under test there, are wall time. Each bound is far
below what the hole cost (noted beside it) and far above what was measured (noted too).
"""
import http.client
import json
import re
import signal
import socket
import sqlite3
import ssl
import threading
import time
from urllib.parse import urlencode

import pytest

from wire import (
    FORM_TYPE,
    OLD_SCHEMA,
    SENDER,
    Served,
    curl_parts,
    encode_form,
    part_head,
    raw_form,
    request,
    send,
)

SECRET = "horse battery staple скрепка 42"
GOOD = curl_parts(log=b"log", comment=b"comment")
GOOD_BLOCKS = [part_head(*p[:3]) + b"\r\n\r\n" + p[3] for p in GOOD]
GOOD_FORM = encode_form(GOOD)
MiB = 1 << 20
MAX_BODY = 64 * MiB
DOWNLOADS = {"info": "info.json", "rts": "rts.json", "comment": "comment.txt", "log": "log.txt"}
SIGN_IN_BURST = 10


@pytest.fixture(scope="module")
def shared(tmp_path_factory, tls_pair):
    """One server with the viewer on, for the tests that only add reports and count them."""
    server = Served(tmp_path_factory.mktemp("shared") / "data", tls=tls_pair, secret=SECRET)
    yield server
    server.stop()


def stored(site):
    return len(site.stored())


def wait_until(condition, seconds=60):
    # A bound for a machine under heavy load (seen: nginx counting held requests took over
    # 15 s at a load average of 15); a condition that holds returns at once.
    end = time.monotonic() + seconds
    while not condition():
        assert time.monotonic() < end, "timed out"
        time.sleep(0.05)


# A deadline of DEADLINE seconds, and how long the tests give a client to be cut off by it:
# the deadline is the behaviour under test, so this one is a wall-time bound, with a margin
# for a loaded machine (seen: 2.0 s every time, over 40 runs of this file, 20 on 15 cores and
# 20 on 2, load average 1.3 to 7). It still shows a deadline that runs between reads instead
# of over the whole handshake or head (a byte every 0.2 s is never cut off), and the default
# 30 s or 60 s in place of the limit given.
DEADLINE = 2
CUT_OFF = 25
# How long a stop with a grace period of 1 s may take, below the default grace period of 20 s
# that it would take if the setting were lost (seen: 1.2 to 2.2 s in the same runs).
GRACE_CUT_OFF = 15


# --- parsing: sizes are limited and every cost is linear ---------------------------------------------


def with_part(header: bytes) -> bytes:
    """A report whose comment part has the given header block."""
    return request(raw_form(*GOOD_BLOCKS[:3], header + b"\r\n\r\nhi"))


def with_content_type(value: str) -> bytes:
    return request(
        GOOD_FORM, headers=[("Content-Length", str(len(GOOD_FORM))), ("Content-Type", value)]
    )


DISPOSITION = b'Content-Disposition: form-data; name="comment"'
# The shape that cost the email package time in the square of its length: an unterminated
# quoted string over a run of semicolons (120,000 characters took 14 s, 400,000 over 3 minutes).
QUADRATIC = b'Content-Disposition: form-data; name="' + b"a;" * 60_000

# The processor time one such request may cost the server (its processes' own time, which a
# loaded machine does not stretch as it does the wall time a client waits). Measured: at most
# 0.04 s, over 40 runs of this file (20 on 15 cores, 20 on 2, load average 1.3 to 7); the
# quadratic parameter parsing took 14 s.
HEADER_CPU = 1.0

HEADERS = {
    "part header parameter of 120,000 characters": (
        400,
        "part headers larger",
        with_part(QUADRATIC),
    ),
    "part header parameter of 400,000 characters": (
        400,
        "part headers larger",
        with_part(b'Content-Disposition: form-data; name="' + b"a;" * 200_000),
    ),
    "unterminated quote just under the part header limit": (
        400,
        "malformed header parameter",
        with_part(b'Content-Disposition: form-data; name="' + b"a;" * 4000),
    ),
    "8,000 empty parameters in a part header": (200, None, with_part(DISPOSITION + b";" * 8000)),
    "more parts than a report has": (
        400,
        "more than 16 parts",
        request(raw_form(*GOOD_BLOCKS * 5)),
    ),
    "request Content-Type of 2,000 characters": (
        431,
        "Content-Type longer",
        with_content_type(FORM_TYPE + ";" * 2000),
    ),
    # nginx refuses a header field over 8 KiB, or all of them over 32 KiB, with 431 as before.
    "request Content-Type of 120,000 characters": (
        431,
        "header fields too large",
        with_content_type('multipart/form-data; boundary="' + "a;" * 60_000),
    ),
    "900 empty parameters in the request Content-Type": (
        200,
        None,
        with_content_type(FORM_TYPE + ";" * 900),
    ),
    "header block of 45,000 bytes": (
        431,
        "header fields too large",
        request(
            GOOD_FORM,
            headers=[
                ("Content-Length", str(len(GOOD_FORM))),
                ("Content-Type", FORM_TYPE),
                *[(f"X-Padding-{i}", "p" * 900) for i in range(50)],
            ],
        ),
    ),
    "request line of 10,000 bytes": (
        414,
        "request line longer",
        request(GOOD_FORM, path="/report?" + "a" * 10_000),
    ),
}


@pytest.mark.parametrize("expected, reason, raw", HEADERS.values(), ids=HEADERS.keys())
def test_headers_are_limited_and_parsed_in_linear_time(shared, expected, reason, raw):
    site = shared
    before = stored(site)
    cpu = site.cpu_seconds()
    status, _, body = send(("127.0.0.1", site.port), site.ca, raw)
    cpu = site.cpu_seconds() - cpu
    print(f"processor seconds: {cpu:.2f}")
    assert status == expected, body
    assert cpu < HEADER_CPU, cpu
    if reason:
        assert reason in body.decode() and len(body) < 200
    assert stored(site) == before + (expected == 200)
    site.post()
    assert stored(site) == before + 1 + (expected == 200)


# --- viewer pages are bounded whatever a report holds ----------------------------------------------------

BIG = 20_000_000
# What reading the large pages may add to the peak (VmHWM) of any one process of the server,
# over that process's peak for ordinary pages, and the processor time one page may cost the
# server (its processes' own time: a loaded machine stretches the wall time a client waits,
# not this). Measured over 40 runs of this file (20 on 15 cores, 20 on 2, load average 1.3
# to 7): the worker's peak grew by 12.1 to 12.5 MiB (twice by 25.7 and 26.2), the other
# processes' by at most 0.3 MiB, and a page cost at most 0.05 s. One huge sender once made
# the list page take 9 s and 1.1 GB.
PAGE_GROWTH = 64 * MiB
PAGE_CPU = 2.0


def peaks_during(served, action):
    """Each process's peak (VmHWM) while action ran, from what it held before."""
    served.reset_peak()
    result = action()
    return result, served.memory()


def seed_report(data, report_id, sender, info, rts, comment, log):
    """A report the way the server before this one stored it, whatever its size: the sender
    in full. Such a data folder opens unchanged."""
    data.mkdir(mode=0o700, parents=True)
    with sqlite3.connect(data / "reports.sqlite3") as db:
        db.executescript(OLD_SCHEMA)
        db.execute(
            "INSERT INTO reports VALUES (?, '2024-05-01T10:00:00.000Z', ?)", (report_id, sender)
        )
        for position, (name, value) in enumerate(
            (("info", info), ("rts", rts), ("log", log), ("comment", comment))
        ):
            db.execute(
                "INSERT INTO parts VALUES (?, ?, ?, NULL, 'text/plain', X'', ?)",
                (report_id, position, name, value),
            )


def test_viewer_pages_are_bounded_whatever_a_report_holds(tmp_path, tls_pair):
    data = tmp_path / "data"
    old_id = "11111111-2222-4333-8444-555555555555"
    huge_sender = (
        "\u202e" + "s" * BIG
    )  # one sender made the list page 180 MB, 9 s and 1.1 GB of memory
    seed_report(
        data,
        old_id,
        huge_sender,
        b'{"sender": "\\u202e' + b"s" * BIG + b'"}',
        json.dumps({"vc": [{"name": "n", "arch": "x86"}] * 20_000}).encode(),
        b"c" * (2 * MiB),
        b"l" * (2 * MiB),
    )
    (data / "reports.sqlite3").chmod(0o600)
    # One application worker, so that the ordinary pages and the large ones are served by the
    # same process and its peak is compared with its own.
    served = Served(data, secret=SECRET, tls=tls_pair, limits={"workers": 1})
    try:
        # Sent over HTTPS: every field long, each document just within what a page reads.
        info = json.dumps(
            {"sender": "S" * 300_000, "platform": "P" * 300_000, "reason": "R" * 300_000}
        ).encode()
        rts = json.dumps(
            {"vc": [{"name": "N" * 1000, "revision": "r", "arch": "a", "guid": "g"}] * 900}
        ).encode()
        sent = dict(info=info, rts=rts, comment=b"C" * 2 * MiB, log=b"L" * 2 * MiB)
        new_id = served.post(**sent)
        ordinary_id = served.post(log=b"log", comment=b"comment")
        auth = served.basic(SECRET)
        ordinary_pages = [
            f"/viewer/report/{ordinary_id}",
            f"/viewer/report/{ordinary_id}/log.txt",
            f"/viewer?sender={SENDER}",
        ]
        [worker] = served.app_workers()

        def read(paths):
            for path in paths:
                assert served.fetch(path, headers=auth)[0] == 200, path

        read(["/viewer", *ordinary_pages])  # what the first pages import and cache
        _, ordinary = peaks_during(served, lambda: read(ordinary_pages))

        pages = {
            "/viewer": 100_000,
            f"/viewer/report/{old_id}": 3 * MiB,
            f"/viewer/report/{new_id}": 3 * MiB,
            f"/viewer?sender={'S' * 100}": 100_000,
        }
        text, cost = {}, {}

        def read_large():
            for path, most in pages.items():
                before = served.cpu_seconds()
                status, _, page = served.fetch(path, headers=auth)
                cost[path] = served.cpu_seconds() - before
                assert status == 200 and len(page) < most and cost[path] < PAGE_CPU, (
                    path,
                    len(page),
                    cost[path],
                )
                text[path] = page.decode()
            for name, file in DOWNLOADS.items():
                status, headers, body = served.fetch(
                    f"/viewer/report/{new_id}/{file}", headers=auth
                )
                assert status == 200 and body == sent[name]
            status, _, log = served.fetch(f"/viewer/report/{old_id}/log.txt", headers=auth)
            assert status == 200 and log == b"l" * (2 * MiB)

        _, largest = peaks_during(served, read_large)
        assert served.app_workers() == [worker]
        grown = {pid: largest[pid] - ordinary[pid] for pid in largest.keys() & ordinary.keys()}
        print(
            f"viewer pages: peak grown by {grown[worker] / MiB:.2f} MiB in the worker, "
            f"{max(v for p, v in grown.items() if p != worker) / MiB:.2f} MiB at most elsewhere; "
            f"processor seconds {', '.join(f'{c:.2f}' for c in cost.values())}"
        )
        assert worker in grown and max(grown.values()) < PAGE_GROWTH, grown
    finally:
        code, _, errors = served.stop()
    assert code == 0 and "Traceback" not in errors, errors

    listing, old, new = (
        text["/viewer"],
        text[f"/viewer/report/{old_id}"],
        text[f"/viewer/report/{new_id}"],
    )
    assert old_id in listing and new_id in listing
    # Each cut field says how large it is and where the rest is.
    assert f"{BIG + 3:,} bytes" in old and f"{BIG + 3:,} bytes" in listing  # U+202E is three bytes
    assert "more than this page reads" in old and "Only the first 100 of 20,000 runtimes" in old
    assert (
        f"Only the first 64 KiB of the comment ({2 * MiB:,} bytes" in old
        and "Only the first 1 MiB" in old
    )
    assert "cut: 300,000 characters in all" in new and "Only the first 100 of 900 runtimes" in new
    assert "(all reports from this sender)" not in new  # a sender too long for a link gets none
    for file in DOWNLOADS.values():
        assert f'/viewer/report/{new_id}/{file}"' in new


# --- memory: a body is streamed to disk, never held --------------------------------------------------

# What the 64 MiB report may add to the peak (VmHWM) of any one process of the server, over
# that process's peak for an ordinary report. Measured over 80 runs (40 on 15 cores, 40 on 2,
# load average 2 to 10): the worker that streams it peaked at 39.6 to 40.5 MiB for the
# ordinary report and 42.6 to 43.6 MiB for this one, 3.00 to 3.08 MiB more; nginx's worker
# at most 0.24 MiB more, the other processes nothing. The application reading the body whole
# made it 66.8 MiB more, and nginx buffering it in memory 63.7 MiB more. So 16 MiB: five
# times what streaming takes, a quarter of the body. (The sum over all the processes, which
# this test once bounded, took in whatever any of them allocated for a moment: it reached
# 19.5 and 20.7 MB on a 15-core machine, and passed on the next runs.)
GROWTH = 16 * MiB


def test_largest_report_is_never_held_in_memory(tmp_path, tls_pair):
    # One application worker, so that the ordinary report and the largest go through the same
    # process and its peak is compared with its own.
    served = Served(tmp_path / "data", tls=tls_pair, secret=SECRET, limits={"workers": 1})
    try:
        for _ in range(3):  # a worker's first reports import and cache what all later ones use
            served.post()
        [worker] = served.app_workers()
        _, ordinary = peaks_during(served, served.post)
        # Sent in pieces, so that the test itself holds the 64 MiB once.
        before_log, after_log = encode_form(curl_parts(log=b"\0")).split(b"\0")
        log = b"x" * (MAX_BODY - len(before_log) - len(after_log))
        (status, _, body), largest = peaks_during(
            served,
            lambda: send(
                ("127.0.0.1", served.port),
                served.ca,
                [
                    request(
                        headers=[("Content-Length", str(MAX_BODY)), ("Content-Type", FORM_TYPE)]
                    ),
                    before_log,
                    log,
                    after_log,
                ],
            ),
        )
        assert status == 200, body
        report_id = json.loads(body)["uuid"]
        # One 64 MiB report once took 347 MB, and later 64.5 MiB held whole; nginx now buffers
        # it on disk and the application streams it from there into the store in pieces.
        assert served.app_workers() == [worker]  # the same process took both reports
        grown = {pid: largest[pid] - ordinary[pid] for pid in largest.keys() & ordinary.keys()}
        print(
            f"largest report: peak grown by {grown[worker] / MiB:.2f} MiB in the worker, "
            f"{max(v for p, v in grown.items() if p != worker) / MiB:.2f} MiB at most elsewhere"
        )
        assert worker in grown and max(grown.values()) < GROWTH, grown
        status, _, _ = send(
            ("127.0.0.1", served.port),
            served.ca,
            request(headers=[("Content-Length", str(MAX_BODY + 1)), ("Content-Type", FORM_TYPE)]),
        )
        assert status == 413
        served.post()
        assert len(served.stored()) == 6
        assert served.download(report_id, "log.txt") == log
    finally:
        code, _, errors = served.stop()
    assert code == 0, errors


# --- load: many clients from one address, caps that answer, deadlines --------------------------------


def tls_connection(port, ca, source="127.0.0.1"):
    context = ssl.create_default_context(cafile=str(ca))
    tcp = socket.create_connection(("127.0.0.1", port), timeout=30, source_address=(source, 0))
    return context.wrap_socket(tcp, server_hostname="localhost")


def test_64_clients_behind_one_address_all_get_their_answer(shared):
    """Players behind one carrier-grade NAT or café share an address, and a crash wave is
    when they send together: each on a new TLS connection, as the program does."""
    before = stored(shared)
    barrier = threading.Barrier(64)
    answers = []

    def one(i):
        raw = request(encode_form(curl_parts(log=b"%d" % i * 100_000)))
        barrier.wait()
        try:
            answers.append(send(("127.0.0.1", shared.port), shared.ca, raw)[0])
        except OSError as err:
            answers.append(repr(err))

    threads = [threading.Thread(target=one, args=(i,)) for i in range(64)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert answers == [200] * 64
    assert stored(shared) == before + 64


def held_request(port, ca, source):
    """A report whose head is sent and whose body is not all there: a request in flight."""
    conn = tls_connection(port, ca, source)
    raw = request(GOOD_FORM)
    conn.sendall(raw[: len(raw) - 10])
    return conn


def answered(conn) -> bool:
    """Whether the server has answered or closed a held request (without waiting)."""
    conn.setblocking(False)
    try:
        conn.recv(1)
        return True
    except ssl.SSLWantReadError:
        return False
    except OSError:
        return True
    finally:
        conn.setblocking(True)


CAPS = {
    # With at most 4 requests at once, 2 of them from one address.
    "from one address": (["127.0.0.1"] * 2, "127.0.0.1", "127.0.0.9"),
    "from many addresses": (
        ["127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"],
        "127.0.0.6",
        None,
    ),
}


@pytest.mark.parametrize("held, refused, other", CAPS.values(), ids=CAPS.keys())
def test_past_a_cap_requests_are_answered_503_with_retry_after(serve, held, refused, other):
    # The held requests must outlast the test's own waits on a loaded machine.
    site = serve(limits={"per_address": 2, "per_node": 4, "body_timeout": 300})
    address = ("127.0.0.1", site.port)
    conns = [held_request(site.port, site.ca, source) for source in held]
    try:
        # nginx counts a request once its head is read; ask until the held ones are counted.
        # A probe that nginx reads before a held request takes its place, and the held one is
        # the one refused (seen on a loaded machine: then no probe is ever refused): send it again.
        def refused_now():
            for i, conn in enumerate(conns):
                if answered(conn):
                    conn.close()
                    conns[i] = held_request(site.port, site.ca, held[i])
            status, _, body = send(
                address, site.ca, request(method="GET", path="/nothing", headers=[]), source=refused
            )
            assert status in (404, 503), body
            return status == 503

        wait_until(refused_now)
        status, headers, body = send(address, site.ca, request(GOOD_FORM), source=refused)
        assert status == 503 and int(headers["Retry-After"]) > 0 and b"try again" in body
        if other:
            assert send(address, site.ca, request(GOOD_FORM), source=other)[0] == 200
    finally:
        for conn in conns:
            conn.close()
    assert stored(site) == (1 if other else 0)
    wait_until(lambda: send(address, site.ca, request(GOOD_FORM), source=refused)[0] == 200)


TRICKLED = {
    "TLS handshake": (None, b"\x16\x03\x01\x03\xe8" + b"\x01" * 1000),
    "request head": (b"", request(GOOD_FORM)),
}


@pytest.mark.parametrize("first, trickled", TRICKLED.values(), ids=TRICKLED.keys())
def test_a_client_sending_a_byte_at_a_time_is_cut_off(serve, first, trickled):
    """The handshake and the head each have one deadline, whatever the pace of the bytes."""
    site = serve(limits={"header_timeout": DEADLINE, "body_timeout": DEADLINE})
    if first is None:
        conn = socket.create_connection(("127.0.0.1", site.port), timeout=30)
    else:
        conn = tls_connection(site.port, site.ca)
        conn.sendall(first)
    start = time.monotonic()
    conn.settimeout(0.2)
    with conn:
        for i in range(len(trickled)):
            assert time.monotonic() - start < CUT_OFF, "still connected"
            try:
                conn.sendall(trickled[i : i + 1])
                if conn.recv(1) == b"":
                    break
            except TimeoutError:
                continue
            except OSError:
                break
        else:
            pytest.fail("the whole request went through")
    seconds = time.monotonic() - start
    print(f"cut off after {seconds:.1f} s")
    assert seconds < CUT_OFF
    assert stored(site) == 0
    site.post(log=b"x" * 100_000)  # at full speed, within the same deadlines
    assert stored(site) == 1


@pytest.mark.parametrize("chunked", [False, True], ids=["body", "chunked body"])
def test_a_body_that_stops_coming_is_cut_off(serve, chunked):
    """A body's deadline runs between reads: a client that stops sending is dropped, and
    one that keeps trickling holds one of its address's places (see the caps above)."""
    site = serve(limits={"header_timeout": DEADLINE, "body_timeout": DEADLINE})
    if chunked:
        raw = request(
            b"%x\r\n%s\r\n0\r\n\r\n" % (len(GOOD_FORM), GOOD_FORM),
            headers=[("Transfer-Encoding", "chunked"), ("Content-Type", FORM_TYPE)],
        )
    else:
        raw = request(GOOD_FORM)
    start = time.monotonic()
    with tls_connection(site.port, site.ca) as conn:
        conn.sendall(raw[: len(raw) - 20])
        conn.settimeout(CUT_OFF)  # nginx's default body deadline, 60 s, would outlast it
        try:
            assert conn.recv(1) == b""
        except (ssl.SSLError, ConnectionError):
            pass
    seconds = time.monotonic() - start
    print(f"cut off after {seconds:.1f} s")
    assert seconds < CUT_OFF
    assert stored(site) == 0
    site.post()
    assert stored(site) == 1


# --- shutdown --------------------------------------------------------------------------------------


def refuses_connections(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=5).close()
    except ConnectionRefusedError:
        return True
    return False


def buffering(data):
    """Whether nginx has begun to buffer a body on disk (it makes the folders of its first
    temporary file then, and unlinks the file at once): the request is in flight. Until its
    head is read a connection is idle, and a graceful stop closes idle connections."""
    return any((data / "run").glob("serve-*/body/*/*"))


def test_sigterm_lets_an_upload_in_flight_finish(serve_on, tmp_path):
    served = serve_on("--grace", "30", data=tmp_path / "data")
    raw = request(encode_form(curl_parts(log=b"x" * MiB)))
    with tls_connection(served.port, served.ca) as conn:
        conn.sendall(raw[: len(raw) // 2])
        wait_until(lambda: buffering(tmp_path / "data"))
        served.proc.send_signal(signal.SIGTERM)
        wait_until(lambda: refuses_connections(served.port))  # stops accepting at once
        assert served.proc.poll() is None
        conn.sendall(raw[len(raw) // 2 :])
        answer = http.client.HTTPResponse(conn, method="POST")
        try:
            answer.begin()
        except http.client.RemoteDisconnected:
            pytest.fail("no answer: " + served.stop()[2])
        assert answer.status == 200 and answer.headers["Connection"] == "close"
        report_id = json.loads(answer.read())["uuid"]
    assert served.proc.wait(timeout=60) == 0
    code, _, errors = served.stop()
    assert (code, errors) == (0, "")
    assert [r[1] for r in served.stored()] == [report_id]

    again = serve_on(data=tmp_path / "data")
    again.post()
    assert len(again.stored()) == 2


def test_sigterm_stores_nothing_of_an_upload_that_outlasts_the_grace_period(serve_on, tmp_path):
    served = serve_on("--grace", "1", data=tmp_path / "data")
    raw = request(encode_form(curl_parts(log=b"x" * MiB)))
    with tls_connection(served.port, served.ca) as conn:
        conn.sendall(raw[: len(raw) // 2])
        wait_until(lambda: buffering(tmp_path / "data"))
        start = time.monotonic()
        served.proc.send_signal(signal.SIGTERM)
        assert served.proc.wait(timeout=60) == 0
        seconds = time.monotonic() - start
        print(f"stopped after {seconds:.1f} s")
        assert seconds < GRACE_CUT_OFF
        try:
            conn.sendall(raw[len(raw) // 2 :])
            answer = conn.recv(1)
        except OSError:
            answer = b""
        assert answer == b"", "answered after the grace period"
    code, _, errors = served.stop()
    assert code == 0 and "none of the uploads still coming in was stored" in errors, errors
    assert served.stored() == []

    again = serve_on(data=tmp_path / "data")
    again.post()
    assert len(again.stored()) == 1


# --- sign-in and the search ---------------------------------------------------------------------------

TARGETS = {
    # Once the connection was dropped with a traceback: the target held text outside Latin-1.
    "signed in, next is a percent-encoded Cyrillic path": (
        "GET /viewer/login?next=%2Fviewer%2Freport%2F%D0%BF%D1%83%D1%82%D1%8C HTTP/1.1".encode(),
        True,
        303,
        "/viewer/report/%D0%BF%D1%83%D1%82%D1%8C",
    ),
    "signed out, the path itself is raw UTF-8": (
        "GET /viewer/report/путь?q=ы HTTP/1.1".encode(),
        False,
        401,
        'name="next" value="/viewer/report/%D0%BF%D1%83%D1%82%D1%8C?q=%D1%8B"',
    ),
}


@pytest.mark.parametrize("line, signed_in, expected, where", TARGETS.values(), ids=TARGETS.keys())
def test_sign_in_leads_to_any_path_of_this_site(shared, line, signed_in, expected, where):
    site = shared
    before = stored(site)
    auth = site.basic(SECRET) if signed_in else {}
    head = (
        line
        + b"\r\nHost: 127.0.0.1\r\n"
        + b"".join(f"{k}: {v}\r\n".encode() for k, v in auth.items())
        + b"\r\n"
    )
    status, headers, body = send(("127.0.0.1", site.port), site.ca, head)
    assert status == expected
    assert where == headers["Location"] if expected == 303 else where in body.decode()
    assert "Traceback" not in site.stderr()
    site.post()
    assert stored(site) == before + 1


def test_a_sender_cannot_pose_as_another_report(shared):
    site = shared
    before = stored(site)
    target = site.post(comment=b"the report a sender tries to pose as")
    poser = site.post(info=json.dumps({"sender": target}).encode(), comment=b"from the poser")
    auth = site.basic(SECRET)
    _, _, page = site.fetch(f"/viewer/report/{poser}", headers=auth)
    link = re.search(
        r'href="(/viewer\?[^"]+)">[^<]*</a> <span class="muted">\(all reports from this sender\)',
        page.decode(),
    )[1]
    assert link == "/viewer?" + urlencode({"sender": target})
    status, _, listing = site.fetch(link.replace("&amp;", "&"), headers=auth)
    assert status == 200
    assert re.findall(r"/viewer/report/([0-9a-f-]{36})\"", listing.decode()) == [poser]
    # The search box still finds a report by its ID.
    status, headers, _ = site.fetch("/viewer?" + urlencode({"q": target}), headers=auth)
    assert (status, headers["Location"]) == (303, f"/viewer/report/{target}")
    site.post()
    assert stored(site) == before + 3


def test_failed_sign_ins_are_limited_per_address(serve):
    site = serve(secret=SECRET)
    guesses = [
        site.sign_in_form(f"guess number {i} for the secret")[0] for i in range(SIGN_IN_BURST)
    ]
    assert guesses == [401] * SIGN_IN_BURST

    # Even the right secret is not looked at now, whether from the form or as Basic credentials.
    # Refused at once rather than held for the allowance (nodelay): an attempt held until one
    # came back would be let through to a 303, so the 429 itself shows it, with no clock.
    status, headers, body = site.sign_in_form(SECRET)
    assert status == 429 and headers["Set-Cookie"] is None
    assert 0 < int(headers["Retry-After"]) <= 6 and b"too many sign-in attempts" in body
    status, headers, _ = site.fetch("/viewer", headers=site.basic(SECRET))
    assert status == 429 and int(headers["Retry-After"]) > 0
    # Other addresses are not held up by this one.
    assert site.sign_in_form(SECRET, source="127.0.0.2")[0] == 303
    # One more try comes back every 6 seconds.
    wait_until(lambda: site.sign_in_form(SECRET)[0] == 303)
    assert stored(site) == 0
    site.post()
    assert stored(site) == 1


def test_a_script_keeping_its_cookie_is_not_held_up_by_the_limit(serve):
    """Basic credentials are compared only on requests without our cookie; a script that
    keeps the cookie of its first answer reads on as fast as it likes."""
    site = serve(secret=SECRET)
    report_id = site.post()
    pages = [
        site.fetch(f"/viewer/report/{report_id}", headers=site.basic(SECRET))[0]
        for _ in range(3 * SIGN_IN_BURST)
    ]
    assert pages == [200] * (3 * SIGN_IN_BURST)
    # Without it, the same credentials are held to the sign-in allowance.
    bare = [
        site.fetch("/viewer", headers=site.basic(SECRET), keep_cookie=False)[0]
        for _ in range(SIGN_IN_BURST)
    ]
    assert 429 in bare and set(bare) == {200, 429}
    # A cookie of any value lifts the limit, so with one the credentials are not compared at all,
    # and the stale cookie is dropped so that the next request's credentials are.
    forged = {"Cookie": "__Host-feedback-viewer=made-up", **site.basic(SECRET)}
    status, headers, _ = site.fetch("/viewer", headers=forged, keep_cookie=False)
    assert status == 401 and headers["Set-Cookie"].startswith("__Host-feedback-viewer=;")
