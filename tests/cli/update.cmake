# quillon update: one scheduled pass over the underlyings of the position store.
quillon_cli_test(update_takes_no_symbols "update takes its symbols from the positions.*rc=2"
  "${Q} update AAPL; echo rc=$?")
quillon_cli_test(update_stores_the_positions_chains
  "\"symbols\": \\[[^]]*\"AAPL\",[^]]*\"SPY\"[^]]*\\].*\"mode\": \"local\""
  "${Q} update && ls data/AAPL_*.parquet data/QQQ_*.parquet historydata/*.csv quillon.db >/dev/null && ${Q} fetch --mode local --reply QQQ 2>/dev/null")
# Nothing stored is a failure, reported like fetch: the failed symbols.
quillon_cli_test(update_unwritable_database_fails
  "\"snapshots\": \\[\\],.*\"failed\": \\[[^]]*\"AAPL\",[^]]*\"SPY\"[^]]*\\].*rc=1"
  "head -c 4096 /dev/urandom >taken.db && ${Q} update --db taken.db 2>/dev/null; echo rc=$?")
