#!/usr/bin/env bash
# Parquet speed, ours against DuckDB (single thread), at the sizes the program meets: a
# 768-row and an 18,000-row snapshot and the 1,000,000-row store of many snapshots. Ours by
# two paths (see bench/parquet_bench.cpp):
#   codec   - the codec's column table to a file and back; the program never takes it;
#   program - what the program does: a table of values to a file as `fetch` stores a snapshot,
#             a file to a table of values as `fetch --mode local` loads one (Snappy only).
# DuckDB loads each of our Snappy files into memory, then writes and reads it back.
#   bench/run_parquet_bench.sh [runs]        (best of `runs` at 1,000,000 rows, default 7;
#                                             smaller tables get more runs, up to 40 times)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-7}

"$root/scripts/build.sh" release parquet_bench >/dev/null
(cd "$root/tests/interop" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

for size in "768 --snapshot" "18000 --snapshot" "1000000"; do
  read -r rows shape <<<"$size"
  factor=$((200000 / rows)); ((factor < 1)) && factor=1; ((factor > 40)) && factor=40
  n=$((runs * factor))
  mkdir -p "$work/$rows"
  "$root/build/release/bench/parquet_bench" --dir "$work/$rows" --rows "$rows" --runs "$n" --tsv "$work/ours.tsv" $shape
  echo
  node "$root/bench/duckdb_parquet_bench.mjs" "$work/$rows/snappy.parquet" "$n" "$work/duckdb.tsv"
  echo
done

awk -F'\t' '
  NR == FNR { ours[$1 " " $2 " " $3 " " $4] = $5; next }
  { theirs[$1 " " $2 " " $3] = $4 }
  END {
    printf "rows/s, higher is better; ratios are ours over DuckDB\n"
    printf "%-8s %-6s %-13s %14s %14s %14s %9s %9s\n", "rows", "step", "codec", "codec path", "program path",
           "DuckDB", "codec", "program"
    split("768 18000 1000000", sizes, " "); split("write read", steps, " "); split("snappy uncompressed", codecs, " ")
    for (z = 1; z <= 3; z++) for (s = 1; s <= 2; s++) for (c = 1; c <= 2; c++) {
      k = sizes[z] " " steps[s] " " codecs[c]
      codec = ours[sizes[z] " codec " steps[s] " " codecs[c]]
      program = ours[sizes[z] " program " steps[s] " " codecs[c]]
      duck = theirs[k]
      if (program == "") {
        printf "%-8s %-6s %-13s %14.0f %14s %14.0f %8.2fx %9s\n", sizes[z], steps[s], codecs[c], codec, "-", duck,
               codec / duck, "-"
      } else {
        printf "%-8s %-6s %-13s %14.0f %14.0f %14.0f %8.2fx %8.2fx\n", sizes[z], steps[s], codecs[c], codec, program,
               duck, codec / duck, program / duck
      }
    }
  }' "$work/ours.tsv" "$work/duckdb.tsv"
