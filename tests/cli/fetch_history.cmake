# quillon fetch and quillon history; ${Q} is the program.
quillon_cli_test(no_symbols "no symbols given" "${Q} fetch")
quillon_cli_test(unknown_option "unknown option --bogus" "${Q} fetch --bogus AAPL")
quillon_cli_test(missing_value "--db needs a value" "${Q} history AAPL --db")
quillon_cli_test(option_as_value "--data-dir needs a value" "${Q} fetch --data-dir --mode local AAPL")
quillon_cli_test(bad_mode "--mode is live or local, not remote" "${Q} fetch --mode remote AAPL")
quillon_cli_test(fetch_then_reload
  "AAPL: [0-9]+ options over [0-9]+ expiries.*ZZZZ: no option chain.*AAPL: [0-9]+ options"
  "${Q} fetch AAPL ZZZZ >/dev/null && ls data/AAPL_*.parquet historydata/*.csv quillon.db >/dev/null && ${Q} fetch --mode local AAPL >/dev/null")
quillon_cli_test(history_twice_stores_nothing_new
  "AAPL: [1-9][0-9]* new bars.*AAPL: 0 new bars"
  "${Q} history AAPL >/dev/null && ${Q} history AAPL >/dev/null")
