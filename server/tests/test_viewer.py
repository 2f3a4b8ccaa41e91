"""The report viewer over real HTTPS on loopback: who may see what, and that report content
only ever reaches a page as text."""
import concurrent.futures
import html
import html.parser
import os
import re
import signal
import subprocess
import sys
from urllib.parse import quote, urlencode

import pytest

from wire import RTS, SENDER, SERVER_DIR, Client, Served, run_cli

# Spaces and Cyrillic: the secret must survive form encoding and Basic credentials as UTF-8.
SECRET = "horse battery staple скрепка 42"
OTHER_SENDER = "a9c04e77-5b1d-4f62-8e3a-0d2c6b9f1e58"
COMMENT = "Игра вылетела\r\nпосле загрузки уровня.".encode()
LOG = b"[08:00:01] engine: started\r\n[08:00:02] fatal: access violation\r\n"
UNKNOWN_ID = "00000000-0000-4000-8000-000000000000"
COOKIE = "__Host-feedback-viewer"
LOG_SHOWN = 1 << 20
MAX_FORM = 16 * 1024
_addresses = iter(f"127.0.{i // 250}.{i % 250 + 2}" for i in range(1000, 60000))


@pytest.fixture(scope="module")
def shared(tmp_path_factory, tls_pair):
    """One server with the viewer on for the tests of this file that need no empty store."""
    server = Served(tmp_path_factory.mktemp("viewer") / "data", tls=tls_pair, secret=SECRET)
    yield server
    server.stop()


@pytest.fixture
def open_site(shared):
    """The shared server, seen from a loopback address of this test's own, so that its
    sign-ins do not use up the allowance of another test's."""

    def open_site():
        return shared.as_client(next(_addresses))

    return open_site


class Parsed(html.parser.HTMLParser):
    """A page's elements and its text, the way a browser's parser splits them."""

    def __init__(self, page: bytes):
        super().__init__(convert_charrefs=True)
        self.tags, self.attrs, self.chunks = [], [], []
        self.feed(page.decode("utf-8"))  # strict: a page must always be valid UTF-8
        self.close()
        self.text = "".join(self.chunks)

    def handle_starttag(self, tag, attrs):
        self.tags.append(tag)
        self.attrs += attrs

    def handle_data(self, data):
        self.chunks.append(data)


# Every element the viewer's own pages use; anything else came from a report.
OWN_TAGS = {
    "html",
    "head",
    "meta",
    "title",
    "style",
    "body",
    "header",
    "main",
    "nav",
    "form",
    "input",
    "button",
    "label",
    "a",
    "h1",
    "h2",
    "p",
    "span",
    "code",
    "dl",
    "dt",
    "dd",
    "table",
    "thead",
    "tbody",
    "tr",
    "th",
    "td",
    "pre",
    "details",
    "summary",
}


def assert_only_own_markup(page: bytes):
    parsed = Parsed(page)
    assert set(parsed.tags) <= OWN_TAGS, set(parsed.tags) - OWN_TAGS
    assert not [
        name for name, _ in parsed.attrs if name.startswith("on") or name in ("src", "srcdoc")
    ]
    return parsed


def assert_guarded(headers):
    csp = headers["Content-Security-Policy"]
    assert (
        "default-src 'none'" in csp and "script-src" not in csp and "frame-ancestors 'none'" in csp
    )
    assert headers["X-Content-Type-Options"] == "nosniff"
    assert headers["Cache-Control"] == "no-store"


# --- access ----------------------------------------------------------------------------------

PATHS = {
    "list": ("/viewer", 200),
    "list, trailing slash": ("/viewer/", 200),
    "search by sender": (f"/viewer?q={SENDER}", 200),
    "report page": ("/viewer/report/{id}", 200),
    "log download": ("/viewer/report/{id}/log.txt", 200),
    "unknown report": (f"/viewer/report/{UNKNOWN_ID}", 404),
    "log of an unknown report": (f"/viewer/report/{UNKNOWN_ID}/log.txt", 404),
    "unknown viewer path": ("/viewer/settings", 404),
}


def signed_out_cookie(site):
    cookie = site.session()
    assert (
        site.fetch("/viewer/logout", method="POST", headers={**cookie, "Origin": site.origin})[0]
        == 303
    )
    return cookie


