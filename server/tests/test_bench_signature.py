"""The signature benchmark's quick mode: it takes the signature, stores the report bare, and
posts it whole to the real serve, for both logs. It asserts that every row has all its
figures, never a time."""
import re
import subprocess
import sys

from wire import SERVER_DIR


def test_quick_mode_measures_the_signature_beside_the_whole_intake():
    done = subprocess.run(
        [sys.executable, "-m", "bench.bench_signature", "--quick"],
        cwd=SERVER_DIR,
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert done.returncode == 0, done.stderr[-2000:]
    lines = done.stdout.splitlines()
    header = next(line for line in lines if line.startswith("log  "))
    assert header.split() == [
        "log",
        "signature",
        "intake",
        "file+fsync",
        "sqlite",
        "sig/intake",
        "sig/file",
        "sig/sqlite",
    ]
    for label in ("failure on the last line", "no failure line (worst)"):
        row = next(line for line in lines if line.startswith(label))
        assert re.fullmatch(r"(\s+\d+){4}(\s+\d+\.\d%){3}", row[len(label) :]), row
    assert any(
        re.fullmatch(r"of the intake, a connection and its TLS handshake alone: \d+ us", line)
        for line in lines
    )
