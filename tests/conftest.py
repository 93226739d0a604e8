"""Fixtures shared by several test modules."""

from __future__ import annotations

import threading

import pytest

from otlp_receiver import Receiver


@pytest.fixture
def receiver():
    server = Receiver()
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield server
    server.shutdown()
    server.server_close()
