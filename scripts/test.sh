#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test suite. Ends with the wall time
# of each stage (also when a stage fails).
set -euo pipefail
cd "$(dirname "$0")/.."

stages=()
report() {
  ((${#stages[@]})) || return 0
  echo
  echo "stage                 wall"
  printf '%s\n' "${stages[@]}"
  echo "total              $(printf '%5d' "$SECONDS") s"
}
trap report EXIT
# Runs "$@" as the stage named $1 and records its wall time.
stage() {
  local name=$1 started=$SECONDS status=0
  shift
  "$@" || status=$?
  local outcome=""
  ((status == 0)) || outcome="  failed ($status)"
  stages+=("$(printf '%-18s %5d s%s' "$name" $((SECONDS - started)) "$outcome")")
  return "$status"
}

stage deps bash scripts/deps.sh

jobs=$(nproc)
build=build/test
# The shell embeds the front end's build output.
if [[ -f ui/package.json ]]; then
  stage front-end-build bash -c 'cd ui && npm run --silent build'
fi
# Tests build with AddressSanitizer and UndefinedBehaviorSanitizer, the core linked once as a
# shared library into every test program, with the common headers precompiled.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQM_SANITIZE=ON -DQM_SHARED_CORE=ON -DQM_PCH=ON >/dev/null
stage c++-build cmake --build "$build" -j "$jobs"
# The bound is a hang's, far above any test's time on two busy cores.
stage ctest ctest --test-dir "$build" -j "$jobs" --output-on-failure --timeout 1200

if [[ -f ui/package.json ]]; then
  stage vitest bash -c 'cd ui && npm run --silent test'
  # The built page in browser mode, in chromium; screenshots land in ui/test-results/.
  stage browser-tests bash -c 'cd ui && npm run --silent test:browser'
fi

# Fuzz targets (clang, libFuzzer): a few seconds each, several at once, on the seeds the tests wrote.
stage fuzz bash scripts/fuzz.sh "$build/fuzz-seeds" 7
