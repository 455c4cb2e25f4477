# quillon scan through the scanner factory: names, aliases, scan all, scan --list.
# Each scanner's name with the other names the factory takes for it.
quillon_cli_test(scan_list
  "^\\[{\"name\":\"put_credit_spread\",\"aliases\":\\[\"put_credit\"\\]},{\"name\":\"vertical_spread\",\"aliases\":\\[\"vertical\"\\]},{\"name\":\"iron_condor\",\"aliases\":\\[\"iron\"\\]},{\"name\":\"covered_call\",\"aliases\":\\[\"call\"\\]},{\"name\":\"pmcc\",\"aliases\":\\[\"poor_mans_covered_call\"\\]}\\]\n$"
  "${Q} scan --list | tr -d ' \\n'; echo")
quillon_cli_test(scan_list_takes_nothing_else "--list takes no strategy or symbols" EXIT 2 "${Q} scan --list SPY")
quillon_cli_test(scan_unknown_strategy
  "quillon: no scanner put-credit \\(scan --list names them\\)" EXIT 2
  "${Q} scan put-credit SPY")
quillon_cli_test(scan_refused_setting
  "Failed to create strategy IRON: premium_threshold must be a number, not str.*quillon: scanner iron_condor could not be built with these settings: premium_threshold must be a number, not str"
  EXIT 2 "${Q} scan IRON --set premium_threshold=plenty SPY")
# scan all shows every scanner of the factory: one that refused a setting with its reason,
# and the run fails; with none built nothing is fetched.
quillon_cli_test(scan_all_shows_unbuilt
  "\"strategy\": \"put_credit_spread\",[ \n]*\"error\": \"spread_width must be a number, not str\".*\"strategy\": \"vertical_spread\",[ \n]*\"error\": \"spread_width must be a number, not str\".*\"strategy\": \"iron_condor\",[ \n]*\"error\": \"spread_width must be a number, not str\".*\"strategy\": \"covered_call\",[ \n]*\"signals\".*\"strategy\": \"pmcc\",[ \n]*\"signals\".*rc=1"
  "${Q} fetch SPY >/dev/null 2>&1; ${Q} scan ALL --mode local --set spread_width=abc SPY 2>/dev/null; echo rc=$?")
quillon_cli_test(scan_all_none_built
  "^(\"error\": [^\n]*\n)+strategies=5 rc=1 fetched=0"
  "${Q} scan all --set spread_width=x --set short_min_days=x --set min_days_to_expiry=x SPY >out 2>/dev/null; rc=$?; grep -o '\"error\": .*' out; echo strategies=$(grep -c '\"strategy\"' out) rc=$rc fetched=$(ls | grep -c -v '^out$')")
# Symbols are taken as fetch takes them: trimmed, upper case, each once.
quillon_cli_test(scan_symbols_normalised
  "^signals=[1-9][0-9]* same=yes\n$"
  "${Q} fetch AAPL >/dev/null 2>&1; ${Q} scan pmcc --mode local AAPL 2>/dev/null >one; ${Q} scan pmcc --mode local ' aapl ' AAPL aapl 2>/dev/null >three; n=$(grep -c '\"direction\"' one); echo signals=$n same=$(cmp -s one three && echo yes || echo no)")
# A --set that no built scanner reads is named; one some scanner reads is not.
quillon_cli_test(scan_unread_setting
  "quillon: no scanner reads the setting Enabled; it has no effect\nlines=1"
  "${Q} fetch SPY >/dev/null 2>&1; ${Q} scan all --mode local --set Enabled=true --set Enabled=false --set spread_width=5 SPY 2>err >/dev/null; grep 'no scanner reads' err; echo lines=$(grep -c 'no scanner reads' err)")
# A setting that scanners read and refused was read: not named as unread; one that only
# the scanners that were built hand on still is.
quillon_cli_test(scan_refused_setting_is_read
  "^spread_width=abc: unread=\nspread_width=abc short_min_days=x: unread=\nspread_width=abc leaps_min_days=x: unread=\ncall spread_width=abc: unread=spread_width\n$"
  "${Q} fetch SPY >/dev/null 2>&1; for c in 'all --set spread_width=abc' 'all --set spread_width=abc --set short_min_days=x' 'all --set spread_width=abc --set leaps_min_days=x' 'call --set spread_width=abc'; do ${Q} scan $c --mode local SPY >/dev/null 2>err; echo \"$(echo $c | sed 's/^all //; s/--set //g'): unread=$(sed -n 's/^quillon: no scanner reads the setting \\([^;]*\\);.*/\\1/p' err | tr '\\n' ' ' | sed 's/ $//')\"; done")
# Wide enough that the simulated SPY chain always holds a condor: short legs near 0.3 delta
# sit inside the chain's strikes whatever the day's price, so their long legs do too.
set(condor_settings "--set target_delta=0.3 --set spread_width=5 --set delta_tolerance=0.15 --set premium_threshold=0.05 --set min_credit_pct=0")
quillon_cli_test(scan_condor_by_alias
  "\"direction\": \"SHORT_CONDOR_CALL\".*\"direction\": \"LONG_CONDOR_CALL\".*\"direction\": \"SHORT_CONDOR_PUT\".*\"direction\": \"LONG_CONDOR_PUT\""
  "${Q} fetch SPY >/dev/null && ${Q} scan ' Iron ' --mode local ${condor_settings} SPY 2>/dev/null")
quillon_cli_test(scan_all
  "\"strategy\": \"iron_condor\",[ \n]*\"signals\": \\[[ \n]*{[ \n]*\"symbol\": \"SPY\""
  "${Q} fetch SPY >/dev/null && ${Q} scan all --mode local ${condor_settings} SPY 2>/dev/null")
