# quillon update: one scheduled pass over the underlyings of the position store.
quillon_cli_test(update_takes_no_symbols "update takes its symbols from the positions.*rc=2"
  "${Q} update AAPL; echo rc=$?")
quillon_cli_test(update_stores_the_positions_chains
  "\"symbols\": \\[[^]]*\"AAPL\",[^]]*\"SPY\"[^]]*\\].*\"mode\": \"local\""
  "${Q} update && ls data/AAPL_*.parquet data/QQQ_*.parquet historydata/*.csv quillon.db >/dev/null && ${Q} fetch --mode local --reply QQQ 2>/dev/null")
# Nothing stored is a failure, reported like fetch: the failed symbols. The database passes
# the check before the fetch (it is one) and fails each symbol as it is stored: it is
# another user's (as root the writer is nobody).
quillon_cli_test(update_unwritable_database_fails
  "\"snapshots\": \\[\\],.*\"failed\": \\[[^]]*\"AAPL\",[^]]*\"SPY\"[^]]*\\].*rc=1 parquet=[1-9]"
  "${Q} history AAPL >/dev/null 2>&1 && mkdir ro && mkdir -m 1777 w && mv quillon.db ro/ && chmod 444 ro/quillon.db && chmod 555 ro && chmod 755 . && as_writer='' && { [ \"$(id -u)\" != 0 ] || as_writer='setpriv --reuid=65534 --regid=65534 --clear-groups'; } && $as_writer ${Q} update --db ro/quillon.db --data-dir w/data --history-dir w/history 2>/dev/null; echo rc=$? parquet=$(ls w/data | grep -c parquet); chmod 755 ro")
