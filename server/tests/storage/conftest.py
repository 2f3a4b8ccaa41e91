"""Fixtures of the storage tests: every test that takes `store` or `new_store` runs once on
SQLite and once on PostgreSQL. The PostgreSQL cluster is a private one, started once per
test session and stopped after it; each test gets a database of its own."""
from __future__ import annotations

import itertools
from pathlib import Path

import pytest

from feedback.storage import open_store
from postgres_cluster import PostgresCluster
from store_cases import ENGINES


@pytest.fixture(scope="session")
def pg_cluster():
    # The tests never cut the power, so the cluster need not sync its files; everything
    # else is the server as Debian ships it.
    with PostgresCluster({"fsync": "off", "full_page_writes": "off"}) as cluster:
        yield cluster


class StoreMaker:
    """Makes fresh stores of an engine, and tells how to reopen one (its place: a data folder
    or a database URL) from another process."""

    def __init__(self, engine: str, tmp_path: Path, cluster_of):
        self.engine, self.tmp_path, self._cluster_of = engine, tmp_path, cluster_of
        self._count = itertools.count()
        self.stores, self.databases = [], []

    def place(self, engine: str | None = None) -> tuple[str | None, str | None]:
        """A new, empty place for a store: (data folder, None) or (None, database URL)."""
        engine = engine or self.engine
        if engine == "sqlite":
            return str(self.tmp_path / f"data{next(self._count)}"), None
        cluster = self._cluster_of()
        url = cluster.create_database()
        self.databases.append((cluster, url))
        return None, url

    def __call__(self, engine: str | None = None, place: tuple | None = None):
        data_dir, url = place or self.place(engine)
        store = open_store(data_dir, url)
        self.stores.append(store)
        return store

    def close(self) -> None:
        for store in self.stores:
            store.close()
        for cluster, url in self.databases:
            cluster.drop_database(url)


@pytest.fixture(params=ENGINES)
def engine(request) -> str:
    return request.param


@pytest.fixture
def new_store(engine, tmp_path, request):
    maker = StoreMaker(engine, tmp_path, lambda: request.getfixturevalue("pg_cluster"))
    yield maker
    maker.close()


@pytest.fixture
def store(new_store):
    return new_store()
