#!/usr/bin/env bash
# Installs what is missing, builds the application (Release) and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh

build=build/release
if [[ -f ui/package.json ]]; then
  (cd ui && npm run --silent build)
fi
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQM_BUILD_TESTS=OFF -DQM_BUILD_BENCHES=OFF >/dev/null
cmake --build "$build" -j "$(nproc)"
exec "$build/app/quillmark" "$@"
