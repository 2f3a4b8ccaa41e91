"""Fixtures of the end-to-end tests: every test runs once per build, the shipped 32-bit
program under the emulated 32-bit Wine and the 64-bit build under wine64. Each test gets its
own Wine prefix (copied from one booted once per build), the session's Xvfb display, a fresh
scripted feedback peer on the port that both test builds post to (or, for a test that reads
a stored report back, the real feedback server there), and a game folder with core.log and
the font.

CRASHREPORTER_E2E_BUILDS narrows the builds, e.g. "win64" for a quick local run. Runs side
by side that name one folder in CRASHREPORTER_E2E_SHARED share the tests between them and
each build's booted prefix (see pytest_runtest_protocol)."""
from __future__ import annotations

import fcntl
import os
import re
import shutil
from pathlib import Path

import pytest

from harness.display import Display
from harness.feedback import FeedbackServer
from harness.program import Reporter, make_game_folder
from harness.reference_server import ReferenceServer
from harness.screen import ReportWindow
from harness.waiting import Timeout
from harness.wine import RUNNERS, Prefix, Runner, copy_prefix, make_template_prefix

ROOT = Path(__file__).resolve().parents[1]
BUILDS = os.environ.get("CRASHREPORTER_E2E_BUILDS", "win32 win64").split()


@pytest.fixture(scope="session", params=BUILDS)
def runner(request) -> Runner:
    return RUNNERS[request.param]


@pytest.fixture(scope="session")
def build(runner) -> Path:
    folder = ROOT / "build" / runner.build
    for name in ("crashreporter.exe", "launcher.exe"):
        if not (folder / name).exists():
            pytest.exit(f"{folder / name} is missing: build the {runner.build} preset first", 2)
    return folder


@pytest.fixture(scope="session")
def display():
    display = Display.start()
    yield display
    display.stop()


@pytest.fixture(scope="session")
def template_prefix(tmp_path_factory, display, runner) -> Prefix:
    shared = os.environ.get("CRASHREPORTER_E2E_SHARED")
    if not shared:
        return make_template_prefix(
            tmp_path_factory.mktemp(f"wine-{runner.build}") / "template", display.name, runner
        )
    # Runs of one build side by side boot its prefix once: the emulated boot takes minutes.
    folder = Path(shared) / "prefixes" / runner.build
    folder.mkdir(parents=True, exist_ok=True)
    with open(folder / "lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not (folder / "booted").exists():
            shutil.rmtree(folder / "template", ignore_errors=True)
            make_template_prefix(folder / "template", display.name, runner)
            (folder / "booted").touch()
    return Prefix(folder / "template", display.name, runner)


@pytest.fixture
def prefix(template_prefix, tmp_path) -> Prefix:
    prefix = copy_prefix(template_prefix, tmp_path / "prefix")
    yield prefix
    prefix.stop()
    shutil.rmtree(prefix.path, ignore_errors=True)


@pytest.fixture
def server(tmp_path):
    server = FeedbackServer(tmp_path / "server")
    yield server
    server.stop()


@pytest.fixture
def reference_server(tmp_path):
    """The real feedback server (`feedback_server.py serve`) on the report port, with its
    viewer on; not to be taken together with `server`, which listens on the same port."""
    server = ReferenceServer(tmp_path / "reference-server")
    yield server
    server.stop()


@pytest.fixture
def game(tmp_path) -> Path:
    return make_game_folder(tmp_path / "game", log=b"game log\n")


@pytest.fixture
def reporter(build, prefix, game):
    """A not yet started run of the program in the game folder."""
    run = Reporter(build, prefix, game)
    yield run
    run.kill()


@pytest.fixture
def open_window(display, tmp_path, request):
    """Waits for the program's window and its first drawn form."""
    opened = []

    def wait_open() -> ReportWindow:
        try:
            opened.append(ReportWindow.wait_open(display, tmp_path / "shots"))
        except Timeout as timeout:
            run = request.node.funcargs.get("reporter")
            if run is None:
                raise
            raise Timeout(f"{timeout}\n{run.describe()}") from None
        return opened[-1]

    yield wait_open
    for window in opened:
        window.close()


@pytest.fixture(scope="session")
def msi_cache(tmp_path_factory) -> Path:
    return tmp_path_factory.mktemp("msi")


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "builds(*names, reason): runs on these builds only, for the reason given"
    )


def pytest_collection_modifyitems(config, items):
    # A test marked for some builds is skipped on the others, and says why.
    for item in items:
        marker = item.get_closest_marker("builds")
        callspec = getattr(item, "callspec", None)
        if marker is None or callspec is None:
            continue
        if callspec.params.get("runner") not in marker.args:
            item.add_marker(pytest.mark.skip(reason=marker.kwargs["reason"]))


def pytest_runtest_protocol(item, nextitem):
    """Runs that name one CRASHREPORTER_E2E_SHARED folder deal the tests out as they go:
    each test is run by the first run free to take it, so that runs side by side (each
    with its own display, network namespace and so port) end together although the
    emulated build's tests take minutes each. A test another run took is passed over here;
    its result is in that run's report."""
    shared = os.environ.get("CRASHREPORTER_E2E_SHARED")
    if not shared:
        return None
    claims = Path(shared) / "claims"
    claims.mkdir(parents=True, exist_ok=True)
    name = re.sub(r"[^\w.-]+", "_", item.nodeid)
    try:
        os.close(os.open(claims / name, os.O_CREAT | os.O_EXCL | os.O_WRONLY))
    except FileExistsError:
        # Taken by another run: nothing to run or report here. What only the tests up to
        # this one needed (a module's fixtures) is ended as running it would have ended it.
        item.session._setupstate.teardown_exact(nextitem)
        return True
    return None


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    if report.when != "call" or not report.failed:
        return
    display = item.funcargs.get("display")
    build = item.funcargs.get("build")
    if display is None or build is None:
        return
    # A red run can be looked at: keep what the screen showed when the test failed.
    failures = build / "e2e-failures"
    failures.mkdir(parents=True, exist_ok=True)
    name = re.sub(r"[^\w.-]+", "_", item.nodeid)
    try:
        display.screenshot(failures / f"{name}.png")
    except Exception:  # the screenshot is a courtesy; never mask the real failure
        pass
