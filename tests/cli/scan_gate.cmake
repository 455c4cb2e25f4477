# quillon scan with the spread scanners and --market-state; ${Q} is the program.
quillon_cli_test(scan_put_credit_gate
  "Skipping put credit spread due to market state \\| symbol=AAPL state=BEAR required=BULL,UPTREND.*Market state fetched for put credit spread \\| symbol=SPY state=unknown.*BULL_PUT_CREDIT_SPREAD"
  "${Q} scan put_credit --market-state ' aapl'=bear AAPL SPY")
quillon_cli_test(scan_vertical_gate
  "Market state filter passed \\| symbol=AAPL state=UPTREND allowed=BULL,UPTREND"
  "${Q} scan vertical_spread --market-state AAPL=UPTREND --market-state SPY=BEAR AAPL")
quillon_cli_test(scan_spread_names
  "BULL_PUT_CREDIT_SPREAD.*BULL_CALL_DEBIT_SPREAD.*ok"
  "${Q} scan put_credit_spread SPY 2>/dev/null && ${Q} scan vertical --set spread_width=10 SPY 2>/dev/null && echo ok")
quillon_cli_test(scan_market_state_bad_state
  "--market-state: STATE is BULL, UPTREND or BEAR, not SIDEWAYS.*rc=2"
  "${Q} scan vertical --market-state AAPL=SIDEWAYS AAPL; echo rc=$?")
quillon_cli_test(scan_market_state_no_state
  "--market-state wants SYMBOL=STATE, not AAPL.*rc=2"
  "${Q} scan put_credit --market-state AAPL AAPL; echo rc=$?")
