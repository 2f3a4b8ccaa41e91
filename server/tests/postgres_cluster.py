"""A private PostgreSQL cluster for tests and benchmarks: initdb and pg_ctl in a temporary
folder, listening only on a Unix socket inside it, stopped and removed afterwards. Never a
system service. PostgreSQL refuses to run as root, so under root the cluster runs as the
`postgres` user.

    with PostgresCluster() as cluster:
        url = cluster.create_database()   # a fresh, empty database
        ...                               # psycopg.connect(url), or --database url
"""
from __future__ import annotations

import glob
import os
import pwd
import shutil
import subprocess
import sys
import tempfile
import uuid
from pathlib import Path


# Stops the cluster when the process that started it ends without stopping it (a test run
# killed or timed out): it waits for its standard input, a pipe from that process, to close.
_WATCHDOG = """
import shutil, subprocess, sys
sys.stdin.buffer.read()
pg_ctl, data, root, *runuser = sys.argv[1:]
subprocess.run([*runuser, pg_ctl, "-D", data, "-m", "immediate", "-w", "stop"],
               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
shutil.rmtree(root, ignore_errors=True)
"""


def _bin_dir() -> Path:
    """The newest installed server's programs (Debian keeps them out of PATH)."""
    found = sorted(
        glob.glob("/usr/lib/postgresql/*/bin/initdb"), key=lambda p: int(Path(p).parts[-3])
    )
    if not found:
        raise FileNotFoundError("no PostgreSQL server installed (Debian package postgresql)")
    return Path(found[-1]).parent


class PostgresCluster:
    """settings are extra server settings (name -> value), such as {"fsync": "off"} for a
    test run that never needs to survive a power loss, or {"max_connections": "300"}."""

    def __init__(self, settings: dict[str, str] | None = None, parent: str | Path | None = None):
        self.settings = {"max_connections": "200", **(settings or {})}
        self.parent = parent
        self.root: Path | None = None
        self._user: str | None = None  # runs the server when we are root
        self._watchdog: subprocess.Popen | None = None

    @property
    def socket_dir(self) -> Path:
        return self.root / "socket"

    @property
    def data_dir(self) -> Path:
        return self.root / "data"

    @property
    def log_file(self) -> Path:
        return self.root / "server.log"

    def url_for(self, dbname: str = "postgres") -> str:
        """A libpq URL of one database of this cluster, usable by psycopg and by --database."""
        return f"postgresql://postgres@/{dbname}?host={self.socket_dir}"

    @property
    def url(self) -> str:
        """The URL of the cluster's default database."""
        return self.url_for("postgres")

    def _run(self, *args: str) -> None:
        command = [str(a) for a in args]
        if self._user:
            command = ["runuser", "-u", self._user, "--", *command]
        done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if done.returncode != 0:
            log = (
                self.log_file.read_text(errors="replace")[-4000:] if self.log_file.exists() else ""
            )
            raise RuntimeError(
                f"{' '.join(command)} failed ({done.returncode}):\n{done.stdout}\n{log}"
            )

    def start(self) -> PostgresCluster:
        self.root = Path(tempfile.mkdtemp(prefix="pgcluster-", dir=self.parent))
        try:
            self.socket_dir.mkdir()
            if os.geteuid() == 0:
                self._user = "postgres"
                entry = pwd.getpwnam(self._user)
                for path in (self.root, self.socket_dir):
                    os.chown(path, entry.pw_uid, entry.pw_gid)
                # The server's user must reach the folder; others get no more than passing through.
                os.chmod(self.root, 0o711)
            bin_dir = _bin_dir()
            self._run(
                bin_dir / "initdb",
                "-D",
                self.data_dir,
                "-A",
                "trust",
                "-U",
                "postgres",
                "-E",
                "UTF8",
                "--locale=C.UTF-8",
                "--no-instructions",
            )
            options = f"-k {self.socket_dir} -c listen_addresses=''" + "".join(
                f" -c {name}={value}" for name, value in self.settings.items()
            )
            self._watchdog = subprocess.Popen(
                [
                    sys.executable,
                    "-c",
                    _WATCHDOG,
                    str(bin_dir / "pg_ctl"),
                    str(self.data_dir),
                    str(self.root),
                    *(["runuser", "-u", self._user, "--"] if self._user else []),
                ],
                stdin=subprocess.PIPE,
                start_new_session=True,
            )
            self._run(
                bin_dir / "pg_ctl",
                "-D",
                self.data_dir,
                "-o",
                options,
                "-l",
                self.log_file,
                "-w",
                "start",
            )
        except BaseException:
            self._remove()
            raise
        return self

    def create_database(self, name: str | None = None) -> str:
        """A new empty database, by default with a name of its own; returns its URL."""
        import psycopg

        name = name or "t_" + uuid.uuid4().hex[:16]
        with psycopg.connect(self.url, autocommit=True) as db:
            db.execute(f'CREATE DATABASE "{name}"')
        return self.url_for(name)

    def drop_database(self, name_or_url: str) -> None:
        import psycopg

        name = name_or_url.rsplit("/", 1)[-1].split("?", 1)[0]
        with psycopg.connect(self.url, autocommit=True) as db:
            db.execute(f'DROP DATABASE IF EXISTS "{name}" WITH (FORCE)')

    def stop(self) -> None:
        if self.root is None:
            return
        try:
            if (self.data_dir / "postmaster.pid").exists():
                self._run(_bin_dir() / "pg_ctl", "-D", self.data_dir, "-m", "fast", "-w", "stop")
        finally:
            self._remove()

    def _remove(self) -> None:
        if self.root is not None:
            shutil.rmtree(self.root, ignore_errors=True)
            self.root = None
        if self._watchdog is not None:
            self._watchdog.stdin.close()  # the cluster is gone: the watchdog finds nothing to do
            self._watchdog.wait()
            self._watchdog = None

    def __enter__(self) -> PostgresCluster:
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()
