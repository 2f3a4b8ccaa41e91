"""What an application worker is given by the serving process, and the application it builds.

The settings (data folder, database URL, viewer secret, session key, limits) come over a
pipe whose descriptor the serving process hands to gunicorn; gunicorn's master reads them
once while loading its configuration, and every worker it forks inherits them. So the
secret and a database password never stand in a command line, an environment or a file.
"""
from __future__ import annotations

import json
import os

SETTINGS_FD_ENV = "FEEDBACK_SETTINGS_FD"  # the descriptor's number only
SETTINGS: dict = {}


def receive() -> dict:
    """Called in gunicorn's master: reads the settings from the pipe and closes it."""
    if not SETTINGS:
        fd = int(os.environ.pop(SETTINGS_FD_ENV))
        with os.fdopen(fd, "rb") as pipe:
            SETTINGS.update(json.loads(pipe.read()))
    return SETTINGS


def application():
    """The WSGI application of one worker, with its own connection to the store."""
    from feedback.app import Application
    from feedback.storage import open_store
    from feedback.viewer import Sessions, Viewer

    settings = SETTINGS
    store = open_store(settings["data"], settings.get("database"), create=False)
    # Connect now rather than on the first report: a database that cannot be reached shows at
    # start, and the first reports after a start wait for nothing.
    store.exists("00000000-0000-4000-8000-000000000000")
    viewer = None
    if settings.get("secret"):
        sessions = Sessions(bytes.fromhex(settings["session_key"]), settings["revoked_file"])
        viewer = Viewer(store, settings["secret"], sessions)
    return Application(store, viewer, settings["spool"], settings["max_body"])
