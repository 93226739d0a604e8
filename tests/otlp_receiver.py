"""A local OTLP/HTTP traces receiver for the command-line tests, and readers of what it got."""

from __future__ import annotations

import gzip
import http.server

from opentelemetry.proto.collector.trace.v1.trace_service_pb2 import ExportTraceServiceRequest


class Receiver(http.server.ThreadingHTTPServer):
    """A minimal OTLP/HTTP traces endpoint that decodes what it is sent."""

    def __init__(self, max_bytes: int = 4 << 20) -> None:
        self.requests: list[ExportTraceServiceRequest] = []
        self.max_bytes = max_bytes
        super().__init__(("127.0.0.1", 0), Handler)

    @property
    def url(self) -> str:
        return f"http://127.0.0.1:{self.server_address[1]}/v1/traces"


class Handler(http.server.BaseHTTPRequestHandler):
    def do_POST(self) -> None:  # noqa: N802 (http.server's naming)
        body = self.rfile.read(int(self.headers["Content-Length"]))
        if len(body) > self.server.max_bytes:
            self.send_response(413)
            self.end_headers()
            return
        if self.headers.get("Content-Encoding") == "gzip":
            body = gzip.decompress(body)
        if self.headers.get("Content-Type") != "application/x-protobuf":
            self.send_response(415)
            self.end_headers()
            return
        request = ExportTraceServiceRequest()
        request.ParseFromString(body)
        self.server.requests.append(request)
        self.send_response(200)
        self.send_header("Content-Type", "application/x-protobuf")
        self.end_headers()

    def log_message(self, *args) -> None:
        pass


def spans_of(requests):
    return [s for r in requests for rs in r.resource_spans for ss in rs.scope_spans for s in ss.spans]


def attributes(span):
    return {a.key: a.value for a in span.attributes}
