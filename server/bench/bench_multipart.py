"""Measures the multipart parsers that Debian packages, on the forms the intake receives.

Each parser reads the same in-memory body in 64 KiB pieces and hands every part's data to
a sink that only counts it, so the figures are the parsers' own cost. Cases: a 100 KB
report, a report with a 63 MiB log, and a part whose Content-Disposition holds 4,000
parameters (the shape on which the standard library's email parser takes time in the
square of the header's length). Prints one table, best of a few rounds per cell.

    cd server && /usr/bin/python3 -m bench.bench_multipart [--rounds 3]
"""
from __future__ import annotations

import argparse
import asyncio
import email.parser
import email.policy
import io
import time

from feedback.form import BOUNDARY, around, part_block

CHUNK = 64 * 1024
TYPE = "application/octet-stream"


def form(log_size: int, disposition_params: int = 0) -> bytes:
    extra = "".join(f"; p{i}=v" for i in range(disposition_params))
    return around(
        part_block("info", None, TYPE, b'{"sender":"x"}'),
        part_block("rts", None, TYPE, b'{"vc":[]}'),
        part_block("log", "log.txt", TYPE, b"L" * log_size),
        part_block("comment", None, TYPE, b"hello", params=extra),
    )


def with_python_multipart(body: bytes) -> int:
    import multipart.multipart as mp

    seen = 0

    def on_part_data(data, start, end):
        nonlocal seen
        seen += end - start

    parser = mp.MultipartParser(BOUNDARY, {"on_part_data": on_part_data})
    for i in range(0, len(body), CHUNK):
        parser.write(body[i : i + CHUNK])
    parser.finalize()
    return seen


def with_falcon(body: bytes) -> int:
    from falcon.media.multipart import MultipartForm, MultipartParseOptions

    options = MultipartParseOptions()
    options.max_body_part_buffer_size = 1 << 20
    options.max_body_part_headers_size = 1 << 20
    stream = io.BytesIO(body)
    seen = 0
    for part in MultipartForm(stream, BOUNDARY.encode(), len(body), options):
        while piece := part.stream.read(CHUNK):
            seen += len(piece)
    return seen


def with_aiohttp(body: bytes) -> int:
    import aiohttp

    class Protocol:
        _reading_paused = False

        def pause_reading(self):
            pass

        def resume_reading(self):
            pass

    async def run() -> int:
        stream = aiohttp.StreamReader(Protocol(), 1 << 16, loop=asyncio.get_running_loop())
        for i in range(0, len(body), CHUNK):
            stream.feed_data(body[i : i + CHUNK], CHUNK)
        stream.feed_eof()
        reader = aiohttp.MultipartReader(
            {"Content-Type": f"multipart/form-data; boundary={BOUNDARY}"}, stream
        )
        seen = 0
        async for part in reader:
            while piece := await part.read_chunk(CHUNK):
                seen += len(piece)
        return seen

    return asyncio.run(run())


def with_email(body: bytes) -> int:
    head = f'Content-Type: multipart/form-data; boundary="{BOUNDARY}"\r\n\r\n'.encode()
    message = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(head + body)
    seen = 0
    for part in message.iter_parts():
        part.get_param("name", header="content-disposition")
        seen += len(part.get_payload(decode=True))
    return seen


PARSERS = {
    "python3-multipart": with_python_multipart,
    "falcon": with_falcon,
    "aiohttp": with_aiohttp,
    "email (stdlib)": with_email,
}
CASES = {
    "100 KB report": form(100_000),
    "63 MiB log": form(63 << 20),
    "4,000 disposition parameters": form(100, 4000),
}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    print("| parser | " + " | ".join(CASES) + " |")
    print("|---" * (len(CASES) + 1) + "|")
    for name, parse in PARSERS.items():
        cells = []
        for case, body in CASES.items():
            best = float("inf")
            for _ in range(args.rounds):
                start = time.perf_counter()
                try:
                    parse(body)
                except Exception as err:  # a parser that refuses a case is shown as such
                    best = None
                    cells.append(f"refused ({type(err).__name__})")
                    break
                best = min(best, time.perf_counter() - start)
            if best is None:
                continue
            if case == "63 MiB log":
                cells.append(f"{best * 1000:.0f} ms ({len(body) / best / 1e6:.0f} MB/s)")
            else:
                cells.append(f"{best * 1000:.2f} ms")
        print(f"| {name} | " + " | ".join(cells) + " |")


if __name__ == "__main__":
    main()
