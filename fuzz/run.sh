#!/usr/bin/env bash
# Builds the reader fuzzer with clang (libFuzzer + ASan + UBSan) and runs it, seeded with
# the test corpus. Usage: fuzz/run.sh [seconds] (default 60).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="${FUZZ_OUT:-/tmp/quillon-parquet-fuzz}"
mkdir -p "$out/corpus"
srcs=$(ls "$root"/src/lib/parquet/*.cpp | grep -v '/frame.cpp$')
clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$root/src" "$root/fuzz/parquet_reader_fuzz.cpp" $srcs -lsnappy -lzstd -lz -llz4 -lbrotlidec -lbrotlienc -o "$out/parquet_reader_fuzz"
cp "$root"/tests/parquet/corpus/data/*.parquet "$root"/tests/parquet/corpus/bad_data/*.parquet "$out/corpus/"
"$out/parquet_reader_fuzz" -max_total_time="${1:-60}" -rss_limit_mb=2048 -malloc_limit_mb=1024 -max_len=100000 "$out/corpus"
