#!/usr/bin/env bash
# Runs each libFuzzer target of a build for a short, bounded time on the seed corpus that the
# build writes into <build>/fuzz-seeds (the qm_fuzz_seeds program, fuzz/seeds.cc). The targets
# are built with the tests in a clang build configured with QM_FUZZ=ON (scripts/test.sh's).
# Usage: scripts/fuzz.sh [build folder] [seconds per target]
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build/test}
seconds=${2:-7}
seeds=$build/fuzz-seeds
out=$build/fuzz-runs
if ! grep -q '^QM_FUZZ:BOOL=ON' "$build/CMakeCache.txt" 2>/dev/null; then
  echo "fuzz: $build is not configured with clang and -DQM_FUZZ=ON (see scripts/test.sh)" >&2
  exit 1
fi
# Builds what is out of date (nothing after a full build).
cmake --build "$build" -j "$(nproc)" --target qm_fuzz_targets qm_fuzz_seed_corpus

mkdir -p "$out/crashes"
# One target: its own copy of the seeds (libFuzzer adds what it finds to its first corpus folder),
# a bounded run, and on a failure the end of its log.
run_target() {
  local t=$1 corpus="$out/corpus/$1"
  mkdir -p "$corpus"
  if [[ -d $seeds/$t ]]; then
    cp -r "$seeds/$t/." "$corpus/"
  fi
  echo "fuzz: $t for ${seconds}s on $(ls "$corpus" | wc -l) inputs"
  "$build/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=0 -artifact_prefix="$out/crashes/$t-" "$corpus" 2>"$out/$t.log" || {
    tail -n 40 "$out/$t.log"
    echo "fuzz: $t failed; the input is in $out/crashes/"
    return 1
  }
}
export -f run_target
export build out seeds seconds
# Every target the build holds (its programs: a shared precompiled header leaves a folder of the
# same prefix), as many at once as there are processors; any failure fails the run.
targets=$(cd "$build/fuzz" && find . -maxdepth 1 -name 'fuzz_*' -type f -executable -printf '%f\n' | sed 's/^fuzz_//' | sort)
[[ -n $targets ]] || { echo "fuzz: no targets in $build/fuzz" >&2; exit 1; }
printf '%s\n' $targets | xargs -P "$(nproc)" -I{} bash -c 'run_target "$@"' _ {}