CREDENTIALS = {
    "nothing": (lambda site: {}, False),
    "wrong secret as Basic": (lambda site: site.basic("horse battery staple скрепка 43"), False),
    "empty Basic password": (lambda site: site.basic(""), False),
    "Basic without a colon": (lambda site: {"Authorization": "Basic aG9yc2U="}, False),
    "forged session cookie": (
        lambda site: {"Cookie": f"{COOKIE}=9999999999.bm9uY2U.{'0' * 64}"},
        False,
    ),
    "session cookie of a sign-out": (signed_out_cookie, False),
    "secret as the cookie": (lambda site: {"Cookie": f"{COOKIE}={quote(SECRET)}"}, False),
    "session cookie": (lambda site: site.session(), True),
    "right secret as Basic": (lambda site: site.basic(SECRET), True),
}


@pytest.mark.parametrize("credentials, valid", CREDENTIALS.values(), ids=CREDENTIALS.keys())
def test_every_viewer_path_needs_the_secret(open_site, credentials, valid):
    site = open_site()
    report_id = site.post(log=LOG, comment=COMMENT)
    headers = credentials(site)
    refusals = set()
    for name, (path, expected) in PATHS.items():
        status, answer, body = site.fetch(path.format(id=report_id), headers=headers)
        assert_guarded(answer)
        if not valid:
            assert status == 401, name
            assert b'action="/viewer/login"' in body
            for content in (COMMENT, LOG, b"access violation", SECRET.encode()):
                assert content not in body, name
            # Apart from echoing where to go after signing in, every refusal is the same page:
            # it does not even tell whether the report asked for exists.
            echoed = (
                rb'name="next" value="' + html.escape(path.format(id=report_id)).encode() + b'"'
            )
            assert echoed in body
            refusals.add(body.replace(echoed, b""))
            continue
        assert status == expected, name
        if name == "log download":
            assert body == LOG
        elif expected == 200:
            assert report_id.encode() in body, name
    assert len(refusals) == (1 if not valid else 0)
    # The game client needs no secret, whatever the viewer's state.
    assert site.post() != report_id


def test_without_a_secret_the_viewer_is_off_and_reports_still_come_in(serve):
    site = serve()
    report_id = site.post(comment=COMMENT)
    for path, _ in PATHS.values():
        assert site.fetch(path.format(id=report_id), headers=site.basic(SECRET))[0] == 404, path
    status, _, _ = site.sign_in_form(SECRET)
    assert status == 404


def test_secret_too_short_is_refused(tmp_path):
    done = run_cli(
        "serve",
        "--port",
        "0",
        "--data",
        str(tmp_path / "data"),
        env={**os.environ, "FEEDBACK_VIEWER_SECRET": "short secret"},
    )
    assert done.returncode == 1 and "at least 16" in done.stderr
    assert "short secret" not in done.stderr


SIGN_INS = {
    "right secret from the sign-in page": (SECRET, {"origin": "{origin}"}, 303),
    "right secret, only a same-origin Referer": (
        SECRET,
        {"origin": None, "referer": "{origin}/viewer/login"},
        303,
    ),
    "wrong secret": ("horse battery staple", {"origin": "{origin}"}, 401),
    "empty secret": ("", {"origin": "{origin}"}, 401),
    "right secret plus a newline": (SECRET + "\n", {"origin": "{origin}"}, 401),
    "right secret from another site": (SECRET, {"origin": "https://forum.example"}, 403),
    "right secret from an opaque origin": (SECRET, {"origin": "null"}, 403),
    "right secret, other port on the same host": (SECRET, {"origin": "https://127.0.0.1:1"}, 403),
    "right secret, plain http origin": (SECRET, {"origin": "http://127.0.0.1:{port}"}, 403),
    "right secret, cross-site Referer only": (
        SECRET,
        {"origin": None, "referer": "https://forum.example/t/1"},
        403,
    ),
    "right secret, neither Origin nor Referer": (SECRET, {"origin": None}, 403),
}


