# quillon serve: one MCP session over a pipe; ${Q} is the program.
quillon_cli_test(serve_takes_no_symbols "serve takes no symbols" EXIT 2 "${Q} serve AAPL")
quillon_cli_test(serve_answers_over_stdio
  "protocolVersion.*-32700.*DU1234567.*-32602.*No data found.*SPY[^a-z]+underlying_price[^a-z0-9]+[0-9]"
  "${Q} fetch SPY >/dev/null 2>&1 && printf '%s\\n' '{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":{\"protocolVersion\":\"2025-06-18\"}}' 'oops' '{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"resources/read\",\"params\":{\"uri\":\"ibkr://account_summary\"}}' '{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"resources/read\",\"params\":{\"uri\":\"ibkr://stock/price/AAPL?days=0\"}}' '{\"jsonrpc\":\"2.0\",\"id\":4,\"method\":\"resources/read\",\"params\":{\"uri\":\"ibkr://strikeboards/AAPL\"}}' '{\"jsonrpc\":\"2.0\",\"id\":5,\"method\":\"resources/read\",\"params\":{\"uri\":\"ibkr://strikeboards/SPY\"}}' | ${Q} serve 2>/dev/null")
# A mistyped --db (or no database yet) is refused at start: nothing is created, nothing
# is written to stdout, exit 1.
quillon_cli_test(serve_refuses_a_missing_database
  "no database file at typo/quillon.db.*rc=1 clean.*no database file at quillon.db.*rc=1 clean"
  "printf '%s\\n' '{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":{\"protocolVersion\":\"2025-06-18\"}}' '{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"resources/read\",\"params\":{\"uri\":\"ibkr://strikeboards/AAPL\"}}' > in.txt; ${Q} serve --db typo/quillon.db < in.txt > out.txt; rc=$?; test ! -s out.txt && test ! -e typo && echo rc=$rc clean; ${Q} serve < in.txt > out.txt; rc=$?; test ! -s out.txt && test ! -e quillon.db && echo rc=$rc clean")
# A database in a folder the server cannot write (another user's, a read-only mount) is
# still read: SQLite cannot create the WAL index there, so it reads the file as immutable.
# Root writes any folder, so as root the server runs as nobody.
quillon_cli_test(serve_reads_a_database_in_a_folder_it_cannot_write
  "SPY[^a-z]+underlying_price[^a-z0-9]+[0-9].*rc=0 untouched"
  "${Q} fetch SPY >/dev/null 2>&1 && mkdir locked && mv quillon.db locked/ && chmod 755 . && chmod 444 locked/quillon.db && chmod 555 locked && as_reader='' && { [ \"$(id -u)\" != 0 ] || as_reader='setpriv --reuid=65534 --regid=65534 --clear-groups'; } && printf '%s\\n' '{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":{\"protocolVersion\":\"2025-06-18\"}}' '{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"resources/read\",\"params\":{\"uri\":\"ibkr://strikeboards/SPY\"}}' | $as_reader ${Q} serve --db locked/quillon.db 2>/dev/null; rc=$?; test \"$(ls locked)\" = quillon.db && echo rc=$rc untouched; chmod 755 locked")
# A client that stops reading loses replies: the server logs that its output closed and
# fails as any command whose output is lost (exit 1); input that ends is a clean end.
quillon_cli_test(serve_output_closed_fails
  "^rc=1 closed=1 ended=0\nquillon: cannot write the output: Broken pipe\nrc=0 closed=0 ended=1\n$"
  "${Q} fetch SPY >/dev/null 2>&1 || exit 1; P='{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}'; mkfifo f; { ${Q} serve <f 2>err; echo $? >rc; } | { exec <&-; touch gone; } & i=0; while [ ! -e gone ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done; echo \"$P\" >f; wait; echo rc=$(cat rc) closed=$(grep -c 'MCP output closed' err) ended=$(grep -c 'MCP input ended' err); grep '^quillon: ' err; echo \"$P\" | ${Q} serve >/dev/null 2>err; echo rc=$? closed=$(grep -c 'MCP output closed' err) ended=$(grep -c 'MCP input ended' err)")
# An output that takes nothing (a full disk, a closed descriptor) ends serve as a client that
# stops reading does, and as any command whose output is lost: logged, then the write's
# reason on the last line, exit 1.
quillon_cli_test(serve_lost_output_fails_as_every_command
  "^full rc=1 closed=1 quillon: cannot write the output: No space left on device\nshut rc=1 closed=1 quillon: cannot write the output: Bad file descriptor\n$"
  "${Q} fetch SPY >/dev/null 2>&1 || exit 1; P='{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}'; echo \"$P\" | ${Q} serve >/dev/full 2>err; echo full rc=$? closed=$(grep -c 'MCP output closed' err) $(grep '^quillon: ' err); echo \"$P\" | ${Q} serve >&- 2>err; echo shut rc=$? closed=$(grep -c 'MCP output closed' err) $(grep '^quillon: ' err)")
# days past 3650 are served 3650 days, however large the integer or number; below 1 is
# refused.
quillon_cli_test(serve_price_days_past_the_cap
  "^3650 [0-9]+\n9223372036854775807 [0-9]+\n9223372036854775808 [0-9]+\n1e30 [0-9]+\n99999999999999999999999999999999999999999999 [0-9]+\n-9223372036854775809 error\nsame=1\n$"
  "${Q} history AAPL >/dev/null 2>&1 || exit 1; for d in 3650 9223372036854775807 9223372036854775808 1e30 99999999999999999999999999999999999999999999 -9223372036854775809; do printf '{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":{\"protocolVersion\":\"2025-06-18\"}}\\n{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"resources/read\",\"params\":{\"uri\":\"ibkr://stock/price/AAPL?days=%s\"}}\\n' $d | ${Q} serve 2>/dev/null | grep '\"id\":2' >reply; n=$(grep -o 'record_count[^0-9]*[0-9]*' reply | grep -o '[0-9]*$'); grep -q '\"error\"' reply && n=error; echo $d $n; echo $n >>counts; done; echo same=$(head -5 counts | sort -u | wc -l)")
