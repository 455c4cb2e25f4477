#!/usr/bin/env bash
# Parquet speed, ours against DuckDB (single thread), at the sizes the program meets: a
# 768-row and an 18,000-row snapshot and the 1,000,000-row store of many snapshots. Ours by
# three paths (see bench/parquet_bench.cpp):
#   codec   - the codec's column table to a file and back; the program never takes it;
#   table   - a file to a table of values only: the first step of a local load, not all of it;
#   program - what the program does: a table of values to a file as `fetch` stores a snapshot,
#             and a file to a snapshot's rows (a table of values, then one mapping per row) as
#             `fetch --mode local` and `scan --mode local` load one (Snappy only; snapshots
#             only: the store of many snapshots is too large for a local load).
# DuckDB loads each of our Snappy files into memory, then writes it and reads it back into a
# table in memory. Its read is compared with the program's whole load, file to rows.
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
    printf "rows/s, higher is better; ratios are ours over DuckDB (above 1: ours is faster)\n"
    printf "  codec:   codec column table <-> file (the program never takes this path)\n"
    printf "  table:   file -> table of values, the first step of a local load only\n"
    printf "  program: write: table of values -> new file, as fetch stores a snapshot;\n"
    printf "           read:  file -> table -> one mapping per row, the whole local load\n"
    printf "  DuckDB:  write: table in memory -> file; read: file -> table in memory\n"
    printf "%-8s %-6s %-13s %12s %12s %12s %12s %8s %8s\n", "rows", "step", "codec", "codec", "table",
           "program", "DuckDB", "codec", "program"
    split("768 18000 1000000", sizes, " "); split("write read", steps, " "); split("snappy uncompressed", codecs, " ")
    for (z = 1; z <= 3; z++) for (s = 1; s <= 2; s++) for (c = 1; c <= 2; c++) {
      k = sizes[z] " " steps[s] " " codecs[c]
      codec = ours[sizes[z] " codec " steps[s] " " codecs[c]]
      table = ours[sizes[z] " table " steps[s] " " codecs[c]]
      program = ours[sizes[z] " program " steps[s] " " codecs[c]]
      duck = theirs[k]
      line = sprintf("%-8s %-6s %-13s %12.0f", sizes[z], steps[s], codecs[c], codec)
      line = line (table == "" ? sprintf(" %12s", "-") : sprintf(" %12.0f", table))
      line = line (program == "" ? sprintf(" %12s", "-") : sprintf(" %12.0f", program))
      line = line sprintf(" %12.0f %7.2fx", duck, codec / duck)
      line = line (program == "" ? sprintf(" %8s", "-") : sprintf(" %7.2fx", program / duck))
      print line
    }
  }' "$work/ours.tsv" "$work/duckdb.tsv"