@pytest.mark.parametrize("secret, sent_from, expected", SIGN_INS.values(), ids=SIGN_INS.keys())
def test_sign_in_sets_a_session_only_for_the_secret_from_our_own_page(
    open_site, secret, sent_from, expected
):
    site = open_site()
    report_id = site.post(comment=COMMENT)
    sent_from = {
        k: v and v.format(origin=site.origin, port=site.port) for k, v in sent_from.items()
    }
    status, headers, body = site.sign_in_form(
        secret, next_target=f"/viewer/report/{report_id}", **sent_from
    )
    assert status == expected, body
    assert SECRET.encode() not in body and SECRET not in str(headers)
    if expected != 303:
        assert headers["Set-Cookie"] is None
        assert COMMENT not in body
        return

    assert headers["Location"] == f"/viewer/report/{report_id}"
    cookie = headers["Set-Cookie"]
    name, value = cookie.split(";")[0].split("=", 1)
    attributes = {a.strip().split("=")[0].lower(): a.strip() for a in cookie.split(";")[1:]}
    assert name == "__Host-feedback-viewer"
    assert {"httponly", "secure", "path", "samesite"} <= attributes.keys()
    assert (attributes["path"], attributes["samesite"]) == ("Path=/", "SameSite=Strict")
    assert "domain" not in attributes
    assert len(value) > 40
    status, _, page = site.fetch(
        f"/viewer/report/{report_id}", headers={"Cookie": f"{name}={value}"}
    )
    assert status == 200 and COMMENT in page
    # Every sign-in gets its own unguessable token.
    assert site.session()["Cookie"] != f"{name}={value}"


NEXT = {
    "a report page": ("/viewer/report/x?y=1", "/viewer/report/x?y=1"),
    "another site": ("https://forum.example/", "/viewer"),
    "scheme-relative": ("//forum.example/viewer", "/viewer"),
    "backslash trick": ("/viewer\\..\\evil", "/viewer"),
    "outside the viewer": ("/report", "/report"),
    "header injection": ("/viewer\r\nSet-Cookie: x=1", "/viewer"),
    # Text outside Latin-1 cannot stand in a header: it is sent on percent-encoded.
    "Cyrillic path": ("/viewer?sender=путь", "/viewer?sender=%D0%BF%D1%83%D1%82%D1%8C"),
    "percent-encoded Cyrillic": ("/viewer/report/%D0%BF", "/viewer/report/%D0%BF"),
    "emoji and a space": ("/viewer?q=\U0001f600 x", "/viewer?q=%F0%9F%98%80%20x"),
    "emoji": ("/viewer?q=\U0001f600", "/viewer?q=%F0%9F%98%80"),
}


@pytest.mark.parametrize("next_target, location", NEXT.values(), ids=NEXT.keys())
def test_sign_in_only_leads_to_pages_of_this_site(open_site, next_target, location):
    site = open_site()
    status, headers, _ = site.sign_in_form(SECRET, next_target=next_target)
    assert (status, headers["Location"]) == (303, location)


def test_sign_out_ends_the_session_and_needs_our_own_page(open_site):
    site = open_site()
    cookie = site.session()
    refused, _, _ = site.fetch(
        "/viewer/logout", method="POST", headers={**cookie, "Origin": "https://forum.example"}
    )
    assert refused == 403
    assert site.fetch("/viewer", headers=cookie)[0] == 200

    status, headers, _ = site.fetch(
        "/viewer/logout", method="POST", headers={**cookie, "Origin": site.origin}
    )
    assert (status, headers["Location"]) == (303, "/viewer/login")
    assert "Max-Age=0" in headers["Set-Cookie"]
    assert site.fetch("/viewer", headers=cookie)[0] == 401


ROUTES = {
    "POST to the list": ("POST", "/viewer", {}, b"", 405),
    "DELETE a report": ("DELETE", "/viewer/report/{id}", {}, b"", 405),
    "sign-out by GET": ("GET", "/viewer/logout", {}, b"", 405),
    "sign-in page when signed in": ("GET", "/viewer/login", {}, b"", 303),
    "HEAD of the list": ("HEAD", "/viewer", {}, b"", 200),
    "sign-in form as multipart": (
        "POST",
        "/viewer/login",
        {"Content-Type": "multipart/form-data; boundary=x"},
        b"--x--\r\n",
        400,
    ),
    # Only the head is sent: an answer at all proves the body was not waited for.
    "sign-in body too large": (
        "POST",
        "/viewer/login",
        {"Content-Type": "application/x-www-form-urlencoded", "Content-Length": str(MAX_FORM + 1)},
        b"",
        413,
    ),
}


@pytest.mark.parametrize(
    "method, path, headers, body, expected", ROUTES.values(), ids=ROUTES.keys()
)
def test_methods_and_limits_when_signed_in(open_site, method, path, headers, body, expected):
    site = open_site()
    report_id = site.post()
    status, _, answer = site.fetch(
        path.format(id=report_id),
        method=method,
        body=body,
        headers={**site.session(), "Origin": site.origin, **headers},
    )
    assert status == expected, answer
    assert (answer == b"") == (method == "HEAD")


