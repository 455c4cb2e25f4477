# quillon chain; ${Q} is the program.
# The cap of --history is on the contracts answered, not on the days.
quillon_cli_test(chain_help
  "--strikes MIN:MAX.*--history DAYS      contracts stored in the last DAYS days, at most 100\n +contracts \\(any number of days\\)\n.*--cleanup DAYS"
  "${Q} chain --help")
quillon_cli_test(chain_no_symbol "no symbol given" EXIT 2 "${Q} chain")
quillon_cli_test(chain_one_operation "quillon: --avg-iv does not combine with --summary\n" EXIT 2
  "${Q} chain AAPL --summary --avg-iv --expiry 2025-01-17")
quillon_cli_test(chain_summary_needs_expiry "--summary needs --expiry DATE" EXIT 2 "${Q} chain AAPL --summary")
quillon_cli_test(chain_bad_expiry "expiry is not a date: '17/01/2025'" EXIT 2
  "${Q} fetch MSFT >/dev/null 2>&1; ${Q} chain AAPL --expiry 17/01/2025")
quillon_cli_test(chain_bad_window "--strikes needs MIN:MAX" EXIT 2
  "${Q} fetch MSFT >/dev/null 2>&1; ${Q} chain AAPL --strikes 100")
quillon_cli_test(chain_symbol_not_stored "\"contract_count\": 0" "${Q} fetch MSFT >/dev/null 2>&1; ${Q} chain AAPL 2>/dev/null")
# A mistyped --db is no empty database: every query is refused and no file is left behind.
quillon_cli_test(chain_no_database
  "^(quillon: no database file at typo.db \\(quillon fetch stores one\\) rc=1 out=0\n)+files=0\n$"
  "for op in '' --avg-iv '--history 5' '--strikes 1:2' '--summary --expiry 2025-01-17'; do ${Q} chain --db typo.db $op AAPL >out 2>err; rc=$?; echo $(cat err) rc=$rc out=$(wc -c <out); done; ${Q} chain --db typo.db --cleanup 30 >out 2>err; rc=$?; echo $(cat err) rc=$rc out=$(wc -c <out); echo files=$(ls | grep -vc '^\\(out\\|err\\)$')")
# A device or a folder as --db is refused before SQLite opens it (no journal beside it).
quillon_cli_test(chain_device_database
  "quillon: /dev/null is not a database file rc=1\nquillon: . is not a database file rc=1\nquillon: /dev/null is not a database file rc=1"
  "${Q} chain --db /dev/null AAPL 2>err; rc=$?; echo $(cat err) rc=$rc; ${Q} chain --db . --cleanup 3 2>err; rc=$?; echo $(cat err) rc=$rc; ${Q} fetch --db /dev/null AAPL >/dev/null 2>err; rc=$?; echo $(grep quillon: err) rc=$rc")
# A loop of symbolic links as --db is named as one, before SQLite opens it, by the readers
# and by a command that stores (which then stores nothing).
quillon_cli_test(chain_database_link_loop
  "^quillon: links/loop1.db is a loop of symbolic links rc=1\nquillon: serve: links/loop1.db is a loop of symbolic links rc=1\nquillon: links/loop1.db is a loop of symbolic links rc=1\nnothing stored\n$"
  "mkdir links && ln -s loop2.db links/loop1.db && ln -s loop1.db links/loop2.db || exit 1; ${Q} chain --db links/loop1.db AAPL >/dev/null 2>err; rc=$?; echo $(cat err) rc=$rc; ${Q} serve --db links/loop1.db </dev/null >/dev/null 2>err; rc=$?; echo $(grep quillon: err) rc=$rc; ${Q} fetch --db links/loop1.db AAPL >/dev/null 2>err; rc=$?; echo $(grep quillon: err) rc=$rc; test $(ls links | wc -l) = 2 && test ! -e data && test ! -e historydata && echo nothing stored")
quillon_cli_test(chain_after_fetch
  "\"contract_count\": 100.*\"total_contracts\": 32.*\"call_count\": 16.*\"option_type\": \"put\".*quillon: --cleanup needs a number of days of 1 or more.*\"deleted_count\": 0"
  "${Q} fetch AAPL >/dev/null 2>&1 && ${Q} chain AAPL 2>/dev/null | grep '\"contract_count\"' && E=$(${Q} chain AAPL | grep -o '\"expiry\": \"[0-9-]*\"' | head -1 | cut -d'\"' -f4) && ${Q} chain AAPL --summary --expiry $E | grep total_contracts && ${Q} chain aapl --expiry $E | grep call_count && ${Q} chain AAPL --search option_type=put | grep '\"option_type\"' ; ${Q} chain --cleanup 0 ; ${Q} chain --cleanup 30")
