# The quillon program as a whole: help per command, the version, usage errors, mode in any
# case, output that stays valid JSON and stderr lines that stay lines; ${Q} is the program.
# COMMAND --help (or -h) prints that command's usage alone on stdout, even after a bad option.
quillon_cli_test(command_help
  "fetch rc=0 first=fetch blocks=1 err=0\nupdate rc=0 first=update blocks=1 err=0\nhistory rc=0 first=history blocks=1 err=0\nscan rc=0 first=scan blocks=3 err=0\nrisk rc=0 first=risk blocks=1 err=0\nserve rc=0 first=serve blocks=1 err=0\nchain rc=0 first=chain blocks=2 err=0\nscan -h rc=0 first=scan\nfetch --bogus --help rc=0 first=fetch"
  "for c in fetch update history scan risk serve chain; do ${Q} $c --help >out 2>err; echo $c rc=$? first=$(awk 'NR==1{print $1}' out) blocks=$(grep -c '^  [a-z]' out) err=$(wc -c <err); done; ${Q} scan -h >out; echo scan -h rc=$? first=$(awk 'NR==1{print $1}' out); ${Q} fetch --bogus --help >out; echo fetch --bogus --help rc=$? first=$(awk 'NR==1{print $1}' out)")
# A usage error names the fault and shows the command's usage only.
quillon_cli_test(command_usage_error_shows_its_usage
  "quillon: unknown option --bogus\n\nusage:\n  history \\[options\\] SYMBOL\\.\\.\\.\n          download daily stock bars.*\nrc=2\nother_commands=0"
  "${Q} history --bogus AAPL 2>err; echo rc=$? >>err; echo other_commands=$(grep -c '^  \\(fetch\\|scan\\|chain\\) ' err) >>err; cat err")
# The program's help says where a command's own help and the version are, and how options
# are written; every command's usage line shows where its symbols go.
quillon_cli_test(program_help
  "quillon COMMAND --help.*quillon --version.*--name=VALUE.*after -- every argument is.*fetch \\[options\\] SYMBOL\\.\\.\\..*update \\[options\\]\n.*history \\[options\\] SYMBOL\\.\\.\\..*scan STRATEGY \\[options\\] SYMBOL\\.\\.\\..*chain \\[options\\] SYMBOL\n"
  "${Q} --help")
# --name=value stands for --name value, a flag takes no value, and after -- every argument is
# a symbol (here one no option could be).
quillon_cli_test(options_attached_and_ended
  "^\"mode\": \"local\",\n\"symbol\": \"NVDA\",\nrc=0\n.*--mode needs a value.*rc=2\n.*--reply takes no value.*rc=2\n.*plain tickers.*'--JSON-ROWS'\nrc=1"
  "${Q} fetch NVDA >/dev/null 2>&1; ${Q} fetch --mode=local --reply --data-dir=data -- NVDA 2>/dev/null >out; rc=$?; grep -o '^ *\"\\(mode\\|symbol\\)\": .*' out | sed 's/^ *//'; echo rc=$rc; ${Q} fetch --mode= NVDA 2>&1; echo rc=$?; ${Q} fetch --reply=yes NVDA 2>&1; echo rc=$?; ${Q} fetch --mode=local -- --json-rows 2>&1; echo rc=$?")
# A result that cannot be written (a full disk) is a failure with the reason, never success.
quillon_cli_test(lost_output_fails
  "^(quillon: cannot write the output: No space left on device rc=1\n)+$"
  "for c in '--help' '--version' 'scan --list' 'fetch --help' 'fetch NVDA' 'chain --cleanup 30' 'risk'; do ${Q} $c >/dev/full 2>err; rc=$?; echo $(grep 'quillon: ' err) rc=$rc; done")
quillon_cli_test(version "^quillon [0-9]+\\.[0-9]+\\.[0-9]+\nrc=0" "${Q} --version; echo rc=$?")
quillon_cli_test(mode_in_any_case
  "\"mode\": \"local\",.*rc=0\n\\[.*\"direction\": \"SHORT_CALL\".*rc=0"
  "${Q} fetch NVDA >/dev/null 2>&1 && ${Q} fetch --mode LOCAL --reply NVDA 2>/dev/null; echo rc=$?; ${Q} scan call --mode Local --set enabled=true --set min_annualized_yield=0.3 NVDA 2>/dev/null; echo rc=$?")
