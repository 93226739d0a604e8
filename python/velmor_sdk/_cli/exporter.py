"""Exporting spans from a background worker so traffic never waits on a collector.

Spans go into a bounded queue; a worker thread batches them into envelopes,
encodes them with ``encode_otlp_requests`` and posts the bodies (or writes
them into a directory). A full queue drops the span and counts it; 429, 5xx
and no answer at all are retried with backoff (honouring Retry-After) up to a
bounded number of attempts, after which the spans are dropped and counted.
"""

from __future__ import annotations

import pathlib
import queue
import sys
import threading
import time
from dataclasses import dataclass

from velmor_sdk import model
from velmor_sdk._cli import spans as span_building
from velmor_sdk._cli.otlp_post import Answer, check_endpoint, gunzip, is_gzip, post_body
from velmor_sdk._velmor_native import Limits, codec


@dataclass
class ExportStats:
    submitted: int = 0
    exported: int = 0  # accepted by the collector, or written to the directory
    dropped: int = 0  # queue full, too large to encode, or retries exhausted
    failed: int = 0  # refused by the collector for good (4xx), or not encodable


@dataclass
class RetryPolicy:
    attempts: int = 5
    first_backoff_s: float = 0.5
    max_backoff_s: float = 30.0
    timeout_s: float = 10.0


class Exporter:
    """Thread-safe: ``submit`` may be called from any thread and never blocks."""

    def __init__(
        self,
        service: str,
        endpoint: str | None = None,
        out: str | None = None,
        mask: bool = True,
        limits: Limits | None = None,
        queue_size: int = 4096,
        queue_bytes: int = 64 << 20,
        batch_size: int = 256,
        flush_interval_s: float = 1.0,
        retry: RetryPolicy | None = None,
    ) -> None:
        if endpoint is not None:
            check_endpoint(endpoint)
        self.service = service
        self.endpoint = endpoint
        self.out = pathlib.Path(out) if out else None
        if self.out is not None:
            self.out.mkdir(parents=True, exist_ok=True)
        self.mask = mask
        self.limits = limits
        self.batch_size = batch_size
        self.flush_interval_s = flush_interval_s
        self.retry = retry or RetryPolicy()
        self.stats = ExportStats()
        self._lock = threading.Lock()
        self._queue: queue.Queue[model.Span] = queue.Queue(maxsize=queue_size)
        self._queue_bytes = queue_bytes  # spans carry whole bodies: bound the bytes waiting, not only the count
        self._queued_bytes = 0
        self._closing = threading.Event()
        self._deadline = float("inf")  # monotonic time past which retries give up
        self._written = 0
        self._worker = threading.Thread(target=self._run, name="velmor-exporter", daemon=True)
        self._worker.start()

    @property
    def enabled(self) -> bool:
        return self.endpoint is not None or self.out is not None

    def submit(self, span: model.Span) -> None:
        with self._lock:
            self.stats.submitted += 1
        if not self.enabled:
            return
        size = _span_bytes(span)
        with self._lock:
            if self._queued_bytes + size > self._queue_bytes:
                self.stats.dropped += 1
                return
            self._queued_bytes += size
        try:
            self._queue.put_nowait(span)
        except queue.Full:
            with self._lock:
                self._queued_bytes -= size
                self.stats.dropped += 1

    def close(self, timeout_s: float = 5.0) -> ExportStats:
        """Flushes what is queued, giving retries at most ``timeout_s``; what is left is dropped."""
        self._deadline = time.monotonic() + timeout_s
        self._closing.set()
        self._worker.join(timeout_s + 1.0)
        left = 0
        while True:
            try:
                self._queue.get_nowait()
                left += 1
            except queue.Empty:
                break
        self._count(dropped=left)
        with self._lock:
            return ExportStats(**vars(self.stats))

    def snapshot(self) -> ExportStats:
        with self._lock:
            return ExportStats(**vars(self.stats))

    def _count(self, exported: int = 0, dropped: int = 0, failed: int = 0) -> None:
        with self._lock:
            self.stats.exported += exported
            self.stats.dropped += dropped
            self.stats.failed += failed

    def _run(self) -> None:
        while True:
            batch = self._next_batch()
            if batch:
                with self._lock:
                    self._queued_bytes -= sum(map(_span_bytes, batch))
                try:
                    self._export(batch)
                except Exception as error:  # the worker must outlive any one batch
                    self._count(failed=len(batch))
                    print(f"velmor: could not export {len(batch)} spans: {error}", file=sys.stderr, flush=True)
            elif self._closing.is_set():
                return

    def _next_batch(self) -> list[model.Span]:
        batch: list[model.Span] = []
        wait_until = time.monotonic() + self.flush_interval_s
        while len(batch) < self.batch_size:
            timeout = 0.0 if self._closing.is_set() else max(0.0, wait_until - time.monotonic())
            try:
                batch.append(self._queue.get(timeout=timeout) if timeout > 0 else self._queue.get_nowait())
            except queue.Empty:
                if self._closing.is_set() or time.monotonic() >= wait_until:
                    break
        return batch

    def _export(self, batch: list[model.Span]) -> None:
        envelope = span_building.envelope(batch, service=self.service)
        try:
            bodies, too_large = codec.encode_otlp_requests(
                envelope, pii_mode="mask" if self.mask else "off", limits=self.limits, compress=True
            )
        except (ValueError, TypeError) as error:
            self._count(failed=len(batch))
            print(f"velmor: could not encode {len(batch)} spans: {error}", flush=True, file=sys.stderr)
            return
        self._count(dropped=too_large)
        for body in bodies:
            count = len(batch) - too_large if len(bodies) == 1 else _span_count(body)
            if self.out is not None:
                self._write(body)
                self._count(exported=count)
            elif self.endpoint is not None:
                answer = self._post_with_retries(body)
                if answer.ok:
                    self._count(exported=count)
                elif answer.retryable:
                    self._count(dropped=count)
                else:
                    self._count(failed=count)

    def _write(self, body: bytes) -> None:
        assert self.out is not None
        path = self.out / f"otlp-{self._written:06d}.pb.gz"
        self._written += 1
        path.write_bytes(body)

    def _post_with_retries(self, body: bytes) -> Answer:
        assert self.endpoint is not None
        backoff = self.retry.first_backoff_s
        answer = Answer(None, "not sent")
        for attempt in range(self.retry.attempts):
            answer = post_body(self.endpoint, body, timeout=self.retry.timeout_s)
            if answer.ok or not answer.retryable or attempt + 1 == self.retry.attempts:
                return answer
            delay = min(answer.retry_after if answer.retry_after is not None else backoff, self.retry.max_backoff_s)
            backoff = min(backoff * 2, self.retry.max_backoff_s)
            if time.monotonic() + delay > self._deadline:
                return answer
            # A close() while we wait shortens the wait to its deadline.
            end = time.monotonic() + delay
            while (remaining := end - time.monotonic()) > 0:
                if self._closing.wait(min(remaining, 0.1)) and time.monotonic() + remaining > self._deadline:
                    return answer
        return answer


def _span_bytes(span: model.Span) -> int:
    return len(span.input_data) + len(span.output_data) + 1024


def _span_count(body: bytes) -> int:
    decoded = codec.decode_otlp_traces(gunzip(body) if is_gzip(body) else body)
    return sum(
        len(scope.get("spans", []))
        for resource in decoded.get("resource_spans", [])
        for scope in resource.get("scope_spans", [])
    )
