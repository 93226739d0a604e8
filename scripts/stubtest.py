"""Checks the type stubs against the built module with mypy's stubtest.

The codec sub-module is reachable only as an attribute of the extension, so
it is entered into sys.modules here (for this check only) to let stubtest
import it like the protocol sub-module.
"""

import os
import sys

import mypy.stubtest

import velmor_sdk._velmor_native as native

sys.modules["velmor_sdk._velmor_native.codec"] = native.codec

if __name__ == "__main__":
    sys.path[:] = [os.path.abspath(entry) for entry in sys.path]
    os.environ["PYTHONPATH"] = os.pathsep.join(
        os.path.abspath(entry) for entry in os.environ.get("PYTHONPATH", "").split(os.pathsep) if entry
    )
    os.chdir("/")  # keep the repo's own python/ tree out of mypy's module search
    sys.exit(mypy.stubtest.test_stubs(mypy.stubtest.parse_options(["velmor_sdk._velmor_native"])))