# Invalid UTF-8 from the command line or a file is replaced (U+FFFD) in the JSON printed;
# chain refuses such a --search value before printing anything, quoting it escaped.
quillon_cli_test(invalid_utf8_replaced
  "chain rc=2 out=0 escaped=1\nfetch rc=1 replaced=[1-9]\nrisk rc=0 replaced=[1-9]"
  "R=$(printf '\\357\\277\\275'); touch quillon.db; ${Q} chain --search \"$(printf '\\377\\376=1')\" AAPL >out 2>err; echo chain rc=$? out=$(wc -c <out) escaped=$(grep -c \"^quillon: --search '.xff.xfe=1': FIELD is\" err); ${Q} fetch --reply \"$(printf 'AA\\377PL')\" >out 2>/dev/null; echo fetch rc=$? replaced=$(grep -c \"$R\" out); printf 'underlying,quantity,delta\\nZ\\374RICH,1,0.5\\n' >p.csv; ${Q} risk --positions p.csv >out 2>/dev/null; echo risk rc=$? replaced=$(grep -c \"$R\" out)")
# A symbol with control characters is written escaped in the commands' own stderr lines and
# in the log, so no line is forged and the terminal is not cleared.
quillon_cli_test(stderr_symbols_escaped
  "plain tickers [(][^)]*[)]: 'ZZ\\\\x1b\\[2J\\\\nFAKE'\nZZ\\\\x1b\\[2J\\\\nFAKE: failed: [^\n]*\nescapes=0 forged=0"
  "S=\"$(printf 'ZZ\\033[2J\\nFAKE')\"; ${Q} scan call --mode local --data-dir . \"$S\" >/dev/null 2>err; grep 'plain tickers' err; ${Q} history \"$S\" >/dev/null 2>err2; grep ': failed: ' err2; cat err err2 >all; echo escapes=$(grep -c \"$(printf '\\033')\" all) forged=$(grep -c '^FAKE' all)")
# Paths from the command line are escaped in the commands' final error lines too.
quillon_cli_test(stderr_arguments_escaped
  "RISK_CONFIG_[A-Z_]*: [^\n]*ZZ\\\\x1b\\[2J\\\\nFAKE.*serve: no database file at ZZ\\\\x1b\\[2J\\\\nFAKE.*no database file at ZZ\\\\x1b\\[2J\\\\nFAKE.*ZZ\\\\u009b2J.*escapes=0 forged=0 csi=0"
  "S=\"$(printf 'ZZ\\033[2J\\nFAKE')\"; ${Q} risk --config \"$S\" >/dev/null 2>all; ${Q} serve --db \"$S\" 2>>all; ${Q} chain --db \"$S\" AAPL 2>>all; ${Q} chain --db \"$(printf 'ZZ\\302\\2332J')\" AAPL 2>>all; cat all; echo escapes=$(grep -c \"$(printf '\\033')\" all) forged=$(grep -c '^FAKE' all) csi=$(grep -c \"$(printf '\\302\\233')\" all)")
# The help says what combines: risk's --greeks and --playbook exclude each other, --account
# needs an account column in a positions file, and fetch states the symbol rule that scan
# and chain refer to ("as fetch takes them").
quillon_cli_test(help_says_what_combines
  "--account ID [^\n]*\n[^\n]*needs an account column[^\n]*\n +--greeks [^\n]*\n[^\n]*not with --playbook\\)\n +--playbook [^\n]*\\(not with --greeks\\)\n.*fetch \\[options\\] SYMBOL[.][.][.]\n[^\n]*\n +Each SYMBOL is trimmed of blanks and upper-cased[^\n]*\n[^\n]*plain ticker: letters, digits, '[.]', '-', '_', a letter\n +or digit first, at most 32 characters"
  "${Q} risk --help; ${Q} fetch --help")
