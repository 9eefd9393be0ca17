#!/usr/bin/env bash
# Builds the carousel-reply parser fuzzer with clang and libFuzzer (outside the main build)
# and runs it for a bounded time. Exits non-zero when the fuzzer finds a crash, a leak, a
# disagreement with RapidJSON's own parser or a slow input; the input is kept in the
# output folder.
# Usage: tests/json/fuzz.sh [seconds (default 20)] [output folder]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
seconds=${1:-20}
out=${2:-${TMPDIR:-/tmp}/norvane-json-fuzz}
cxx=${NORVANE_FUZZ_CXX:-clang++-14}

mkdir -p "$out/corpus"
"$cxx" -std=c++20 -g -O1 -fno-omit-frame-pointer \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -fsanitize-recover=pointer-overflow \
  -I"$root" -I"$root/src" \
  "$here/ImageConfigReply-fuzz.cpp" "$root"/src/json/*.cpp \
  -o "$out/image_config_reply_fuzz"
cp "$here"/fuzz-corpus/* "$out/corpus/"

# Every undefined-behaviour report stops the run, except the one suppressed in the library.
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:suppressions=$here/fuzz-ubsan.supp"
# The new inputs go to the working corpus; the seeds in the tree stay as they are.
"$out/image_config_reply_fuzz" -max_total_time="$seconds" -max_len=4096 -timeout=10 \
  -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$out/" "$out/corpus"