SECRET_SOURCES = {
    "file": lambda tmp_path: (
        ["--viewer-secret-file", str(write(tmp_path / "secret", SECRET + "\n"))],
        {},
    ),
    "environment": lambda tmp_path: ([], {"FEEDBACK_VIEWER_SECRET": SECRET}),
}


def write(path, text):
    path.write_text(text, encoding="utf-8")
    path.chmod(0o600)
    return path


@pytest.mark.parametrize("source", SECRET_SOURCES.values(), ids=SECRET_SOURCES.keys())
def test_secret_never_appears_in_output_urls_or_pages(tmp_path, source):
    args, env = source(tmp_path)
    data = tmp_path / "data"
    proc = subprocess.Popen(
        [
            sys.executable,
            str(SERVER_DIR / "feedback_server.py"),
            "serve",
            "--port",
            "0",
            "--data",
            str(data),
            *args,
        ],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        env={**{k: v for k, v in os.environ.items() if k != "FEEDBACK_VIEWER_SECRET"}, **env},
    )
    seen = []
    try:
        first, second = proc.stdout.readline(), proc.stdout.readline()
        seen += [first, second]
        port = int(re.fullmatch(rb"listening on https://127\.0\.0\.1:(\d+)\n", first)[1])
        where = tmp_path / "secret" if args else "$FEEDBACK_VIEWER_SECRET"
        assert (
            second.decode()
            == f"report viewer: https://127.0.0.1:{port}/viewer (sign in with the secret in {where})\n"
        )

        site = Client(port, data / "cert.pem", SECRET)
        report_id = site.post(comment=COMMENT)
        for secret in ("wrong secret, long enough", SECRET):
            seen += site.sign_in_form(secret)[1:]
        cookie = site.session()
        for path in (
            "/viewer",
            f"/viewer/report/{report_id}",
            f"/viewer/report/{report_id}/log.txt",
            "/viewer/nothing",
        ):
            for headers in ({}, cookie, site.basic(SECRET)):
                seen += site.fetch(path, headers=headers)[1:]
        seen += site.fetch(
            "/viewer/logout", method="POST", headers={**cookie, "Origin": site.origin}
        )[1:]
    finally:
        proc.send_signal(signal.SIGTERM)
        out, err = proc.communicate(timeout=60)
    assert proc.returncode == 0, err
    seen += [out, err]
    for item in seen:
        text = item if isinstance(item, bytes) else str(item).encode()
        assert SECRET.encode() not in text
        assert (
            quote(SECRET).encode() not in text and urlencode({"s": SECRET})[2:].encode() not in text
        )


def test_short_or_empty_secret_file_stops_the_server(tmp_path):
    for text in ("", "\n", "too short\n"):
        done = subprocess.run(
            [
                sys.executable,
                str(SERVER_DIR / "feedback_server.py"),
                "serve",
                "--port",
                "0",
                "--data",
                str(tmp_path / "data"),
                "--viewer-secret-file",
                str(write(tmp_path / "secret", text)),
            ],
            capture_output=True,
            text=True,
            timeout=30,
        )
        assert done.returncode == 1 and done.stdout == ""
        assert "secret" in done.stderr and (not text.strip() or text.strip() not in done.stderr)


# --- content as text ------------------------------------------------------------------------------


def info(**fields):
    return (
        "{"
        + ",".join(
            f'"{k}":{v}'
            for k, v in {
                "platform": '"PC"',
                "reason": '"crash"',
                "sender": f'"{SENDER}"',
                **fields,
            }.items()
        )
        + "}"
    ).encode()


