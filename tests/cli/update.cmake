# quillon update: one scheduled pass over the underlyings of the position store.
quillon_cli_test(update_takes_no_symbols "update takes its symbols from the positions.*rc=2"
  "${Q} update AAPL; echo rc=$?")
quillon_cli_test(update_stores_the_positions_chains
  "\"symbols\": \\[[^]]*\"AAPL\",[^]]*\"SPY\"[^]]*\\].*\"mode\": \"local\""
  "${Q} update && ls data/AAPL_*.parquet data/QQQ_*.parquet historydata/*.csv quillon.db >/dev/null && ${Q} fetch --mode local --reply QQQ 2>/dev/null")
# Nothing stored is a failure, reported like fetch: the failed symbols. The database passes
# the check before the fetch and fails each symbol as it is stored: another program made
# its option rows unique by symbol.
quillon_cli_test(update_database_that_fails_every_store
  "\"snapshots\": \\[\\],.*\"failed\": \\[[^]]*\"AAPL\",[^]]*\"SPY\"[^]]*\\].*rc=1 parquet=[1-9]"
  "${Q} history AAPL >/dev/null 2>&1 && $<TARGET_FILE:sqlite-exec> quillon.db 'CREATE UNIQUE INDEX one_row_a_symbol ON option_contracts (symbol)' && ${Q} update --data-dir w/data --history-dir w/history 2>/dev/null; echo rc=$? parquet=$(ls w/data | grep -c parquet)")
