#!/bin/sh
# Every command that stores live chains, run while the day's CSV holds a header the append
# refuses (a foreign column, a trailing comma, a repeated name, an empty first line): the day
# file is left byte for byte, an error names it, the database rows are stored anyway and the
# command exits 0. The file is placed under today and the next Los Angeles day, as midnight
# may pass while the commands run.
#   refused_day_file.sh <quillon binary> <sqlite-count binary>
set -u
q=$1
count=$2
work=$(mktemp -d -t quillon-refused-day-XXXXXX) || exit 1
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
fail() {
  echo "FAIL: $*"
  exit 1
}

columns=symbol,expiry,strike,option_type,bid,ask,mark,delta,gamma,vega,theta,rho,implied_volatility,underlying_price,timestamp,price
day=$(TZ=America/Los_Angeles date +%Y%m%d)
next=$(date -d "$day next day" +%Y%m%d)
n=0
for header in "$columns,note" "$columns," "$columns,mark" "
$columns"; do
  n=$((n + 1))
  for command in "fetch AAPL" "fetch --reply AAPL" "scan pmcc AAPL" "update"; do
    rm -rf data historydata quillon.db
    mkdir historydata
    printf '%s\n' "$header" >before.csv
    cp before.csv "historydata/$day.csv"
    cp before.csv "historydata/$next.csv"
    # shellcheck disable=SC2086 # the command's words
    $q $command >out 2>err
    rc=$?
    what="header $n, $command"
    [ "$rc" = 0 ] || fail "$what: exit $rc: $(grep -m3 " error " err)"
    cmp -s before.csv "historydata/$day.csv" && cmp -s before.csv "historydata/$next.csv" ||
      fail "$what: the day file changed"
    grep -q " error .*cannot append to historydata/\($day\|$next\)[.]csv: its header" err ||
      fail "$what: no error names the day file: $(head -c 600 err)"
    ls data/AAPL_*.parquet >/dev/null 2>&1 || fail "$what: no snapshot file"
    rows=$("$count" quillon.db option_contracts) || fail "$what: cannot count database rows"
    [ "$rows" -gt 0 ] || fail "$what: no database rows"
  done
done
echo "refused day file: 4 headers x 4 commands, file untouched, rows stored, exit 0"
