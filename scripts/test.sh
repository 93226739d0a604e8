#!/usr/bin/env bash
# Every test: C++ unit tests of the core, the pytest suite against the
# installed package, the type stubs checked against the built module, a fuzz
# smoke run (a few seconds per harness) and the pytest suite again under
# AddressSanitizer + UndefinedBehaviorSanitizer (about 10 minutes in all on
# two cores). Arguments go to both pytest runs. VELMOR_QUICK=1 leaves out the
# fuzz and sanitizer runs.
set -euo pipefail
cd "$(dirname "$0")/.."
PYTHON=${PYTHON:-python3}

scripts/setup.sh
export VELMOR_SETUP_DONE=1

cmake --preset cpp-tests >/dev/null  # no -Werror: newer compilers warn anew
cmake --build build/cpp-tests
ctest --test-dir build/cpp-tests --output-on-failure

"$PYTHON" -m pytest tests "$@"
"$PYTHON" scripts/stubtest.py
(cd / && "$PYTHON" -m mypy -p velmor_sdk)   # the package's own Python, typed against the stubs
"$PYTHON" -m mypy tests bench                  # the tests and benchmarks (pyproject.toml [tool.mypy])

if [ -z "${VELMOR_QUICK:-}" ]; then
  scripts/fuzz.sh 5
  scripts/test-asan.sh "$@"
fi
