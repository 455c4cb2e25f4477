# Values from the command line as the refusals quote them; ${Q} is the program and
# ${expect} the checker of usage.cmake (the fragments are read in name order).

# chain's option values are refused as usage errors naming the option and quoting the value
# as given, year 0 as any date outside the years 1 to 9999; two queries at once are refused
# naming two of them.
quillon_cli_test(chain_values_refused_naming_them
  "^(ok: [^\n]*\n)+cases=10 failed=0\nleft=0\n$"
  "${expect}
   t 2 \"--expiry is not a date: '0000-01-01'\" chain --expiry 0000-01-01 AAPL
   t 2 \"--expiry is not a date: '00000101'\" chain --expiry 00000101 --summary AAPL
   t 2 \"--expiry is not a date: '10000-01-01'\" chain --expiry 10000-01-01 AAPL
   t 2 \"--search 'expiry=0000-01-01': Invalid expiry date\" chain --search expiry=0000-01-01 AAPL
   t 2 \"--search 'expiry=00000101': Invalid expiry date\" chain --search=expiry=00000101 AAPL
   t 2 \"--search 'expiry=2025-01-17 ': Invalid expiry date\" chain --search 'expiry=2025-01-17 ' AAPL
   t 2 \"--search ' option_type=put': FIELD is expiry, option_type or strike_range\" chain --search ' option_type=put' AAPL
   t 2 '--cleanup does not combine with --summary' chain --summary --cleanup 5
   t 2 '--search does not combine with --strikes' chain --search option_type=put --strikes 1:2 AAPL
   t 2 '--avg-iv does not combine with --history' chain --cleanup 5 --history 3 --avg-iv
   end; echo left=$(ls | grep -vc '^\\(out\\|err\\)$')")

# A refusal of many symbols names the first five and counts the rest: at five there is no
# rest to count, at six there is one.
quillon_cli_test(refused_symbols_counted_from_the_sixth
  "^(ok: [^\n]*\n)+cases=2 failed=0\n$"
  "R=\"Symbols must be plain tickers (letters, digits, '.', '-', '_'; a letter or digit first; at most 32 characters):\"; ${expect}
   t 1 \"$R 'A/1', 'A/2', 'A/3', 'A/4', 'A/5'\" fetch $(seq -f 'a/%g' 5)
   t 1 \"$R 'A/1', 'A/2', 'A/3', 'A/4', 'A/5' and 1 more\" scan pmcc $(seq -f 'a/%g' 6)
   end")

# A path with a line break forges no line on stderr: the log line, the error below it and
# the command's own lines quote it escaped.
quillon_cli_test(paths_with_line_breaks_stay_on_their_line
  "^rc=1 escaped=[1-9][0-9]* forged=0\n$"
  "D=\"$(printf 'nodir\\nFORGED line')\"; ${Q} fetch --mode local --data-dir \"$D\" AAPL >/dev/null 2>err; rc=$?; ${Q} scan pmcc --mode local --data-dir \"$D\" AAPL >/dev/null 2>>err; echo rc=$rc escaped=$(grep -c 'nodir.nFORGED line' err) forged=$(grep FORGED err | grep -vc 'nodir.nFORGED')")

# A refused value holding quotes is quoted so that it reads back as given: the shell that
# reads the quoted text gets the value again.
quillon_cli_test(refused_values_with_quotes_read_back
  "^search: 'option_type='\\\\''x'\\\\''' reads back\nstrikes: '1:'\\\\''2'\\\\''' reads back\nexpiry: 'it'\\\\''s' reads back\n$"
  "check() { name=$1 v=$2 opening=$3 closing=$4; shift 4; ${Q} chain \"$@\" >/dev/null 2>err; q=$(grep -m1 '^quillon: ' err | sed \"s/^quillon: $opening//; s/$closing\\$//\"); eval \"b=$q\"; [ \"$b\" = \"$v\" ] && echo \"$name: $q reads back\" || echo \"$name: $q differs\"; }
   check search \"option_type='x'\" '--search ' ': option_type is CALL or PUT' --search \"option_type='x'\" AAPL
   check strikes \"1:'2'\" '--strikes needs MIN:MAX with two finite numbers, not ' '' --strikes \"1:'2'\" AAPL
   check expiry \"it's\" '--expiry is not a date: ' '' --expiry \"it's\" AAPL")
