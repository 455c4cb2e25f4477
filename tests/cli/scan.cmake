# quillon scan; ${Q} is the program.
quillon_cli_test(scan_unknown_bogus "quillon: no scanner bogus \\(scan --list names them\\)" EXIT 2 "${Q} scan bogus AAPL")
quillon_cli_test(scan_no_symbols "no symbols given" EXIT 2 "${Q} scan pmcc")
quillon_cli_test(scan_bad_setting "Failed to create strategy pmcc: leaps_min_days must be an integer, not str.*rc=2"
  "${Q} scan pmcc --mode local --set leaps_min_days=soon AAPL; echo rc=$?")
quillon_cli_test(scan_list_setting "Failed to create strategy pmcc: short_delta_range must be a sequence of 2 numbers, not a list of 1 item.*rc=2"
  "${Q} scan pmcc --mode local --set short_delta_range=[0.2] AAPL; echo rc=$?")
quillon_cli_test(scan_setting_without_value "--set wants NAME=VALUE, not enabled.*rc=2"
  "${Q} scan call --mode local --set enabled AAPL; echo rc=$?")
quillon_cli_test(scan_nothing_stored "QQQQ: no option chain.*rc=1"
  "${Q} scan call --mode local --data-dir . QQQQ; echo rc=$?")
# Stored snapshots of two symbols and one symbol without any: the missing symbol is reported
# and left out, the PMCC scanner finds its best AAPL idea, the covered call scanner NVDA calls.
quillon_cli_test(scan_stored_snapshots
  "ZZZZ: no option chain, left out.*\"symbol\": \"AAPL\",[^}]*\"direction\": \"LONG_PMCC_LEAPS\".*\"direction\": \"SHORT_PMCC_CALL\"[^{]*}\n]\nrc=0.*\"expiry\": \"20[0-9][0-9]-[0-9][0-9]-[0-9][0-9]T00:00:00\\+00:00\",[^}]*\"direction\": \"SHORT_CALL\".*rc=0"
  "${Q} fetch AAPL NVDA >/dev/null 2>&1 && ${Q} scan pmcc --mode local --set max_trade_ideas=1 AAPL ZZZZ NVDA 2>&1; echo rc=$? && ${Q} scan covered_call --mode local --set enabled=true --set min_annualized_yield=0.3 NVDA 2>/dev/null; echo rc=$?")
