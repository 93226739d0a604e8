"""Finding request heads in a client's byte stream so the Host header can be set.

A reverse proxy must send the upstream's own Host; everything else passes
unchanged. This tracks HTTP/1 request framing (Content-Length and chunked
bodies, pipelining) just far enough to know where each head is. Once the
stream stops looking like HTTP/1 requests the bytes pass through untouched from
then on: transparency wins over rewriting. After an Upgrade or CONNECT request
they pass untouched until its answer is known (``upgrade_answered``): a switch
hands the connection over for good, a refusal resumes HTTP/1 framing.
"""

from __future__ import annotations

from collections.abc import Callable

MAX_HEAD_BYTES = 65536
MAX_LINE_BYTES = 4096


class RequestRewriter:
    def __init__(self, host: str, on_request_start: Callable[[], None] | None = None) -> None:
        self.host = host.encode("ascii")
        self.on_request_start = on_request_start
        self.state = "head"
        self.buffer = bytearray()
        self.remaining = 0
        self.after_body = "head"

    @property
    def passthrough(self) -> bool:
        """Bytes pass untouched: for good, or until an Upgrade or CONNECT request is answered."""
        return self.state in ("passthrough", "undecided")

    @property
    def mid_request(self) -> bool:
        """A request is partly read: more bytes of it are still to come."""
        return self.state not in ("head", "passthrough", "undecided") or bool(self.buffer)

    def upgrade_answered(self, switched: bool) -> None:
        """The answer to an Upgrade or CONNECT request: a switch ends framing, a refusal resumes it."""
        resumed = "passthrough" if switched else "head"
        if self.after_body == "undecided":
            self.after_body = resumed
        if self.state == "undecided":
            self.state = resumed

    def feed(self, data: bytes) -> bytes:
        if self.passthrough:
            return data
        if self.state == "body" and self.remaining > len(data):
            self.remaining -= len(data)  # the common case of a large body: no copy
            return data
        out = bytearray()
        view = memoryview(data)
        while view:
            if self.passthrough:
                out += view
                break
            if self.state == "head":
                view = self._head(view, out)
            elif self.state in ("body", "chunk_data"):
                take = min(self.remaining, len(view))
                out += view[:take]
                view = view[take:]
                self.remaining -= take
                if self.remaining == 0:
                    self.state = self.after_body if self.state == "body" else "chunk_size"
            else:  # chunk_size, trailers: line by line
                view = self._line(view, out)
        return bytes(out)

    def _head(self, view: memoryview, out: bytearray) -> memoryview:
        if not self.buffer:
            # Empty lines between pipelined requests are allowed and passed on.
            skip = 0
            while skip < len(view) and view[skip] in (0x0D, 0x0A):
                skip += 1
            out += view[:skip]
            view = view[skip:]
            if not view:
                return view
            if self.on_request_start is not None:
                self.on_request_start()
        start = max(0, len(self.buffer) - 3)
        self.buffer += view
        end = self.buffer.find(b"\r\n\r\n", start)
        if end < 0:
            if len(self.buffer) > MAX_HEAD_BYTES:
                self._give_up(out)
            return view[len(view) :]
        head_len = end + 4
        rest = view[len(view) - (len(self.buffer) - head_len) :]
        head = bytes(self.buffer[:head_len])
        self.buffer.clear()
        rewritten = self._rewrite(head)
        if rewritten is None:
            out += head
            self.state = "passthrough"
            return rest
        out += rewritten
        return rest

    def _rewrite(self, head: bytes) -> bytes | None:
        lines = head[:-4].split(b"\r\n")
        request_line = lines[0].split(b" ")
        if len(request_line) != 3 or not request_line[2].startswith(b"HTTP/1."):
            return None
        method = request_line[0]
        length: int | None = None
        chunked = upgrade = False
        out_lines = [lines[0]]
        host_done = False
        for line in lines[1:]:
            name, colon, value = line.partition(b":")
            if not colon or name != name.strip() or not name:
                return None
            lowered = name.lower()
            value = value.strip()
            if lowered == b"host":
                if host_done:
                    continue  # a second Host is dropped: the upstream gets exactly one
                line, host_done = name + b": " + self.host, True
            elif lowered == b"content-length":
                if not value.isdigit() or (length is not None and length != int(value)):
                    return None
                length = int(value)
            elif lowered == b"transfer-encoding":
                chunked = value.lower().split(b",")[-1].strip() == b"chunked"
                if not chunked:
                    return None
            elif lowered == b"upgrade":
                upgrade = True
            out_lines.append(line)
        if not host_done:
            out_lines.insert(1, b"Host: " + self.host)
        self.after_body = "undecided" if upgrade or method == b"CONNECT" else "head"
        if chunked:
            self.state = "chunk_size"
        elif length:
            self.state, self.remaining = "body", length
        else:
            self.state = self.after_body
        return b"\r\n".join(out_lines) + b"\r\n\r\n"

    def _line(self, view: memoryview, out: bytearray) -> memoryview:
        newline = bytes(view[: MAX_LINE_BYTES + 1]).find(b"\n")
        if newline < 0:
            self.buffer += view
            if len(self.buffer) > MAX_LINE_BYTES:
                self._give_up(out)
            return view[len(view) :]
        self.buffer += view[: newline + 1]
        line = bytes(self.buffer)
        self.buffer.clear()
        out += line
        if self.state == "trailers":
            if line.strip() == b"":
                self.state = "head"
            return view[newline + 1 :]
        size_text = line.split(b";", 1)[0].strip()
        if not size_text or len(size_text) > 16 or size_text.strip(b"0123456789abcdefABCDEF"):
            self.state = "passthrough"
            return view[newline + 1 :]
        size = int(size_text, 16)
        if size == 0:
            self.state = "trailers"
        else:
            self.state, self.remaining = "chunk_data", size + 2
        return view[newline + 1 :]

    def _give_up(self, out: bytearray) -> None:
        out += self.buffer
        self.buffer.clear()
        self.state = "passthrough"
