"""The command line: serve, list, show, url and migrate.

`serve` checks everything an operator can get wrong (the secret, the certificate, the data
folder) before any child process starts, so that a mistake is one clear line on stderr.
`list` and `show` print report content, which is untrusted, with every control
character escaped.
"""
from __future__ import annotations

import argparse
import os
import sqlite3
import subprocess
import sys
from pathlib import Path

from . import viewer
from .deploy import supervise
from .storage import open_store
from .triage.signature import load_rules

# Report content is untrusted: control characters could drive the terminal, and direction
# controls could make a line read differently from what it holds.
_CONTROLS = {c: f"\\x{c:02x}" for c in (*range(0x20), *range(0x7F, 0xA0)) if c not in (0x09, 0x0A)}
_CONTROLS.update(
    {
        c: f"\\u{c:04x}"
        for c in (0x061C, 0x200E, 0x200F, *range(0x202A, 0x202F), *range(0x2066, 0x206A))
    }
)


def printable(text: str) -> str:
    return text.replace("\r\n", "\n").translate(_CONTROLS)


def _show_data(data: bytes) -> str:
    if not data:
        return "(empty)"
    try:
        return printable(data.decode("utf-8"))
    except UnicodeDecodeError:
        return "(not UTF-8: undecodable bytes shown as \\xNN)\n" + printable(
            data.decode("utf-8", "backslashreplace")
        )


def base_url(host: str, port: int) -> str:
    return f"https://[{host}]:{port}" if ":" in host else f"https://{host}:{port}"


def ensure_certificate(data_dir) -> tuple[Path, Path]:
    """DIR/cert.pem and DIR/key.pem, made once as a self-signed pair for localhost/127.0.0.1."""
    data_dir = Path(data_dir)
    cert, key = data_dir / "cert.pem", data_dir / "key.pem"
    if cert.exists() and key.exists():
        return cert, key
    data_dir.mkdir(mode=0o700, parents=True, exist_ok=True)
    tmp_cert, tmp_key = data_dir / f".cert.{os.getpid()}.tmp", data_dir / f".key.{os.getpid()}.tmp"
    done = subprocess.run(
        [
            "openssl",
            "req",
            "-x509",
            "-newkey",
            "rsa:2048",
            "-nodes",
            "-sha256",
            "-days",
            "3650",
            "-subj",
            "/CN=localhost",
            "-addext",
            "subjectAltName=DNS:localhost,IP:127.0.0.1",
            "-keyout",
            str(tmp_key),
            "-out",
            str(tmp_cert),
        ],
        stdout=subprocess.DEVNULL,
        stderr=subprocess.PIPE,
        text=True,
    )
    if done.returncode != 0:
        raise RuntimeError(f"openssl could not create a certificate: {done.stderr.strip()}")
    os.chmod(tmp_key, 0o600)
    # Renamed into place only when complete, so an interrupted run never leaves half a pair behind.
    os.replace(tmp_key, key)
    os.replace(tmp_cert, cert)
    return cert, key


def _cmd_serve(args) -> int:
    if (args.cert is None) != (args.key is None):
        raise ValueError("give both --cert and --key, or neither")
    limits = supervise.parse_limits(args.limit)
    rules_file = str(Path(args.signature_rules).absolute()) if args.signature_rules else None
    load_rules(rules_file)  # a bad file is refused here, with its line, before anything starts
    secret, source = viewer.load_secret(args.viewer_secret_file)
    if secret is not None:
        viewer.check_secret(secret)  # first, so that a refused secret leaves nothing behind
    data = Path(args.data).absolute()
    store = open_store(data, args.database)
    for path, before in getattr(store, "loosened", ()):
        print(
            f"feedback_server: {path} was open to other users (mode {before:04o}); made it private",
            file=sys.stderr,
            flush=True,
        )
    store.close()
    # With PostgreSQL the folder holds only the certificate and the run folder; SQLite made it above.
    data.mkdir(mode=0o700, parents=True, exist_ok=True)
    if args.cert is None:
        cert, key = ensure_certificate(data)
    else:
        cert, key = Path(args.cert).absolute(), Path(args.key).absolute()
        for path in (cert, key):
            with open(path, "rb"):
                pass  # an unreadable file is said here, not by nginx after a half start

    def announce(port: int) -> None:
        base = base_url(args.host, port)
        print(f"listening on {base}", flush=True)
        if secret is not None:
            print(f"report viewer: {base}{viewer.PREFIX} (sign in with {source})", flush=True)
        else:
            print(
                f"report viewer: off (start with --viewer-secret-file FILE or ${viewer.SECRET_ENV} to turn it on)",
                flush=True,
            )

    return supervise.serve(
        args.host,
        args.port,
        data,
        cert,
        key,
        secret,
        args.database,
        args.grace,
        limits,
        announce,
        rules_file,
    )


def _store(args):
    return open_store(args.data, args.database, create=False)


def _cmd_show(args) -> int:
    report = _store(args).get(args.id)
    if report is None:
        print(f"no report with id {printable(args.id)}", file=sys.stderr)
        return 1
    print(f"id:       {report.id}")
    print(f"received: {report.received}")
    print(f"sender:   {'-' if report.sender is None else printable(report.sender)}")
    for i, part in enumerate(report.parts, 1):
        print(
            f"\n--- part {i}: {printable(part.name)}  content-type: {printable(part.content_type or '-')}"
            f"  filename: {printable(part.filename or '-')}  size: {len(part.data)} bytes"
        )
        print(_show_data(part.data))
    return 0


def _cmd_list(args) -> int:
    reports = _store(args).list_recent(args.limit)
    for r in reports:
        print(
            f"{r.received}  {r.id}  {'-' if r.sender is None else printable(r.sender)}  {r.size} bytes"
        )
    if not reports:
        print("no reports")
    return 0


