#!/bin/sh
# Ten rounds of two `quillon fetch` processes started at once on the same folders and the
# same (new) database, so each symbol is stored twice within a second or so (one process
# drops a repeated symbol, so the pairs are what collide): every snapshot a
# process reports must be stored once as its own Parquet file, as CSV rows and as database
# rows; each day's CSV holds one header; every process exits 0.
#   concurrent_fetch.sh <quillon binary> <sqlite-count binary>
set -u
q=$1
count=$2
work=$(mktemp -d -t quillon-concurrent-XXXXXX) || exit 1
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*"
  exit 1
}

for round in 1 2 3 4 5 6 7 8 9 10; do
  d="$work/round$round"
  mkdir "$d"
  for p in a b; do
    (cd "$d" && "$q" fetch AAPL MSFT >"out.$p" 2>"err.$p"; echo $? >"rc.$p") &
  done
  wait
  for p in a b; do
    [ "$(cat "$d/rc.$p")" = 0 ] || fail "round $round: process $p exited $(cat "$d/rc.$p"): $(grep -m3 ERROR "$d/err.$p")"
  done
  reported=$(cat "$d/out.a" "$d/out.b" | grep -c '"options":')
  options=$(cat "$d/out.a" "$d/out.b" | grep '"options":' | tr -cd '0-9\n' | awk '{ s += $1 } END { print s }')
  [ "$reported" = 4 ] || fail "round $round: $reported snapshots reported, 4 expected"
  files=$(find "$d/data" -name '*.parquet' | wc -l)
  [ "$files" = "$reported" ] || fail "round $round: $files Parquet files for $reported snapshots: $(ls "$d/data")"
  leftovers=$(ls -A "$d/data" | grep -c -v '[.]parquet$')
  [ "$leftovers" = 0 ] || fail "round $round: files left behind: $(ls -A "$d/data")"
  rows=0
  for csv in "$d"/historydata/*.csv; do
    headers=$(grep -c '^symbol,expiry,' "$csv")
    [ "$headers" = 1 ] || fail "round $round: $csv holds $headers header lines"
    head -n 1 "$csv" | grep -q '^symbol,expiry,' || fail "round $round: $csv does not start with its header"
    rows=$((rows + $(wc -l <"$csv") - 1))
  done
  [ "$rows" = "$options" ] || fail "round $round: $rows CSV rows for $options options"
  stored=$("$count" "$d/quillon.db" option_contracts) || fail "round $round: cannot count database rows"
  [ "$stored" = "$options" ] || fail "round $round: $stored database rows for $options options"
done
echo "concurrent fetch: 10 rounds, every reported snapshot stored once in each place"
