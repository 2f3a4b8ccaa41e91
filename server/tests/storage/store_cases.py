"""Reports for the storage tests, made the way the intake hands them over."""
from __future__ import annotations

import datetime
import io
import uuid

from feedback.storage.base import IncomingPart

WHEN = datetime.datetime(2026, 3, 1, 12, 0, 0, 123456, tzinfo=datetime.timezone.utc)


def new_id() -> str:
    return str(uuid.uuid4())


def incoming(parts) -> list[IncomingPart]:
    """IncomingParts from (name, data) or (name, filename, content_type, headers, data)."""
    made = []
    for part in parts:
        name, filename, content_type, headers, data = part if len(part) == 5 else (
            part[0], None, None, b'Content-Disposition: form-data; name="%s"' % part[0].encode(), part[1])
        made.append(IncomingPart(name, filename, content_type, headers, len(data), io.BytesIO(data)))
    return made


def report_parts(info=b'{"sender":"s"}', rts=b"{}", log=b"log", comment=b"comment") -> list[IncomingPart]:
    return incoming([("info", info), ("rts", rts), ("log", log), ("comment", comment)])
