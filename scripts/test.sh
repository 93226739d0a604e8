#!/usr/bin/env bash
# Every test: C++ unit tests of the core, the pytest suite against the
# installed package, and the type stubs checked against the built module.
set -euo pipefail
cd "$(dirname "$0")/.."
PYTHON=${PYTHON:-python3}

scripts/setup.sh

cmake -S . -B build/cpp-tests -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVELMOR_CPP_TESTS=ON -DVELMOR_PYTHON_MODULE=OFF -DVELMOR_WERROR=ON >/dev/null
cmake --build build/cpp-tests
ctest --test-dir build/cpp-tests --output-on-failure

"$PYTHON" -m pytest tests "$@"
"$PYTHON" scripts/stubtest.py
(cd / && "$PYTHON" -m mypy -p velmor_sdk)   # the package's own Python, typed against the stubs
