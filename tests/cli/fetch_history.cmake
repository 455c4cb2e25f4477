# quillon fetch and quillon history; ${Q} is the program.
quillon_cli_test(no_symbols "no symbols given" EXIT 2 "${Q} fetch")
quillon_cli_test(unknown_option "unknown option --bogus" EXIT 2 "${Q} fetch --bogus AAPL")
quillon_cli_test(missing_value "--db needs a value" EXIT 2 "${Q} history AAPL --db")
quillon_cli_test(option_as_value "--data-dir needs a value" EXIT 2 "${Q} fetch --data-dir --mode local AAPL")
quillon_cli_test(bad_mode "--mode is live or local, not remote" EXIT 2 "${Q} fetch --mode remote AAPL")
quillon_cli_test(fetch_then_reload
  "AAPL: [0-9]+ options over [0-9]+ expiries.*ZZZZ: no option chain.*AAPL: [0-9]+ options"
  "${Q} fetch AAPL ZZZZ >/dev/null && ls data/AAPL_*.parquet historydata/*.csv quillon.db >/dev/null && ${Q} fetch --mode local AAPL >/dev/null")
quillon_cli_test(history_twice_stores_nothing_new
  "AAPL: [1-9][0-9]* new bars.*AAPL: 0 new bars"
  "${Q} history AAPL >/dev/null && ${Q} history AAPL >/dev/null")
# A symbol given again (in any case) keeps its first place and takes the later outcome; the
# repeats are looked up, not searched for, so long lists stay quick.
quillon_cli_test(history_repeats_keep_first_place
  "MSFT_entries=1 [{]\"symbols\":\\[[{]\"symbol\":\"MSFT\",\"new_bars\":0[}],[{]\"symbol\":\"AAPL\",\"new_bars\":[1-9][^}]*[}],[{]\"symbol\":\"msft\",\"new_bars\":0[}]\\],\"failed\":\\[\\][}]"
  "${Q} history MSFT AAPL msft MSFT >h.json 2>/dev/null && echo MSFT_entries=$(grep -c '\"symbol\": \"MSFT\"' h.json) $(tr -d ' \\n' <h.json)")
# The refusal states the whole rule, its length limit included.
quillon_cli_test(fetch_symbol_over_the_length_limit
  "plain tickers [(]letters, digits, '.', '-', '_'; a letter or digit first; at most 32 characters[)]: 'ABCDEFGHIJABCDEFGHIJABCDEFGHIJABC'.*exit=1"
  "${Q} fetch ABCDEFGHIJABCDEFGHIJABCDEFGHIJAB ABCDEFGHIJABCDEFGHIJABCDEFGHIJABC 2>&1 >/dev/null; echo exit=$?")
# A database history cannot write (a file and folder of another user: as root the writer
# is nobody) is refused before anything is downloaded, in words, not SQLite call names; no
# stock file is written.
quillon_cli_test(history_read_only_database_fails
  "^quillon: open ro/quillon.db: the file cannot be written \\(Permission denied\\)\nexit=1 stored=0\n$"
  "${Q} history AAPL >/dev/null 2>&1 && mkdir ro hd && mv quillon.db ro/ && chmod 444 ro/quillon.db && chmod 555 ro && chmod 1777 hd && chmod 755 . && as_writer='' && { [ \"$(id -u)\" != 0 ] || as_writer='setpriv --reuid=65534 --regid=65534 --clear-groups'; } && $as_writer ${Q} history --db ro/quillon.db --history-dir hd MSFT 2>&1 >/dev/null; echo exit=$? stored=$(ls -A hd | wc -l); chmod 755 ro")
# A link planted at the day's CSV name is not followed: the fetch fails naming the file and
# the file the link points to stays empty. Links under today and the next day, as Los Angeles
# midnight may pass between reading the day and the fetch.
quillon_cli_test(fetch_csv_link_not_followed
  "historydata/[0-9]+[.]csv: it is a symbolic link.*exit=1 outside=0"
  "mkdir historydata && touch outside.csv && day=$(TZ=America/Los_Angeles date +%Y%m%d) && ln -s ../outside.csv historydata/$day.csv && ln -s ../outside.csv historydata/$(date -d \"$day next day\" +%Y%m%d).csv && ${Q} fetch AAPL >/dev/null; echo exit=$? outside=$(wc -c < outside.csv)")
# A folder under a snapshot's name is no snapshot: the reload takes the real file.
quillon_cli_test(reload_skips_folder_named_like_a_snapshot
  "AAPL: [0-9]+ options over"
  "${Q} fetch AAPL >/dev/null 2>&1 && mkdir data/AAPL_20991231_235959.parquet && ${Q} fetch --mode local AAPL >/dev/null")
# Ten pairs of fetches at once on shared folders and a new database.
quillon_cli_test(concurrent_fetch_pairs
  "concurrent fetch: 10 rounds"
  "sh ${CMAKE_CURRENT_SOURCE_DIR}/cli/concurrent_fetch.sh ${Q} $<TARGET_FILE:sqlite-count>")
# A day file whose header the append refuses costs the store nothing else (fetch, --reply,
# scan, update).
quillon_cli_test(refused_day_file_keeps_the_rest
  "refused day file: 4 headers x 4 commands"
  "sh ${CMAKE_CURRENT_SOURCE_DIR}/cli/refused_day_file.sh ${Q} $<TARGET_FILE:sqlite-count>")
