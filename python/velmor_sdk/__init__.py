"""velmor SDK: the Python package around the native core ``_velmor_native``."""

from velmor_sdk import _velmor_native

__version__ = _velmor_native.__version__

__all__ = ["__version__"]
