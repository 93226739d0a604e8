#!/usr/bin/env bash
# Builds the libFuzzer harnesses with clang and runs each for SECONDS (default 60),
# seeded from fuzz/seeds/<harness>/ when present. Usage: scripts/fuzz.sh [SECONDS] [HARNESS...]
# VELMOR_FUZZ_BUILD names the build directory (default build/fuzz).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
build=${VELMOR_FUZZ_BUILD:-build/fuzz}
shift || true

# clang and the compiler runtime of its own version (libFuzzer, sanitizers).
apt_install() {
  apt-get update -q && DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "$@"
}
command -v clang++ >/dev/null || apt_install clang
runtime=libclang-rt-$(clang++ -dumpversion | cut -d. -f1)-dev
dpkg-query -W -f='${Status}' "$runtime" 2>/dev/null | grep -q "ok installed" || apt_install "$runtime"
[ -n "${VELMOR_SETUP_DONE:-}" ] || scripts/setup.sh >/dev/null

cmake --preset fuzz -B "$build" >/dev/null
cmake --build "$build"

harnesses=("$@")
if ((${#harnesses[@]} == 0)); then
  for source in fuzz/fuzz_*.cpp; do harnesses+=("$(basename "$source" .cpp)"); done
fi
mkdir -p "$build/corpus" "$build/artifacts" "$build/logs"
for harness in "${harnesses[@]}"; do
  corpus=$build/corpus/$harness
  log=$build/logs/$harness.log
  mkdir -p "$corpus"
  seeds=()
  [ -d "fuzz/seeds/$harness" ] && seeds+=("fuzz/seeds/$harness")
  echo "== $harness (${seconds}s)"
  status=0
  ASAN_OPTIONS=detect_leaks=1 "$build/fuzz/$harness" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$build/artifacts/" "$corpus" "${seeds[@]}" >"$log" 2>&1 || status=$?
  grep -E "^(stat::number_of_executed_units|stat::peak_rss_mb)|ERROR|SUMMARY|Done" "$log" || true
  ((status == 0)) || { tail -n 40 "$log"; echo "$harness found a crash; see $build/artifacts/ and $log"; exit 1; }
done
