#!/usr/bin/env bash
# Runs the quillon program in a scratch folder and checks the files it wrote with DuckDB and
# hyparquet, installed from the npm registry at the versions in package-lock.json; then reads
# the public Parquet test corpus, and files DuckDB writes with each of its codecs, with our
# reader and with DuckDB; then drives `quillon serve` on that folder's database with the
# official MCP TypeScript SDK client.
#   tests/interop/run.sh <build folder holding quillon and parquet-dump>
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin=$(cd "$1" && pwd)
# The readers are installed into this run's own folder, never the source tree, so that two
# runs in one checkout never share them.
tmp=$(mktemp -d -t quillon-interop-XXXXXX)
trap 'rm -rf "$tmp"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
work="$tmp/work"
peers="$tmp/peers"
mkdir "$work" "$peers"
cp "$here/package.json" "$here/package-lock.json" "$here"/*.mjs "$peers/"
(cd "$peers" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
run() {
  (cd "$work" && "$bin/quillon" "$@" >/dev/null 2>>"$work/run.log") || { cat "$work/run.log" >&2; exit 1; }
}
run fetch AAPL MSFT NVDA
run fetch SPY JPM
run history AAPL JPM
rm -f "$work/run.log"
node "$peers/check_files.mjs" "$bin/parquet-dump" "$work"
node "$peers/check_corpus.mjs" "$bin/parquet-dump" "$here/../parquet/corpus"
mkdir "$work/codecs"
node "$peers/check_codecs.mjs" "$bin/parquet-dump" "$work/codecs"
node "$peers/check_mcp.mjs" "$bin/quillon" "$work"
