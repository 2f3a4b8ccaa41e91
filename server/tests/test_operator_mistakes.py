"""Mistakes in setting the server up are refused or mended with a clear word, never passed
over in silence: the viewer secret's file and strength, the privacy of the stored reports,
and report text that could mislead the operator's terminal."""
import json
import os
import signal
import sqlite3
import stat
import subprocess
import sys
from pathlib import Path

import pytest

from wire import OLD_SCHEMA, SERVER_DIR, Served

SECRET = "horse battery staple скрепка 42"
SECRET_ENV = "FEEDBACK_VIEWER_SECRET"
DB_NAME = "reports.sqlite3"


def refused_start(tmp_path, *args, env=None):
    """Starts the server from its command line and expects it to refuse: (status, stderr)."""
    done = subprocess.run(
        [
            sys.executable,
            str(SERVER_DIR / "feedback_server.py"),
            "serve",
            "--port",
            "0",
            "--data",
            str(tmp_path / "data"),
            *args,
        ],
        capture_output=True,
        text=True,
        timeout=30,
        env={**{k: v for k, v in os.environ.items() if k != SECRET_ENV}, **(env or {})},
    )
    assert done.stdout == ""
    return done.returncode, done.stderr


def secret_file(path, text, mode=0o600):
    path.write_bytes(text.encode("utf-8"))
    path.chmod(mode)
    return path


def mode(path):
    return stat.S_IMODE(path.stat().st_mode)


# --- the secret --------------------------------------------------------------------------------------


def test_byte_order_mark_and_spaces_around_the_secret_are_ignored(tmp_path, tls_pair):
    # Once the mark became part of the secret, and the secret as typed was refused without a word.
    path = secret_file(tmp_path / "secret", f"\ufeff  {SECRET} \r\n")
    served = Served(
        tmp_path / "data", "--viewer-secret-file", str(path), secret=SECRET, tls=tls_pair
    )
    try:
        status, headers, _ = served.sign_in_form(SECRET)
        assert status == 303 and headers["Set-Cookie"]
        served.post()
    finally:
        code, _, errors = served.stop()
    assert (code, errors) == (0, "")
    assert len(served.stored()) == 1


@pytest.mark.parametrize("loose", [0o644, 0o640, 0o602], ids=oct)
def test_secret_file_open_to_other_users_is_refused(tmp_path, tls_pair, loose):
    path = secret_file(tmp_path / "secret", SECRET, loose)
    code, errors = refused_start(tmp_path, "--viewer-secret-file", str(path))
    assert code == 1
    assert (
        f"{path} is open to other users (mode {loose:04o})" in errors
        and f"chmod 600 {path}" in errors
    )
    assert SECRET not in errors
    assert not (tmp_path / "data").exists()  # refused before anything was made

    path.chmod(0o600)
    served = Served(
        tmp_path / "data", "--viewer-secret-file", str(path), secret=SECRET, tls=tls_pair
    )
    try:
        assert served.sign_in_form(SECRET)[0] == 303
        served.post()
    finally:
        served.stop()
    assert len(served.stored()) == 1


WEAK = {
    "sixteen a's": ("a" * 16, "it repeats one character"),
    "the alphabet": ("abcdefghijklmnopqrs", "it runs through neighbouring characters"),
    "keyboard rows": ("QwErTyUiOpAsDfGh", "it follows a row of the keyboard"),
    "a word twice": ("letmein-letmein!", "it is built on a common word"),
    "a part repeated": ("hunter2hunter2hunter2", "it repeats an earlier part of itself"),
    "four characters": ("1a2b1b2a2a1b1a2b", "it uses only 4 different characters"),
    "sixteen digits": ("8302751946284017", "it is too short for the kinds of characters it uses"),
    "too short": ("Tr0ub4dor&3", "at least 16 characters"),
}


@pytest.mark.parametrize("secret, reason", WEAK.values(), ids=WEAK.keys())
def test_weak_secret_is_refused_with_its_reason(tmp_path, secret, reason):
    code, errors = refused_start(
        tmp_path, "--viewer-secret-file", str(secret_file(tmp_path / "secret", secret + "\n"))
    )
    assert code == 1 and reason in errors, errors
    assert secret not in errors
    assert not (tmp_path / "data").exists()


def test_weak_secret_in_the_environment_is_refused_too(tmp_path):
    code, errors = refused_start(tmp_path, env={SECRET_ENV: "a" * 16})
    assert code == 1 and "it repeats one character" in errors


# --- the stored reports are private ---------------------------------------------------------------------


def test_new_data_folder_and_database_are_private(tmp_path, tls_pair):
    served = Served(tmp_path / "data", tls=tls_pair)
    try:
        served.post()
    finally:
        code, _, errors = served.stop()
    assert (code, errors) == (0, "")
    assert mode(tmp_path / "data") == 0o700 and mode(tmp_path / "data" / DB_NAME) == 0o600


