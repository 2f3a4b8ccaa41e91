"""The viewer benchmark's quick mode: it fills a small store of each engine, starts the real
serve and gets every page it times. It asserts that each page answered, never a time."""
import subprocess
import sys

from wire import SERVER_DIR


def test_quick_mode_times_every_page_on_both_engines():
    done = subprocess.run(
        [sys.executable, "-m", "bench.bench_viewer", "--quick"],
        cwd=SERVER_DIR,
        capture_output=True,
        text=True,
        timeout=900,
    )
    assert done.returncode == 0, done.stderr[-2000:]
    table = done.stdout.split("| page |", 1)[1]
    assert "sqlite p95" in table and "postgresql p95" in table
    for page in (
        "top crashes, 30 days",
        "signature page, 7 days",
        "list: text",
        "sign-in form (bare baseline)",
    ):
        assert f"| {page} |" in table
