#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test suite. Ends with the wall time
# of each stage and the processor time its programs used (also when a stage fails): on a busy
# machine the second says what the stage costs.
set -euo pipefail
cd "$(dirname "$0")/.."

# Processor seconds used so far by this shell's finished children (and theirs), read without a
# fork: fields 16 and 17 of /proc/<pid>/stat, in clock ticks.
cpu_ticks=0
read_cpu() {
  local f
  read -r -a f </proc/$$/stat
  cpu_ticks=$((f[15] + f[16]))
}
ticks_per_second=$(getconf CLK_TCK)
stages=()
report() {
  ((${#stages[@]})) || return 0
  read_cpu
  echo
  echo "stage                 wall       cpu"
  printf '%s\n' "${stages[@]}"
  printf 'total              %5d s %7d s  (%s processors, load %s)\n' "$SECONDS" \
    $((cpu_ticks / ticks_per_second)) "$(nproc)" "$(cut -d' ' -f1-3 /proc/loadavg)"
}
trap report EXIT
# Runs "$@" as the stage named $1 and records its wall and processor time.
stage() {
  local name=$1 started=$SECONDS status=0 ticks
  shift
  read_cpu
  ticks=$cpu_ticks
  "$@" || status=$?
  read_cpu
  local outcome=""
  ((status == 0)) || outcome="  failed ($status)"
  stages+=("$(printf '%-18s %5d s %7d s%s' "$name" $((SECONDS - started)) \
    $(((cpu_ticks - ticks) / ticks_per_second)) "$outcome")")
  return "$status"
}

stage deps bash scripts/deps.sh

jobs=$(nproc)
build=build/test
# The shell embeds the front end's build output.
if [[ -f ui/package.json ]]; then
  stage front-end-build bash -c 'cd ui && npm run --silent build'
fi
# Tests build with clang, AddressSanitizer and UndefinedBehaviorSanitizer, the core linked once as
# a shared library into every test program, with the common headers precompiled, the sources
# compiled in batches (about half the processor time) and linked by lld (twice as fast as ld).
# The same build, its core instrumented for coverage, holds the libFuzzer targets; the benches
# are left out.
lld=-fuse-ld=lld
cmake -S . -B "$build" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=Debug -DQM_SANITIZE=ON -DQM_SHARED_CORE=ON -DQM_PCH=ON -DQM_FUZZ=ON \
  -DQM_BUILD_BENCHES=OFF -DCMAKE_UNITY_BUILD=ON -DCMAKE_EXE_LINKER_FLAGS=$lld \
  -DCMAKE_SHARED_LINKER_FLAGS=$lld -DCMAKE_MODULE_LINKER_FLAGS=$lld >/dev/null
stage c++-build cmake --build "$build" -j "$jobs"
# Two tests more than processors: the window tests and the harness runs wait more than they
# work. The bound is a hang's, far above any test's time on two busy cores.
ctest_status=0
stage ctest ctest --test-dir "$build" -j $((jobs + 2)) --output-on-failure --timeout 1200 ||
  ctest_status=$?
if ((ctest_status)); then
  # The failed tests once more, alone, their failure lines last: the end of a long log says why.
  ctest --test-dir "$build" --rerun-failed --output-on-failure --timeout 1200 2>&1 |
    grep -E 'Failure|Expected|Which is|Value of|Actual:|FAIL|rror|Passed|\*\*\*' | tail -n 20 || true
  exit "$ctest_status"
fi

if [[ -f ui/package.json ]]; then
  stage vitest bash -c 'cd ui && npm run --silent test'
  # The built page in browser mode, in chromium; screenshots land in ui/test-results/.
  stage browser-tests bash -c 'cd ui && npm run --silent test:browser'
fi

# Fuzz targets (libFuzzer, built above): a few seconds each, several at once, on the seeds the
# build wrote. With fewer than four processors they take turns on them, each a little shorter.
fuzz_seconds=5
((jobs >= 4)) || fuzz_seconds=3
stage fuzz bash scripts/fuzz.sh "$build" "$fuzz_seconds"
