"""Fixtures shared by the server's tests: one certificate, the storage engines, and servers
started as their command line starts them and stopped after each test."""

import pytest

from wire import SERVER_DIR, Served, make_certificate

HAVE_POSTGRESQL = (SERVER_DIR / "feedback" / "storage" / "postgresql.py").exists()


@pytest.fixture(scope="session")
def tls_pair(tmp_path_factory):
    """One certificate for all tests: openssl's key generation is the slow part of starting a server."""
    return make_certificate(tmp_path_factory.mktemp("tls"))


@pytest.fixture(scope="session")
def postgres():
    """One private PostgreSQL cluster for the whole run (a fresh database for each server)."""
    from postgres_cluster import PostgresCluster

    with PostgresCluster({"fsync": "off"}) as cluster:
        yield cluster


@pytest.fixture(params=["sqlite", "postgresql"])
def engine(request):
    """Where the servers of a test keep reports: None for SQLite in the data folder, else a
    fresh PostgreSQL database's URL."""
    if request.param == "sqlite":
        return None
    if not HAVE_POSTGRESQL:
        pytest.skip("the PostgreSQL engine is not there yet")
    return request.getfixturevalue("postgres").create_database()


@pytest.fixture
def serve(tmp_path, tls_pair):
    """Starts servers on SQLite: serve(secret=..., limits=..., database=...) -> Served."""
    started = []

    def start(*args, data=None, **kwargs):
        kwargs.setdefault("tls", tls_pair)
        server = Served(data or tmp_path / f"data{len(started)}", *args, **kwargs)
        started.append(server)
        return server

    yield start
    for server in started:
        server.stop()


@pytest.fixture
def serve_on(serve, engine):
    """As serve, on each storage engine in turn."""

    def start(*args, **kwargs):
        return serve(*args, database=engine, **kwargs)

    return start


@pytest.fixture(scope="module", params=["sqlite", "postgresql"])
def shared_on(request, tmp_path_factory, tls_pair):
    """One server with the viewer on for a whole test file, on each storage engine in turn."""
    database = None
    if request.param == "postgresql":
        if not HAVE_POSTGRESQL:
            pytest.skip("the PostgreSQL engine is not there yet")
        database = request.getfixturevalue("postgres").create_database()
    server = Served(
        tmp_path_factory.mktemp(request.param) / "data",
        tls=tls_pair,
        database=database,
        secret="horse battery staple скрепка 42",
    )
    yield server
    server.stop()
