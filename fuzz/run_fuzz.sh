#!/usr/bin/env bash
# Builds one libFuzzer target with clang and runs it for a bounded time.
#   fuzz/run_fuzz.sh capsule 60      runs capsule_fuzz for 60 seconds
# The corpus grows in build/fuzz/corpus/NAME, seeded from fuzz/corpus/NAME.
set -euo pipefail
cd "$(dirname "$0")/.."
name=${1:?usage: fuzz/run_fuzz.sh NAME SECONDS}
seconds=${2:-60}
build=build/fuzz
CC=clang-14 CXX=clang++-14 cmake -S . -B "$build" -G Ninja -DOSTREL_FUZZ=ON -DOSTREL_BUILD_APP=OFF \
  -DOSTREL_BUILD_TESTS=OFF -DOSTREL_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target "${name}_fuzz"
corpus=$build/corpus/$name
mkdir -p "$corpus"
seeds=()
[[ -d fuzz/corpus/$name ]] && seeds=(fuzz/corpus/$name)
exec "$build/bin/${name}_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 "$corpus" "${seeds[@]}"
