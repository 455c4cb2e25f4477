# quillon scan through the scanner factory: names, aliases, scan all, scan --list.
quillon_cli_test(scan_list "\\[[^]]*\"iron_condor\"[^]]*\\]" "${Q} scan --list")
quillon_cli_test(scan_list_takes_nothing_else "--list takes no strategy or symbols" EXIT 2 "${Q} scan --list SPY")
quillon_cli_test(scan_unknown_strategy "Unknown strategy: put-credit.*no scanner put-credit" EXIT 2 "${Q} scan put-credit SPY")
quillon_cli_test(scan_refused_setting
  "Failed to create strategy IRON: premium_threshold must be a number, not str" EXIT 2
  "${Q} scan IRON --set premium_threshold=plenty SPY")
# Wide enough that the simulated SPY chain always holds a condor.
set(condor_settings "--set spread_width=5 --set delta_tolerance=0.15 --set premium_threshold=0.05 --set min_credit_pct=0")
quillon_cli_test(scan_condor_by_alias
  "\"direction\": \"SHORT_CONDOR_CALL\".*\"direction\": \"LONG_CONDOR_CALL\".*\"direction\": \"SHORT_CONDOR_PUT\".*\"direction\": \"LONG_CONDOR_PUT\""
  "${Q} fetch SPY >/dev/null && ${Q} scan ' Iron ' --mode local ${condor_settings} SPY 2>/dev/null")
quillon_cli_test(scan_all
  "\"strategy\": \"iron_condor\",[ \n]*\"signals\": \\[[ \n]*{[ \n]*\"symbol\": \"SPY\""
  "${Q} fetch SPY >/dev/null && ${Q} scan all --mode local ${condor_settings} SPY 2>/dev/null")
