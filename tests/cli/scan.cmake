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
# A snapshot past what one snapshot may take (a 300 MiB file, sparse) is refused for want of
# memory, so named, and not as a symbol without an option chain; the others are served.
quillon_cli_test(scan_snapshot_past_its_limit
  "^scan rc=0 exceeds=1 memory=1 no_chain=0 signals=[1-9][0-9]*\nfetch rc=0 exceeds=1 memory=1 no_chain=0 served=1\n$"
  "${Q} fetch AAPL >/dev/null 2>&1 && truncate -s 300M data/BIG_20250101_000000.parquet && ${Q} scan pmcc --mode local AAPL BIG >out 2>err; rc=$?; echo scan rc=$rc exceeds=$(grep -c 'Failed to load local data for BIG: Local snapshot data/BIG_20250101_000000.parquet exceeds the limit of one snapshot (256 MiB): its file would take it to 314572800 bytes$' err) memory=$(grep -c '^BIG: its option chain did not fit in memory (see the log above), left out of the scan$' err) no_chain=$(grep -c 'no option chain' err) signals=$(grep -c '\"direction\"' out); ${Q} fetch --mode local AAPL BIG >out 2>err; rc=$?; echo fetch rc=$rc exceeds=$(grep -c 'Failed to load local data for BIG: Local snapshot data/BIG_20250101_000000.parquet exceeds the limit of one snapshot' err) memory=$(grep -c '^BIG: its snapshot did not fit in memory (see the log above)$' err) no_chain=$(grep -c 'no option chain' err) served=$(grep -c '^AAPL: [0-9]* options over' err)")
# A closed stdout fails every form of scan as it fails every command, and a closed stderr
# leaves stdout as it is: no file the program opens takes the place of either.
quillon_cli_test(scan_with_a_closed_standard_stream
  "^shut pmcc --mode local rc=1 quillon: cannot write the output: Bad file descriptor\nshut all --mode local rc=1 quillon: cannot write the output: Bad file descriptor\nshut pmcc rc=1 quillon: cannot write the output: Bad file descriptor\nshut all rc=1 quillon: cannot write the output: Bad file descriptor\nquiet pmcc --mode local rc=0 same\nquiet all --mode local rc=0 same\nquiet pmcc rc=0 same\nquiet all rc=0 same\n$"
  "${Q} fetch AAPL >/dev/null 2>&1 || exit 1; for c in 'pmcc --mode local' 'all --mode local' 'pmcc' 'all'; do ${Q} scan $c AAPL >&- 2>err; echo \"shut $c rc=$? $(grep '^quillon: ' err)\"; done; for c in 'pmcc --mode local' 'all --mode local' 'pmcc' 'all'; do ${Q} scan $c AAPL >open 2>/dev/null; ${Q} scan $c AAPL >shut 2>&-; rc=$?; [ -s open ] && cmp -s open shut && echo \"quiet $c rc=$rc same\" || echo \"quiet $c rc=$rc differs\"; done")
# scan all prints its answer as every command does: the two-space JSON a JSON library gives
# for the same value, the signals set aside while scanning included.
quillon_cli_test(scan_all_prints_two_space_json
  "^signals=[1-9][0-9]* same\n$"
  "${Q} fetch AAPL NVDA >/dev/null 2>&1 || exit 1; ${Q} scan all --mode local AAPL NVDA >out 2>/dev/null || exit 1; $<TARGET_FILE:json-pretty> <out >again || exit 1; cmp -s out again && echo signals=$(grep -c '\"direction\"' out) same")
