# The command line as a new user meets it: one exit code and one message per kind of
# mistake, options a command would not use refused, nothing left behind by a refusal.
# ${Q} is the program.
#
# ${expect}: `t RC MESSAGE COMMAND...` runs quillon with COMMAND and prints "ok: COMMAND"
# when it exits RC with "quillon: MESSAGE" as its first own stderr line (and, for a usage
# error, nothing on stdout), else "FAIL: ..." with what it got; `end` prints the tally.
set(expect "n=0; f=0; t() { want=$1; msg=$2; shift 2; n=$((n+1)); ${Q} \"$@\" >out 2>err; rc=$?; got=$(grep -m1 '^quillon: ' err); if [ $rc = $want ] && [ \"$got\" = \"quillon: $msg\" ] && { [ $want != 2 ] || [ ! -s out ]; }; then echo \"ok: $*\"; else f=$((f+1)); echo \"FAIL: $* rc=$rc $got\"; fi; }; end() { echo cases=$n failed=$f; }")

# A value outside an option's fixed set, an unknown option with one dash and a forgotten
# scanner name are usage errors (exit 2) naming what is wrong, in every command.
quillon_cli_test(usage_mistakes_exit_2
  "^(ok: [^\n]*\n)+cases=13 failed=0\n$"
  "${expect}
   t 2 '--quote-type is LIVE or FROZEN, not bad' fetch --quote-type bad AAPL
   t 2 '--quote-type is LIVE or FROZEN, not bad' scan pmcc --quote-type bad AAPL
   t 2 '--quote-type is LIVE or FROZEN, not Bad' update --quote-type Bad
   t 2 '--mode is live or local, not bad' scan pmcc --mode bad AAPL
   t 2 'unknown option -m' fetch -m local AAPL
   t 2 'unknown option -x' chain -x AAPL
   t 2 'unknown option -' scan pmcc - AAPL
   t 2 'unknown option -5' history -5 AAPL
   t 2 \"--search 'side=CALL': FIELD is expiry, option_type or strike_range\" chain --search side=CALL AAPL
   t 2 \"--search 'option_type=sell': option_type is CALL or PUT\" chain --search option_type=sell AAPL
   t 2 '--cleanup needs a number of days of 1 or more' chain --cleanup 0
   t 2 'no scanner AAPL (scan --list names them)' scan --mode local AAPL
   t 2 'no scanner aapl (scan --list names them)' scan aapl MSFT
   end")

# An option the command would not use in the mode asked is refused before any work, never
# dropped: --cleanup with --expiry deletes nothing rather than more than asked.
quillon_cli_test(unused_options_refused
  "^(ok: [^\n]*\n)+cases=13 failed=0\nrows_kept=yes\n$"
  "${Q} fetch AAPL >/dev/null 2>&1 || exit 1; before=$($<TARGET_FILE:sqlite-count> quillon.db option_contracts); ${expect}
   t 2 '--expiry does not combine with --cleanup' chain --cleanup 1 --expiry 2026-12-18
   t 2 '--expiry does not combine with --cleanup' chain --expiry=2026-12-18 --cleanup=1
   t 2 '--expiry does not combine with --search' chain --search option_type=call --expiry 2026-12-18 AAPL
   t 2 \"--search 'expiry=someday': Invalid expiry date\" chain --search expiry=someday AAPL
   t 2 '--quote-type does not combine with --mode local' fetch --mode local --quote-type LIVE AAPL
   t 2 '--history-dir does not combine with --mode local' fetch --mode local --history-dir h AAPL
   t 2 '--db does not combine with --mode local' fetch --mode local --db quillon.db AAPL
   t 2 '--json-rows does not combine with --reply' fetch --reply --json-rows AAPL
   t 2 '--db does not combine with --mode local' scan pmcc --mode local --db quillon.db AAPL
   t 2 '--set does not combine with --list' scan --list --set enabled=true
   t 2 '--market-state does not combine with scanner covered_call, which has no market-state filter' scan call --market-state AAPL=BULL AAPL
   t 2 '--config does not combine with --greeks' risk --greeks --config risk.yaml
   t 2 'unknown option --data-dir' serve --data-dir data
   end; echo rows_kept=$([ \"$($<TARGET_FILE:sqlite-count> quillon.db option_contracts)\" = \"$before\" ] && echo yes)")

# chain and scan take symbols as fetch does and refuse the same ones with fetch's message
# (exit 1), --market-state's too; after -- an argument is a symbol, so it meets the rule.
quillon_cli_test(symbols_are_plain_tickers
  "^(ok: [^\n]*\n)+cases=7 failed=0\nleft=0\n$"
  "R=\"Symbols must be plain tickers (letters, digits, '.', '-', '_'; a letter or digit first; at most 32 characters):\"; ${expect}
   t 1 \"$R 'A B'\" fetch 'a b'
   t 1 \"$R 'A B'\" chain 'a b'
   t 1 \"$R 'ABCDEFGHIJABCDEFGHIJABCDEFGHIJABC'\" chain ABCDEFGHIJABCDEFGHIJABCDEFGHIJABC
   t 1 \"$R '-X'\" chain -- -x
   t 1 \"$R '../X'\" scan pmcc '../x'
   t 1 \"$R '../X'\" scan all --mode local AAPL '../x'
   t 1 \"$R '../X'\" scan put_credit --market-state '../x=BULL' AAPL
   end; echo left=$(ls | grep -vc '^\\(out\\|err\\)$')")

# A folder option naming a file is refused at once, naming it; nothing is made.
quillon_cli_test(folder_options_name_folders
  "^(ok: [^\n]*\n)+cases=8 failed=0\nleft=afile\n$"
  "touch afile; ${expect}
   t 1 '--data-dir afile is not a folder' fetch --data-dir afile AAPL
   t 1 '--history-dir afile is not a folder' fetch --history-dir afile AAPL
   t 1 '--data-dir afile/sub: afile is not a folder' fetch --data-dir afile/sub AAPL
   t 1 '--data-dir afile is not a folder' fetch --mode local --data-dir afile AAPL
   t 1 '--data-dir afile is not a folder' update --data-dir afile
   t 1 '--history-dir afile is not a folder' update --history-dir afile
   t 1 '--data-dir afile is not a folder' scan pmcc --data-dir afile AAPL
   t 1 '--history-dir afile/x: afile is not a folder' history --history-dir afile/x AAPL
   end; echo left=$(ls | grep -v '^\\(out\\|err\\)$' | tr '\\n' ' ' | sed 's/ $//')")

# Folders and the database are made when something is stored in them: a command refused,
# or one that stored nothing, leaves its working folder as it found it.
quillon_cli_test(nothing_stored_leaves_nothing
  "^fetch 'a b': rc=1 left=\nfetch --quote-type bogus AAPL: rc=2 left=\nfetch --mode local AAPL: rc=1 left=\nfetch ZZZZ: rc=1 left=\nhistory 'a b': rc=1 left=\nscan pmcc ZZZZ: rc=1 left=\nscan pmcc --mode local AAPL: rc=1 left=\nupdate --quote-type bad: rc=2 left=\nfetch AAPL: rc=0 left=data historydata quillon.db\nhistory AAPL: rc=0 left=historydata quillon.db\n$"
  "for c in \"fetch 'a b'\" 'fetch --quote-type bogus AAPL' 'fetch --mode local AAPL' 'fetch ZZZZ' \"history 'a b'\" 'scan pmcc ZZZZ' 'scan pmcc --mode local AAPL' 'update --quote-type bad' 'fetch AAPL' 'history AAPL'; do rm -rf w && mkdir w && (cd w && eval \"${Q} $c\" >/dev/null 2>&1; echo \"$c: rc=$? left=$(ls -A | tr '\\n' ' ' | sed 's/ $//')\"); done")

# When no symbol has a chain, scan still prints its JSON (no signals), the reasons on
# stderr, exit 1.
quillon_cli_test(scan_without_chains_prints_json
  "^pmcc --mode local ZZZZ: \\[\\] rc=1 reasons=1\npmcc ZZZZ: \\[\\] rc=1 reasons=1\nall --mode local ZZZZ QQQQ: \\[({\"strategy\":\"[a-z_]+\",\"signals\":\\[\\]},?)+\\] rc=1 reasons=2\n$"
  "for c in 'pmcc --mode local ZZZZ' 'pmcc ZZZZ' 'all --mode local ZZZZ QQQQ'; do ${Q} scan $c >out 2>err; rc=$?; echo \"$c: $(tr -d ' \\n' <out) rc=$rc reasons=$(grep -c ': no option chain, left out of the scan$' err)\"; done")

# A reader that goes away (quillon ... | head) fails the command with the reason, exit 1,
# as a full disk does; the output is larger than a pipe holds, so the write meets it.
quillon_cli_test(closed_pipe_fails_with_reason
  "^rc=1\nquillon: cannot write the output: Broken pipe\n$"
  "{ ${Q} fetch --json-rows AAPL 2>err; echo rc=$? >rc; } | head -c 1 >/dev/null; cat rc; grep '^quillon: ' err")

# Every option value is checked before anything is opened: a malformed one is a usage error
# naming the option as typed and quoting the value as given, also where no database is
# there yet (which a command that opened it first would report instead).
quillon_cli_test(values_checked_before_anything_is_opened
  "^(ok: [^\n]*\n)+cases=15 failed=0\nleft=0\n$"
  "${expect}
   t 2 \"--expiry is not a date: 'someday'\" chain --expiry someday AAPL
   t 2 \"--expiry is not a date: '2025-02-30'\" chain --expiry=2025-02-30 --summary AAPL
   t 2 \"--search 'expiry=bogus': Invalid expiry date\" chain --search expiry=bogus AAPL
   t 2 \"--strikes needs MIN:MAX with two finite numbers, not 'nan:nan'\" chain --strikes nan:nan AAPL
   t 2 \"--strikes needs MIN:MAX with two finite numbers, not '1e400:2'\" chain --strikes 1e400:2 AAPL
   t 2 \"--strikes needs MIN:MAX with two finite numbers, not '0:inf'\" chain --strikes=0:inf --expiry 2025-01-17 AAPL
   t 2 \"--strikes needs MIN:MAX with two finite numbers, not ':'\" chain --strikes : AAPL
   t 2 \"--strikes needs MIN:MAX with two finite numbers, not '1:2:3'\" chain --strikes 1:2:3 AAPL
   t 2 \"--search 'strike_range=nan:1': strike_range needs MIN:MAX with two finite numbers\" chain --search strike_range=nan:1 AAPL
   t 2 \"--search 'option_type=': option_type is CALL or PUT\" chain --search option_type= AAPL
   t 2 \"--search '=CALL': FIELD is expiry, option_type or strike_range\" chain --search =CALL AAPL
   t 2 \"--search '20250117': needs FIELD=VALUE\" chain --search 20250117 AAPL
   t 2 '--history needs a whole number of days, not 5d' chain --history 5d AAPL
   t 2 '--market-state wants SYMBOL=STATE, not AAPL=' scan put_credit --market-state AAPL= AAPL
   t 2 '--market-state wants SYMBOL=STATE, not =BULL' scan put_credit --market-state =BULL AAPL
   end; echo left=$(ls | grep -vc '^\\(out\\|err\\)$')")

# A value from the command line is quoted cut, as a stored or received value is: its first
# 40 characters, then "…"; many refused symbols are named by the first five and a count.
# No line on stderr grows with the value (`w` is `t` that also fails a line over 300).
quillon_cli_test(command_line_values_quoted_cut
  "^(ok: [^\n]*\n)+cases=24 failed=0\nhistory rc=1 longest=[0-9][0-9]?[0-9]?\n$"
  "L=$(printf '%1000s' | tr ' ' a); c40() { printf '%s\\342\\200\\246' \"$(printf '%s' \"$1\" | head -c 40)\"; }; C=$(c40 $L); U=$(c40 $(echo $L | tr a A)); R=\"Symbols must be plain tickers (letters, digits, '.', '-', '_'; a letter or digit first; at most 32 characters):\"; ${expect}; w() { t \"$@\"; m=$(awk '{ if (length($0) > m) m = length($0) } END { print m+0 }' err); [ $m -le 300 ] || { f=$((f+1)); echo \"LONG: $1 $3 $4: a line of $m\"; }; }
   w 2 \"unknown command $C\" $L
   w 2 \"unknown option $(c40 --$L)\" fetch --$L AAPL
   w 2 \"--mode is live or local, not $C\" fetch --mode $L AAPL
   w 2 \"--quote-type is LIVE or FROZEN, not $C\" update --quote-type=$L
   w 1 \"$R '$U'\" fetch $L
   w 1 \"$R 'A/1', 'A/2', 'A/3', 'A/4', 'A/5' and 2995 more\" fetch $(seq -f 'a/%g' 3000)
   w 1 \"$R '$U'\" chain $L
   w 2 \"no scanner $C (scan --list names them)\" scan $L AAPL
   w 2 \"--set wants NAME=VALUE, not $C\" scan pmcc --set $L AAPL
   w 2 \"--market-state wants SYMBOL=STATE, not $C\" scan put_credit --market-state $L AAPL
   w 2 \"--market-state: STATE is BULL, UPTREND or BEAR, not $C\" scan put_credit --market-state A=$L AAPL
   w 2 \"--expiry is not a date: '$C'\" chain --expiry $L AAPL
   w 2 \"--search '$(c40 expiry=$L)': Invalid expiry date\" chain --search expiry=$L AAPL
   w 2 \"--strikes needs MIN:MAX with two finite numbers, not '$C'\" chain --strikes $L AAPL
   w 2 \"--history needs a whole number of days, not $C\" chain --history $L AAPL
   w 2 \"--cleanup needs a whole number of days, not $C\" chain --cleanup $L
   w 1 \"--db $C: File name too long\" fetch --db $L AAPL
   w 1 \"--db $C: File name too long\" chain --db $L AAPL
   w 1 \"serve: --db $C: File name too long\" serve --db $L
   w 1 \"--data-dir $C: File name too long\" fetch --data-dir $L AAPL
   w 1 \"--history-dir $C: File name too long\" history --history-dir $L AAPL
   w 1 \"--config $C: File name too long\" risk --config $L
   w 1 \"--positions $C: File name too long\" risk --positions $L
   w 2 \"risk takes no symbols, got $C\" risk $L
   end; ${Q} history $L >/dev/null 2>err; echo history rc=$? longest=$(awk '{ if (length($0) > m) m = length($0) } END { print m+0 }' err)")
