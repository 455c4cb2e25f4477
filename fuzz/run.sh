#!/usr/bin/env bash
# Builds the fuzzers with clang (libFuzzer + ASan + UBSan) and runs each in turn: the Parquet
# reader, seeded with the test corpus, then the risk-configuration (YAML) loader, seeded with
# fuzz/risk_config_seeds, each of whose inputs must end within 10 s without a single
# allocation of 512 MB.
# Usage: fuzz/run.sh [seconds per fuzzer] (default 60).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="${FUZZ_OUT:-/tmp/quillon-parquet-fuzz}"
mkdir -p "$out/corpus"
srcs=$(ls "$root"/src/lib/parquet/*.cpp | grep -v '/frame.cpp$')
clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$root/src" "$root/fuzz/parquet_reader_fuzz.cpp" $srcs "$root/src/lib/budget.cpp" \
  "$root/src/lib/text.cpp" "$root/src/lib/clock.cpp" "$root/src/lib/errors.cpp" "$root/src/lib/value.cpp" \
  -lsnappy -lzstd -lz -llz4 -lbrotlidec -lbrotlienc -lfmt -ldate-tz -o "$out/parquet_reader_fuzz"
cp "$root"/tests/parquet/corpus/data/*.parquet "$root"/tests/parquet/corpus/bad_data/*.parquet "$out/corpus/"
"$out/parquet_reader_fuzz" -max_total_time="${1:-60}" -rss_limit_mb=2048 -malloc_limit_mb=1024 -max_len=100000 "$out/corpus"

mkdir -p "$out/risk_config_corpus"
srcs=()
for f in yaml value text clock files errors; do srcs+=("$root/src/lib/$f.cpp"); done
clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$root/src" "$root/fuzz/risk_config_fuzz.cpp" "${srcs[@]}" -lyaml -ldate-tz -lfmt -o "$out/risk_config_fuzz"
cp "$root"/fuzz/risk_config_seeds/* "$root/examples/risk.yaml" "$out/risk_config_corpus/"
"$out/risk_config_fuzz" -max_total_time="${1:-60}" -timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=512 -max_len=65536 \
  -dict="$root/fuzz/yaml.dict" "$out/risk_config_corpus"
