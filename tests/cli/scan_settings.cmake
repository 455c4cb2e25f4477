# quillon scan: settings as the command line gives them, and a scanner that raises; ${Q} is
# the program.
# enabled takes true/false, yes/no, on/off, 1/0 in any case; "False" is no true text.
quillon_cli_test(scan_truth_setting_words
  "False:off:0\nOFF:off:0\nno:off:0\n0:off:0\nTRUE:on:0\nyes:on:0\nOn:on:0\n1:on:0\nmaybe:2:setting enabled is true or false \\(also yes/no, on/off, 1/0\\), not maybe"
  "${Q} fetch NVDA >/dev/null 2>&1 && for w in False OFF no 0 TRUE yes On 1; do ${Q} scan call --mode local --set enabled=$w NVDA >out 2>err; rc=$?; if grep -q 'disabled; skipping' err; then s=off; else s=on; fi; echo $w:$s:$rc; done; ${Q} scan call --mode local --set enabled=maybe NVDA >/dev/null 2>err; echo maybe:$?:$(head -1 err | sed 's/^quillon: //')")
quillon_cli_test(scan_setting_numbers_out_of_range
  "leaps_min_days: 1e\\+308 is out of the integer range.*rc=2\nquillon: setting leaps_min_days: 1e400 is out of the number range\n.*rc=2\nquillon: setting short_delta_range: \\[0.2, 1e999\\] is out of the number range\n.*rc=2"
  "${Q} scan pmcc --mode local --set leaps_min_days=1e308 AAPL 2>&1; echo rc=$?; ${Q} scan pmcc --mode local --set leaps_min_days=1e400 AAPL 2>&1; echo rc=$?; ${Q} scan pmcc --mode local --set 'short_delta_range=[0.2, 1e999]' AAPL 2>&1; echo rc=$?")
# A stored NVDA chain without its option_type column: the covered call scanner raises; alone
# it fails naming the column, with the others its error stands in place of its signals.
quillon_cli_test(scan_scanner_that_raises
  "quillon: the option chain has no column option_type\nrc=1\n\\[\n  {\n    \"strategy\": \"put_credit_spread\",\n    \"signals\": \\[[^{]*\n  },.*  {\n    \"strategy\": \"covered_call\",\n    \"error\": \"the option chain has no column option_type\"\n  },.*\"strategy\": \"pmcc\",.*\nrc=1"
  "${Q} fetch NVDA >/dev/null 2>&1 && $<TARGET_FILE:parquet-drop-column> data/NVDA_*.parquet data/NVDA_29991231_235959.parquet option_type && ${Q} scan call --mode local --set enabled=yes NVDA >/dev/null 2>err; echo rc=$? >>err; tail -2 err; ${Q} scan all --mode local --set enabled=yes NVDA 2>/dev/null; echo rc=$?")
