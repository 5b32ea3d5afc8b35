"""The harness's JSON lines as they come, for the benches that drive it (bombs_bench.py,
kill_bench.py)."""
import json
import os
import select
import time


class LineReader:
    """Whole lines of a pipe, each parsed as JSON (a line that is not is skipped)."""

    def __init__(self, stream):
        self.stream = stream
        self.pieces = []  # the line not yet ended, as read
        self.read_at = 0.0  # when the last lines were read, before they were parsed

    def read(self, wait):
        """The lines that came within `wait` seconds; None at the end of the output."""
        ready, _, _ = select.select([self.stream], [], [], wait)
        if not ready:
            return []
        # Whatever the pipe holds, each byte looked at once (a reply of megabytes, the "/" row's,
        # read 64 KiB at a time into one growing buffer took the reader longer than the harness).
        chunk = os.read(self.stream.fileno(), 1 << 22)
        self.read_at = time.monotonic()
        if not chunk:
            return None
        *whole, rest = chunk.split(b"\n")
        if whole:
            whole[0] = b"".join(self.pieces) + whole[0]
            self.pieces.clear()
        self.pieces.append(rest)
        lines = []
        for line in whole:
            try:
                lines.append(json.loads(line))
            except ValueError:
                pass
        return lines
