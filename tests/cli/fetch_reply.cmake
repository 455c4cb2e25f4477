# quillon fetch through the option data service: --reply prints the service's reply mapping.
quillon_cli_test(fetch_reply_live
  "\"ok\": true,[^}]*\"mode\": \"live\",[^}]*\"quotefeed_type\": \"FROZEN\".*\"missing_symbols\": \\[[^]]*\"ZZZZ\"[^]]*\\],[^}]*\"persisted\": true,[^}]*\"data_dir\": \"data\""
  "${Q} fetch --reply aapl ZZZZ 2>/dev/null")
quillon_cli_test(fetch_enriches_from_stored_bars
  "\"context\": {[^}]*\"ma30\"[^}]*\"moving_average_30\"[^}]*\"market_state\""
  "${Q} history AAPL >/dev/null 2>&1 && ${Q} fetch AAPL 2>/dev/null")
quillon_cli_test(fetch_refuses_bad_symbols
  "\"error_type\": \"INVALID_SYMBOLS\".*rc=1"
  "${Q} fetch --reply AAPL ../etc 2>/dev/null; echo rc=$?")
quillon_cli_test(fetch_nothing_fetched_fails
  "\"failed\": \\[[^]]*\"ZZZZ\"[^]]*\\].*rc=1"
  "${Q} fetch ZZZZ 2>/dev/null; echo rc=$?")
