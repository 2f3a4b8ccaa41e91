"""The form writer (feedback.form) against libcurl itself: Debian's curl command posts the
program's four parts through the same curl_mime code that the program's cpr drives, to a
listener on loopback that keeps the bytes, and the writer must give exactly that body for
curl's boundary. The tests, the benchmarks and the report generator all send what the
writer makes, so a layout that drifted from libcurl's would make them all test another
client than the real one."""
import socket
import subprocess
import threading

import pytest

from feedback import form

CASES = {
    "empty log and comment": (
        b'{"platform":"PC","reason":"crash","sender":"x"}',
        b'{"dotnet":[],"vc":[]}',
        b"",
        b"",
    ),
    "log with line ends, NUL and bytes that are not UTF-8": (
        b'{"sender":"x"}',
        b'{"vc":[]}',
        b"line 1\r\n--not a boundary\r\n\r\n\x00\xff\xfe tail\n",
        b"It crashed.",
    ),
    "comment in Cyrillic over two lines": (
        b"{}",
        b"{}",
        b"[00:00:01] loading\r\n",
        "Игра вылетела\r\nопять".encode(),
    ),
}


def posted_by_curl(folder, info, rts, log, comment):
    """(Content-Type, body) of the request curl makes for the program's four parts."""
    for name, data in (("info", info), ("rts", rts), ("log", log), ("comment", comment)):
        (folder / name).write_bytes(data)
    listener = socket.create_server(("127.0.0.1", 0))
    got = {}

    def take_one():
        conn, _ = listener.accept()
        with conn:
            data = b""
            while b"\r\n\r\n" not in data:
                data += conn.recv(65536)
            head, _, body = data.partition(b"\r\n\r\n")
            fields = dict(line.split(b": ", 1) for line in head.split(b"\r\n")[1:])
            while len(body) < int(fields[b"Content-Length"]):
                body += conn.recv(65536)
            got["type"], got["body"] = fields[b"Content-Type"].decode(), body
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")

    thread = threading.Thread(target=take_one, daemon=True)
    thread.start()
    with listener:
        # The program's parts as cpr hands them to libcurl: documents as data with a type,
        # the log as a buffer with a file name.
        subprocess.run(
            [
                "curl",
                "-sS",
                "-o",
                "/dev/null",
                "-H",
                "Expect:",
                "--max-time",
                "30",
                "-F",
                f"info=<{folder / 'info'};type=application/json",
                "-F",
                f"rts=<{folder / 'rts'};type=application/json",
                "-F",
                f"log=@{folder / 'log'};filename=log.txt;type=application/json",
                "-F",
                f"comment=<{folder / 'comment'};type=text/plain",
                f"http://127.0.0.1:{listener.getsockname()[1]}/report",
            ],
            check=True,
            timeout=60,
        )
        thread.join(30)
    return got["type"], got["body"]


@pytest.mark.parametrize("parts", CASES.values(), ids=CASES.keys())
def test_the_writer_lays_out_the_form_as_libcurl_does(tmp_path, parts):
    content_type, body = posted_by_curl(tmp_path, *parts)
    boundary = content_type.split("boundary=", 1)[1]
    assert content_type == form.content_type(boundary)
    assert body == form.encode(form.report_parts(*parts), boundary)
