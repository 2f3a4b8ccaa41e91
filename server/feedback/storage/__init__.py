"""Report storage behind one small interface (base.Store), one module per engine:
SQLite in the data folder by default, PostgreSQL when a database URL is given."""
from __future__ import annotations

from pathlib import Path

from .base import Store


def open_store(
    data_dir: str | Path | None, database_url: str | None = None, create: bool = True
) -> Store:
    """The store of a data folder (SQLite, DIR/reports.sqlite3), or the PostgreSQL database
    that database_url (postgresql://...) names. With create, what is missing is made:
    the folder and file private to this user, or the schema."""
    if database_url:
        # Imported here so that a SQLite-only install never needs psycopg.
        from . import postgresql

        return postgresql.PostgresStore.open(database_url, create=create)
    from . import sqlite

    return sqlite.SqliteStore.open(Path(data_dir), create=create)
