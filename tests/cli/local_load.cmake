# What fetch and scan say of each symbol, and the local load's output as it goes.
# A chain fetched whose storing failed (the day's history file is a link, which is never
# written through) is named so, by fetch, scan and update alike, and not as a symbol without
# a chain.
quillon_cli_test(storing_failed_is_named
  "^fetch rc=1 stored_failed=1 no_chain=1 parquet=1\nscan rc=1 stored_failed=1\nupdate rc=1 stored_failed=[1-9][0-9]*\n$"
  "day=$(TZ=America/Los_Angeles date +%Y%m%d); mkdir historydata && ln -s /nowhere/x historydata/$day.csv && ${Q} fetch AAPL ZZZZ >out 2>err; echo fetch rc=$? stored_failed=$(grep -c '^AAPL: its option chain was fetched but could not be stored (see the log above)$' err) no_chain=$(grep -c '^ZZZZ: no option chain (see the log above)$' err) parquet=$(ls data | grep -c '^AAPL_'); ${Q} scan pmcc AAPL >out 2>err; echo scan rc=$? stored_failed=$(grep -c '^AAPL: its option chain was fetched but could not be stored (see the log above), left out of the scan$' err); ${Q} update >out 2>err; echo update rc=$? stored_failed=$(grep -c ': its option chain was fetched but could not be stored (see the log above)$' err)")
# A reloaded symbol refused for memory is named in one way, alone or beside a loaded one.
quillon_cli_test(local_fetch_refusal_named_alike
  "^alone rc=1 memory=1\nbeside rc=0 memory=1\n$"
  "${Q} fetch AAPL >/dev/null 2>&1 && truncate -s 300M data/BIG_20250101_000000.parquet && ${Q} fetch --mode local BIG >out 2>err; echo alone rc=$? memory=$(grep -c '^BIG: its snapshot did not fit in memory (see the log above)$' err); ${Q} fetch --mode local BIG AAPL >out 2>err; echo beside rc=$? memory=$(grep -c '^BIG: its snapshot did not fit in memory (see the log above)$' err)")
# The reload's reply, written as it loads: the count before the snapshots, each snapshot's
# rows, then the symbols missing.
quillon_cli_test(local_reply_written_in_order
  "^{\n  \"ok\": true,\n  \"mode\": \"local\",\n  \"quotefeed_type\": \"FROZEN\",\n  \"symbol_count\": 3,\n  \"snapshot_count\": 2,\n  \"snapshots\": \\[\n    {\n      \"symbol\": \"MSFT\",\n      \"underlying_price\": [0-9.]+,\n      \"timestamp\": \"[^\"]+\",\n      \"option_count\": [1-9][0-9]*,\n      \"options\": \\[\n        {\n          \"expiry\": [^]]*\\],\n      \"context\": {}\n    },\n    {\n      \"symbol\": \"AAPL\",.*\n  \\],\n  \"missing_symbols\": \\[\n    \"ZZZZ\"\n  \\],\n  \"persisted\": false,\n  \"data_dir\": \"data\"\n}\nrc=0\n$"
  "${Q} fetch AAPL MSFT >/dev/null 2>&1 && ${Q} fetch --mode local --reply msft ZZZZ AAPL 2>/dev/null; echo rc=$?")
# A reload whose output takes nothing fails with the write's reason, never as a failed fetch:
# the error of a write made while the symbols load passes through the reload as it is.
quillon_cli_test(local_load_lost_output_is_no_failed_fetch
  "^quillon: cannot write the output: No space left on device rc=1 retrieval=0\nquillon: cannot write the output: No space left on device rc=1 retrieval=0\nquillon: cannot write the output: No space left on device rc=1 retrieval=0\n$"
  "${Q} fetch AAPL MSFT >/dev/null 2>&1 || exit 1; for c in '--json-rows' '' '--reply'; do ${Q} fetch --mode local $c AAPL MSFT >/dev/full 2>err; rc=$?; echo $(grep '^quillon: ' err) rc=$rc retrieval=$(grep -c 'retrieval failed' err); done")
