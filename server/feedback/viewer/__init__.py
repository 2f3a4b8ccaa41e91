"""The report viewer: read-only pages under /viewer for the game's developers, behind a secret.

secret: where the secret comes from and whether it is strong enough; sessions: the
sign-in cookie; layout: what every page shares; pages and triage_pages: what each page
shows; routes: which page a request gets.
"""
from .layout import PREFIX, Page, Stream, is_viewer_path, report_url
from .routes import MAX_FORM, Viewer
from .secret import SECRET_ENV, check_secret, load_secret
from .sessions import Sessions

__all__ = [
    "PREFIX",
    "Page",
    "Stream",
    "is_viewer_path",
    "report_url",
    "MAX_FORM",
    "Viewer",
    "SECRET_ENV",
    "check_secret",
    "load_secret",
    "Sessions",
]
