"""The ``python -m velmor_sdk`` tool: demo, inspect and replay."""
