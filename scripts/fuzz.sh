#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (outside the normal build) and runs each for a short,
# bounded time on the seed corpus that the normal build writes into <build>/fuzz-seeds (the
# qm_fuzz_seeds program, fuzz/seeds.cc). Usage: scripts/fuzz.sh [seed folder] [seconds per target]
set -euo pipefail
cd "$(dirname "$0")/.."

seeds=${1:-build/test/fuzz-seeds}
seconds=${2:-7}
build=build/fuzz
targets=(sniff marker image_head json_record media_probe ffmpeg_progress image_metadata container_readers zip_reader jpeg_glue opf_cover pdf png_layout svg_minify pdf_trailer update_manifest webp_apng heif_item_editor tiff_rewrite gif_decode avif_read bmp_decode)

CC=clang CXX=clang++ cmake -S fuzz -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target "${targets[@]/#/fuzz_}"

mkdir -p "$build/crashes"
# One target: its own copy of the seeds (libFuzzer adds what it finds to its first corpus folder),
# a bounded run, and on a failure the end of its log.
run_target() {
  local t=$1 corpus="$build/corpus/$1"
  mkdir -p "$corpus"
  if [[ -d $seeds/$t ]]; then
    cp -r "$seeds/$t/." "$corpus/"
  fi
  echo "fuzz: $t for ${seconds}s on $(ls "$corpus" | wc -l) inputs"
  "$build/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=0 \
    -artifact_prefix="$build/crashes/$t-" "$corpus" 2>"$build/$t.log" || {
    tail -n 40 "$build/$t.log"
    echo "fuzz: $t failed; the input is in $build/crashes/"
    return 1
  }
}
export -f run_target
export build seeds seconds
# As many targets at once as there are processors; any failure fails the run.
printf '%s\n' "${targets[@]}" | xargs -P "$(nproc)" -I{} bash -c 'run_target "$@"' _ {}