HOSTILE = {
    "comment with markup": (
        dict(comment=b"<script>alert(1)</script><b>bold</b>\r\n<!-- x -->"),
        ["<script>alert(1)</script><b>bold</b>", "<!-- x -->"],
    ),
    "log with markup": (
        dict(log=b"</pre><script>alert(2)</script>\r\n<b>x</b><img src=x onerror=alert(3)>"),
        ["</pre><script>alert(2)</script>", "<b>x</b><img src=x onerror=alert(3)>"],
    ),
    "sender with markup": (
        dict(info=info(sender=r'"\"><img src=x onerror=alert(4)>"')),
        ['"><img src=x onerror=alert(4)>'],
    ),
    "platform and reason with markup": (
        dict(info=info(platform='"<script>p()</script>"', reason='"<b>r</b>"')),
        ["<script>p()</script>", "<b>r</b>"],
    ),
    "markup written as JSON escapes": (
        dict(info=info(platform=r'"\u003cscript\u003eq()\u003c/script\u003e"')),
        ["<script>q()</script>"],
    ),
    "runtime fields with markup": (
        dict(
            rts=b'{"dotnet":[],"vc":[{"arch":"<b>x64</b>","guid":"\\"><script>g()</script>",'
            b'"name":"<iframe src=//x>","revision":"<svg onload=alert(5)>"}]}'
        ),
        ["<b>x64</b>", '"><script>g()</script>', "<iframe src=//x>", "<svg onload=alert(5)>"],
    ),
    "bytes that are not UTF-8": (
        dict(comment=b"caf\xe9 \xff\xfe end", log=b"\x80\x81 tail\r\n"),
        ["caf\ufffd \ufffd\ufffd end", "\ufffd\ufffd tail"],
    ),
    "control characters": (dict(log=b"a\x00b\x1b[31mc\x7f"), ["a\u2400b\u241b[31mc\u2421"]),
    "lone surrogate in JSON": (dict(info=info(reason=r'"\ud800<b>"')), ["\ufffd<b>"]),
    "info that is not JSON": (
        dict(info=b'{"sender": <b>x</b>'),
        ['{"sender": <b>x</b>', "not a JSON object"],
    ),
    "info JSON of the wrong shape": (
        dict(info=b'["<b>PC</b>"]'),
        ['["<b>PC</b>"]', "not a JSON object"],
    ),
    "info that is not UTF-8": (
        dict(info=b'{"platform": "\xff<b>"}'),
        ['{"platform": "\ufffd<b>"}'],
    ),
    "runtimes that are not JSON": (
        dict(rts=b"<script>rts()</script>"),
        ["<script>rts()</script>", '"vc" list'],
    ),
    "runtimes list of the wrong shape": (
        dict(rts=b'{"vc": ["<b>a</b>"]}'),
        ['{"vc": ["<b>a</b>"]}', '"vc" list'],
    ),
    "runtimes without a list": (
        dict(rts=b'{"vc": "<b>none</b>"}'),
        ['{"vc": "<b>none</b>"}', '"vc" list'],
    ),
}


@pytest.mark.parametrize("report, shown", HOSTILE.values(), ids=HOSTILE.keys())
def test_report_content_is_only_ever_text(open_site, report, shown):
    site = open_site()
    report_id = site.post(**report)
    cookie = site.session()
    status, headers, page = site.fetch(f"/viewer/report/{report_id}", headers=cookie)
    assert status == 200
    assert headers["Content-Type"] == "text/html; charset=utf-8"
    assert_guarded(headers)
    text = assert_only_own_markup(page).text
    for literal in shown:
        assert literal in text

    # The list shows the sender and the comment's first line: the same rules hold there.
    status, _, listing = site.fetch("/viewer", headers=cookie)
    assert status == 200 and report_id in assert_only_own_markup(listing).text


def test_report_page_shows_every_field(shared, open_site):
    site = open_site()
    report_id = site.post(log=LOG, comment=COMMENT)
    [(received, *_)] = [r for r in shared.stored() if r[1] == report_id]
    status, _, page = site.fetch(f"/viewer/report/{report_id}", headers=site.session())
    assert status == 200
    text = assert_only_own_markup(page).text
    received = re.fullmatch(r"(\S+)T(\d\d:\d\d:\d\d)\.\d+Z", received)
    for expected in (
        f"{received[1]} {received[2]} UTC",
        report_id,
        SENDER,
        "PC",
        "crash",
        "MSVC++ 8.0 (2005)",
        "x64",
        "{7299052b-02a4-4627-81f2-1818da5d550d}",
        COMMENT.decode(),
        LOG.decode(),
        f"Log ({len(LOG)} bytes)",
        "Download log.txt",
    ):
        assert expected in text
    assert f'href="/viewer/report/{report_id}/log.txt"'.encode() in page


