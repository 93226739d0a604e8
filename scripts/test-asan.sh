#!/usr/bin/env bash
# The pytest suite against an AddressSanitizer + UndefinedBehaviorSanitizer
# build of the extension (the interpreter itself is not instrumented).
set -euo pipefail
cd "$(dirname "$0")/.."
PYTHON=${PYTHON:-python3}

[ -n "${VELMOR_SETUP_DONE:-}" ] || scripts/setup.sh
cmake --preset asan >/dev/null
cmake --build build/asan

asan_runtime=$(g++ -print-file-name=libasan.so)
# CPython keeps objects alive until exit, so leak reports would only be noise here.
LD_PRELOAD="$asan_runtime" \
  ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:strict_string_checks=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  PYTHONPATH="$PWD/build/asan/python" \
  "$PYTHON" -m pytest tests -p no:cacheprovider "$@"
