"""Type stubs for the envelope and OTLP codecs."""

from typing import Any

from . import Limits

# --- envelope encoding ---

# --- envelope decoding ---

# --- OTLP export ---

# --- OTLP decoding ---

# --- vocabulary ---