def _cmd_url(args) -> int:
    print(viewer.report_url(base_url(args.host, args.port), args.id))
    return 0


def _cmd_migrate(args) -> int:
    from .storage.copy import migrate

    done = migrate(
        args.data,
        args.database,
        progress=lambda so_far: print(
            f"copied {so_far.copied}, already there {so_far.skipped}", file=sys.stderr, flush=True
        ),
    )
    print(f"copied {done.copied} report(s); {done.skipped} were there already")
    return 0


RESIGN_PROGRESS = "resign-progress.json"


def _cmd_resign(args) -> int:
    """Every stored report's triage again, a batch at a time. Progress is kept in the data
    folder after each batch, so a stopped run with the same rules goes on where it stopped."""
    import hashlib
    import json

    from .triage.facts import triage_of
    from .triage.resign import resign

    rules = load_rules(args.signature_rules)
    rules_text = Path(args.signature_rules).read_bytes() if args.signature_rules else b"(default)"
    fingerprint = hashlib.sha256(rules_text).hexdigest()
    store = _store(args)
    data = Path(args.data)
    data.mkdir(mode=0o700, parents=True, exist_ok=True)
    progress_file = data / RESIGN_PROGRESS
    after = None
    try:
        saved = json.loads(progress_file.read_text())
        if saved.get("rules") == fingerprint and saved.get("database") == (args.database or ""):
            after = saved.get("after")
            print(f"resuming after report {after}", flush=True)
    except (OSError, ValueError):
        pass

    def save(rows) -> None:
        store.save_triage(
            [
                (
                    report_id,
                    triage_of(lambda name, rid=report_id: store.part_reader(rid, name), rules),
                )
                for report_id, _, _ in rows
            ]
        )

    def progress(state) -> None:
        tmp = progress_file.with_suffix(".tmp")
        tmp.write_text(
            json.dumps(
                {"rules": fingerprint, "database": args.database or "", "after": state.last_id}
            )
        )
        os.replace(tmp, progress_file)
        if state.done % (args.batch * 20) == 0:
            print(f"{state.done} report(s) done, up to {state.last_id}", flush=True)

    try:
        done = resign(
            store.report_ids,
            lambda rid: store.part_reader(rid, "log"),
            save,
            rules,
            after,
            args.batch,
            progress,
        )
    finally:
        store.close()
    progress_file.unlink(missing_ok=True)
    print(f"gave {done.done} report(s) their signature", flush=True)
    return 0


def main(argv: list[str] | None = None, description: str = "") -> int:
    parser = argparse.ArgumentParser(prog="feedback_server.py", description=description)
    commands = parser.add_subparsers(dest="command", required=True)
    serve = commands.add_parser("serve", help="accept reports over HTTPS")
    serve.add_argument("--host", default="127.0.0.1")
    serve.add_argument("--port", type=int, default=47443, help="0 picks a free port")
    serve.add_argument("--cert", help="PEM certificate (default DIR/cert.pem, made if missing)")
    serve.add_argument("--key", help="PEM private key (default DIR/key.pem, made if missing)")
    serve.add_argument(
        "--viewer-secret-file",
        metavar="FILE",
        help=f"turn on the report viewer with the secret in FILE (else ${viewer.SECRET_ENV})",
    )
    serve.add_argument(
        "--grace",
        type=float,
        default=20,
        metavar="SECONDS",
        help="on SIGTERM, how long requests in flight may take to finish (default 20)",
    )
    serve.add_argument(
        "--limit",
        action="append",
        default=[],
        metavar="NAME=VALUE",
        help="change one of the front end's limits (see server/README.md)",
    )
    serve.add_argument(
        "--signature-rules",
        metavar="FILE",
        help="the rules that take a report's signature from its log (default: the shipped ones)",
    )
    resign_cmd = commands.add_parser(
        "resign",
        help="recompute every stored report's signature, e.g. after "
        "the rules changed; resumable",
    )
    resign_cmd.add_argument(
        "--signature-rules", metavar="FILE", help="the rules (default: the shipped ones)"
    )
    resign_cmd.add_argument(
        "--batch", type=int, default=500, help="reports per transaction (default 500)"
    )
    show = commands.add_parser("show", help="print one report")
    show.add_argument("id")
    listing = commands.add_parser("list", help="print the most recent reports, newest first")
    listing.add_argument("--limit", type=int, default=20)
    migrate = commands.add_parser(
        "migrate", help="copy the reports of a data folder into PostgreSQL"
    )
    for sub in (serve, show, listing, migrate, resign_cmd):
        sub.add_argument(
            "--data", required=True, metavar="DIR", help="where reports (and default keys) live"
        )
    for sub in (serve, show, listing, resign_cmd):
        sub.add_argument(
            "--database", metavar="URL", help="postgresql://... to keep reports there instead"
        )
    migrate.add_argument(
        "--database", metavar="URL", required=True, help="postgresql://... to copy into"
    )
    url = commands.add_parser("url", help="print the viewer address of one report")
    url.add_argument("--host", default="127.0.0.1")
    url.add_argument("--port", type=int, default=47443)
    url.add_argument("id")
    args = parser.parse_args(argv)

    if args.command != "serve" and hasattr(sys.stdout, "reconfigure"):
        sys.stdout.reconfigure(errors="backslashreplace")
    commands = {
        "serve": _cmd_serve,
        "show": _cmd_show,
        "list": _cmd_list,
        "url": _cmd_url,
        "migrate": _cmd_migrate,
        "resign": _cmd_resign,
    }
    try:
        return commands[args.command](args)
    except (OSError, RuntimeError, ValueError, sqlite3.Error) as err:
        print(f"feedback_server: {err}", file=sys.stderr)
        return 1
