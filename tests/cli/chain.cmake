# quillon chain; ${Q} is the program.
quillon_cli_test(chain_help "--strikes MIN:MAX.*--cleanup DAYS" "${Q} chain --help")
quillon_cli_test(chain_no_symbol "no symbol given" EXIT 2 "${Q} chain")
quillon_cli_test(chain_one_operation "choose one of" EXIT 2 "${Q} chain AAPL --summary --avg-iv --expiry 2025-01-17")
quillon_cli_test(chain_summary_needs_expiry "--summary needs --expiry DATE" EXIT 2 "${Q} chain AAPL --summary")
quillon_cli_test(chain_bad_expiry "expiry is not a date: '17/01/2025'" EXIT 2 "${Q} chain AAPL --expiry 17/01/2025")
quillon_cli_test(chain_bad_window "--strikes needs MIN:MAX" EXIT 2 "${Q} chain AAPL --strikes 100")
quillon_cli_test(chain_no_database
  "\"contract_count\": 0.*no file left"
  "${Q} chain AAPL 2>/dev/null && test ! -e quillon.db && echo no file left")
quillon_cli_test(chain_after_fetch
  "\"contract_count\": 100.*\"total_contracts\": 32.*\"call_count\": 16.*\"option_type\": \"put\".*\"error\": \"days_to_keep must be at least 1\".*\"deleted_count\": 0"
  "${Q} fetch AAPL >/dev/null 2>&1 && ${Q} chain AAPL 2>/dev/null | grep '\"contract_count\"' && E=$(${Q} chain AAPL | grep -o '\"expiry\": \"[0-9-]*\"' | head -1 | cut -d'\"' -f4) && ${Q} chain AAPL --summary --expiry $E | grep total_contracts && ${Q} chain aapl --expiry $E | grep call_count && ${Q} chain AAPL --search option_type=put | grep '\"option_type\"' ; ${Q} chain --cleanup 0 ; ${Q} chain --cleanup 30")
