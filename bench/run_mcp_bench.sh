#!/usr/bin/env bash
# Speed of the stored option-chain resource of a 1,000-contract snapshot: the server's own
# cost per read (Google Benchmark, in-process), then reads over stdio driven by the official
# MCP TypeScript SDK client (reads per second, latency percentiles), one read at a time and
# with four in flight.
#   bench/run_mcp_bench.sh [reads]        (default 3000 stdio reads per run)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
reads=${1:-3000}

"$root/scripts/build.sh" release quillon mcp_bench >/dev/null
(cd "$root/tests/interop" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$root/build/release/bench/mcp_bench" --benchmark_counters_tabular=true
echo
"$root/build/release/bench/mcp_bench" --seed "$work/bench.db" 2>/dev/null
node "$root/bench/mcp_sdk_bench.mjs" "$root/build/release/quillon" "$work/bench.db" "$reads" 1
node "$root/bench/mcp_sdk_bench.mjs" "$root/build/release/quillon" "$work/bench.db" "$reads" 4
