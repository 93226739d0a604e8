#!/usr/bin/env bash
# Every test: C++ unit tests of the core, the pytest suite against the
# installed package, the type stubs checked against the built module, a fuzz
# smoke run (a few seconds per harness) and the pytest suite again under
# AddressSanitizer + UndefinedBehaviorSanitizer (about 18 minutes in all on
# two cores). Arguments go to both pytest runs. VELMOR_QUICK=1 leaves out the
# fuzz and sanitizer runs.
set -euo pipefail
cd "$(dirname "$0")/.."
PYTHON=${PYTHON:-python3}

scripts/setup.sh
export VELMOR_SETUP_DONE=1

# GCC 12 (Debian 12) is the toolchain the warnings are kept clean against: there
# any warning fails the build. A newer compiler's new warnings do not.
if [ "$(g++ -dumpversion | cut -d. -f1)" = 12 ]; then preset=ci; else preset=cpp-tests; fi
cmake --preset "$preset" >/dev/null
cmake --build "build/$preset"
ctest --test-dir "build/$preset" --output-on-failure

"$PYTHON" -m pytest tests "$@"
"$PYTHON" scripts/stubtest.py
(cd / && "$PYTHON" -m mypy -p velmor_sdk)   # the package's own Python, typed against the stubs
"$PYTHON" -m mypy tests bench                  # the tests and benchmarks (pyproject.toml [tool.mypy])

if [ -z "${VELMOR_QUICK:-}" ]; then
  scripts/fuzz.sh 5
  scripts/test-asan.sh "$@"
fi
