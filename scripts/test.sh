#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh

jobs=$(nproc)
build=build/test
# The shell embeds the front end's build output.
if [[ -f ui/package.json ]]; then
  (cd ui && npm run --silent build)
fi
# Tests build with AddressSanitizer and UndefinedBehaviorSanitizer.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQM_SANITIZE=ON >/dev/null
cmake --build "$build" -j "$jobs"
ctest --test-dir "$build" -j "$jobs" --output-on-failure --timeout 300

if [[ -f ui/package.json ]]; then
  (cd ui && npm run --silent test)
  # The built page in browser mode, in chromium; screenshots land in ui/test-results/.
  (cd ui && npm run --silent test:browser)
fi

# Fuzz targets (clang, libFuzzer): about 20 s in all on the seeds the tests wrote.
bash scripts/fuzz.sh "$build/fuzz-seeds" 7