LOGS = {
    "CR LF lines": LOG,
    "NUL and bytes that are not UTF-8": b"\x00\xff\xfe\x80 x\r\n",
    "empty": b"",
    "longer than the page shows": b"0123456789abcde\n" * (LOG_SHOWN // 16 + 10),
}


@pytest.mark.parametrize("log", LOGS.values(), ids=LOGS.keys())
def test_log_downloads_unchanged(open_site, log):
    site = open_site()
    report_id = site.post(log=log)
    cookie = site.session()
    status, headers, body = site.fetch(f"/viewer/report/{report_id}/log.txt", headers=cookie)
    assert status == 200 and body == log
    assert headers["Content-Type"] == "application/octet-stream"
    assert headers["Content-Disposition"] == 'attachment; filename="log.txt"'
    assert_guarded(headers)

    _, _, page = site.fetch(f"/viewer/report/{report_id}", headers=cookie)
    assert (b"Only the first" in page) == (len(log) > LOG_SHOWN)


# --- the list and the search ----------------------------------------------------------------------


def test_list_is_newest_first_paged_and_searchable(serve):
    site = serve(secret=SECRET)
    # 50 reports a page: a first batch from one sender, sent at once, then five in order.
    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        filler = set(
            pool.map(
                lambda i: site.post(info=info(sender=f'"{SENDER}"'), comment=b"filler"), range(50)
            )
        )
    sent = []
    for i, sender in enumerate([SENDER, OTHER_SENDER, SENDER, OTHER_SENDER, SENDER]):
        comment = f"\r\n  comment {i} first line\r\nsecond line".encode()
        sent.append(site.post(info=info(sender=f'"{sender}"'), rts=RTS, comment=comment))
    cookie = site.session()

    def listed(query):
        status, _, page = site.fetch(f"/viewer?{query}", headers=cookie)
        assert status == 200
        parsed = assert_only_own_markup(page)
        return (
            re.findall(r"/viewer/report/([0-9a-f-]{36})", page.decode()),
            parsed.text,
            page.decode(),
        )

    newest_first = sent[::-1]
    ids, text, _ = listed("page=1")
    assert ids[:5] == newest_first and set(ids[5:]) <= filler and len(ids) == 50
    assert "Older" in text and "Newer" not in text
    assert (
        "comment 4 first line" in text
        and "comment 3 first line" in text
        and "second line" not in text
    )
    ids, text, _ = listed("page=2")
    assert len(ids) == 5 and set(ids) <= filler and "Newer" in text and "Older" not in text
    assert listed("page=3")[0] == []

    for query in (SENDER, f"  {SENDER} ", SENDER.upper()):
        ids, text, raw = listed(urlencode({"q": query}))
        assert ids[:3] == [sent[4], sent[2], sent[0]] and len(ids) == 50
        assert f'href="/viewer?sender={query.strip()}&amp;page=2">Older' in raw
    assert len(listed(urlencode({"q": SENDER, "page": 2}))[0]) == 3
    assert listed(urlencode({"q": OTHER_SENDER}))[0] == [sent[3], sent[1]]

    for query in (sent[1], sent[1].upper(), f" {sent[1]}\t"):
        status, headers, _ = site.fetch("/viewer?" + urlencode({"q": query}), headers=cookie)
        assert (status, headers["Location"]) == (303, f"/viewer/report/{sent[1]}")

    for query in ("nobody", "<b>nobody</b>", "x" * 5000):
        ids, text, _ = listed(urlencode({"q": query}))
        assert ids == [] and "No report has that ID and no report came from that sender." in text
    first = listed("page=1")[0]
    for query in ("page=0", "page=-1", "page=abc", "page=99999999999"):
        assert listed(query)[0] == first


# --- command line ---------------------------------------------------------------------------------

URLS = {
    "loopback": (["--port", "47443"], "https://127.0.0.1:47443/viewer/report/{id}"),
    "host name": (
        ["--host", "reports.example", "--port", "8443"],
        "https://reports.example:8443/viewer/report/{id}",
    ),
    "IPv6": (["--host", "::1", "--port", "1"], "https://[::1]:1/viewer/report/{id}"),
}


@pytest.mark.parametrize("args, expected", URLS.values(), ids=URLS.keys())
def test_url_command_names_a_reports_page(args, expected):
    report_id = "5b0f6a43-2c1e-4d8a-9f7b-3e6c1a2d4b5f"
    done = subprocess.run(
        [sys.executable, str(SERVER_DIR / "feedback_server.py"), "url", *args, report_id],
        capture_output=True,
        text=True,
        timeout=30,
    )
    assert (done.returncode, done.stdout, done.stderr) == (
        0,
        expected.format(id=report_id) + "\n",
        "",
    )