def test_data_folder_and_database_open_to_others_are_made_private(tmp_path, tls_pair):
    # A folder and database as an older server left them, with a report in them.
    data = tmp_path / "data"
    data.mkdir(mode=0o755)
    data.chmod(0o755)
    db_path = data / DB_NAME
    with sqlite3.connect(db_path) as db:
        db.executescript(OLD_SCHEMA)
        db.execute(
            "INSERT INTO reports VALUES ('0d6f1c3e-8b2a-4f47-9e15-2c7a5b3d9e01', "
            "'2024-05-01T10:00:00.000Z', 'old-sender')"
        )
        db.execute(
            "INSERT INTO parts VALUES ('0d6f1c3e-8b2a-4f47-9e15-2c7a5b3d9e01', 0, 'comment', NULL, "
            "'text/plain', X'', X'6f6c64')"
        )
    db_path.chmod(0o644)

    served = Served(
        data,
        "--viewer-secret-file",
        str(secret_file(tmp_path / "secret", SECRET)),
        secret=SECRET,
        tls=tls_pair,
    )
    try:
        served.post()
        status, _, page = served.fetch("/viewer", headers=served.basic(SECRET))
        assert (
            status == 200
            and b"0d6f1c3e-8b2a-4f47-9e15-2c7a5b3d9e01" in page
            and b"old-sender" in page
        )
    finally:
        code, _, errors = served.stop()
    assert code == 0
    assert f"{data} was open to other users (mode 0755); made it private" in errors
    assert f"{db_path} was open to other users (mode 0644); made it private" in errors
    assert mode(data) == 0o700 and mode(db_path) == 0o600
    assert len(served.stored()) == 2


# --- what the command line prints -------------------------------------------------------------------------

DIRECTION = "\u202e\u202a\u202b\u202c\u202d\u2066\u2067\u2068\u2069\u200e\u200f\u061c"


def test_command_line_escapes_direction_controls(tmp_path, tls_pair):
    site = Served(tmp_path / "data", tls=tls_pair)
    try:
        sender = "gpj." + DIRECTION + "exe\x1b[2J\x85"
        report_id = site.post(
            info=json.dumps({"sender": sender}).encode(),
            comment=("Nothing odd \u202ehere\u2069\r\n" + DIRECTION).encode(),
        )
        site.post()
    finally:
        site.stop()
    for command in (["list"], ["show", report_id]):
        done = subprocess.run(
            [
                sys.executable,
                str(SERVER_DIR / "feedback_server.py"),
                *command,
                "--data",
                str(tmp_path / "data"),
            ],
            capture_output=True,
            text=True,
            timeout=30,
        )
        assert done.returncode == 0
        assert not set(done.stdout) & set(DIRECTION + "\x1b\x85"), command
        assert (
            "gpj.\\u202e\\u202a\\u202b\\u202c\\u202d\\u2066\\u2067\\u2068\\u2069\\u200e\\u200f\\u061cexe"
            "\\x1b[2J\\x85" in done.stdout
        )
    assert "Nothing odd \\u202ehere\\u2069" in done.stdout


# --- the processes under serve ------------------------------------------------------------------------


def test_secret_reaches_the_workers_through_no_command_line_environment_or_file(serve, tmp_path):
    served = serve(secret=SECRET, data=tmp_path / "data")
    assert served.sign_in_form(SECRET)[0] == 303  # the workers have it
    processes = served.processes()
    assert len(processes) >= 5  # serve, nginx's master and workers, gunicorn's master and workers
    secret = SECRET.encode()
    for pid in processes:
        for what in ("cmdline", "environ"):
            assert secret not in Path(f"/proc/{pid}/{what}").read_bytes(), (pid, what)
    for path in (tmp_path / "data").rglob("*"):
        if path.is_file() and not path.name.startswith("reports.sqlite3"):
            assert secret not in path.read_bytes(), path


def test_a_child_that_dies_stops_the_server(serve, tmp_path):
    served = serve(data=tmp_path / "data")
    children = [pid for pid in served.processes() if pid != served.proc.pid]
    # serve's own child, not one of its workers (a worker's title says "master" until it renames itself).
    nginx = [
        pid
        for pid in children
        if Path(f"/proc/{pid}/cmdline").read_bytes().startswith(b"nginx: master")
        and int(Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[1])
        == served.proc.pid
    ]
    assert len(nginx) == 1
    os.kill(nginx[0], signal.SIGKILL)
    assert served.proc.wait(timeout=60) == 1
    code, _, errors = served.stop()
    assert "nginx stopped unexpectedly" in errors and "stopping the server" in errors
    assert not [pid for pid in children if Path(f"/proc/{pid}").exists()]
    assert not any((tmp_path / "data" / "run").iterdir())  # its run folder is gone
