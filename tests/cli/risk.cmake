# quillon risk; ${Q} is the program.
set(RISK_DIR ${CMAKE_CURRENT_SOURCE_DIR}/cli/risk)
set(EXAMPLES ${CMAKE_SOURCE_DIR}/examples)

# The hand-worked portfolio (risk/hand_portfolio.csv) against risk/hand_risk.yaml; the whole
# reply must equal risk/hand_reply.json. Worked out by hand (Greek x quantity x multiplier;
# a missing multiplier counts 1, a missing Greek 0, a share without delta counts delta 1 and
# takes its market price as underlying price when that is missing):
#   AAA share     100 x 1:   delta 100, net 100 x 50 = 5000, gross 5000
#   AAA call C55  -1 x 100:  delta -50, gamma -6.25, vega -12.5, theta 6.25, rho -3.125,
#                            net -50 x 50 = -2500, gross |-1000| = 1000
#   BBB put P20   4 x (missing multiplier 1): delta -1, gamma 0.5, vega 2, theta -1,
#                            rho -0.5, net -1 x 20 = -20, gross 1000
#   BBB call C25  -1 x 100, no Greeks and no market value: adds nothing
#   BBB short share -50 x 1: delta -50, net -50 x 20 = -1000, gross 1000
#   per underlying: AAA delta 50, gamma -6.25, vega -12.5, theta 6.25, rho -3.125, net 2500,
#                   long 5000, short -2500; BBB delta -51, gamma 0.5, vega 2, theta -1,
#                   rho -0.5, net -1020, long 0, short -1020
#   totals: delta -1, gamma -5.75, vega -10.5, theta 5.25, rho -3.625, net 1480,
#           long 5000, short -3520
#   concentration: AAA 6000 (0.75), BBB 2000 (0.25), gross total 8000
#   breaches, in check order: BBB |delta -51| > 50; AAA |vega -12.5| > 10; |gamma total
#   -5.75| > 5; theta 5.25 < floor 6; AAA 75% > 60%; AAA C55 open interest 40 < 100;
#   BBB P20 spread 5.0% > 3%. Not breached: AAA |delta 50| (not above 50), |delta total -1|.
quillon_cli_test(risk_hand_worked_portfolio "RISK_REPLY_MATCHES"
  "cp '${RISK_DIR}/hand_portfolio.csv' '${RISK_DIR}/hand_risk.yaml' . && ${Q} risk --config hand_risk.yaml --positions hand_portfolio.csv >reply.json && diff -u '${RISK_DIR}/hand_reply.json' reply.json && echo RISK_REPLY_MATCHES")
# The put without a multiplier is counted as the rules say, and named on stderr.
quillon_cli_test(risk_option_without_multiplier_warned
  "Option rows without a multiplier count 1.0 per contract \\| file=hand_portfolio.csv line=4 rows=1"
  "cp '${RISK_DIR}/hand_portfolio.csv' . && ${Q} risk --greeks --positions hand_portfolio.csv 2>&1 >/dev/null")
quillon_cli_test(risk_greeks_summary_has_no_ok "NO_OK_KEY.*\"greek_summary\".*\"position_count\": 5"
  "${Q} risk --greeks --positions '${RISK_DIR}/hand_portfolio.csv' >g.json && { grep -q '\"ok\"' g.json || echo NO_OK_KEY; } && cat g.json")
# Seven breaches, seven actions; the roll rules appear once in the reply, in no action.
quillon_cli_test(risk_playbook_one_action_per_breach "actions=7 roll_rules=1"
  "${Q} risk --playbook --config '${RISK_DIR}/hand_risk.yaml' --positions '${RISK_DIR}/hand_portfolio.csv' >p.json && echo actions=$(grep -c '\"action\": \"REVIEW\"' p.json) roll_rules=$(grep -c '\"roll_below_dte\": 21' p.json)")
quillon_cli_test(risk_variable_names_the_file "\"config_path\": \"hand_risk.yaml\""
  "cp '${RISK_DIR}/hand_risk.yaml' . && QUILLON_RISK_CONFIG=hand_risk.yaml ${Q} risk --positions '${RISK_DIR}/hand_portfolio.csv' 2>/dev/null")

# The examples: the sample portfolio of the simulated session breaks the example limits.
quillon_cli_test(risk_example_on_sample_portfolio
  "\"position_count\": 6.*MSFT delta 200.00 exceeds 150.*MSFT gross pct [0-9.]+% exceeds 40.00%"
  "${Q} risk --config '${EXAMPLES}/risk.yaml' 2>/dev/null")
quillon_cli_test(risk_example_positions_file "NVDA 250516C00150000 open interest 60.0 < 100"
  "${Q} risk --config '${EXAMPLES}/risk.yaml' --positions '${EXAMPLES}/positions.csv' 2>/dev/null")
quillon_cli_test(risk_default_config_absent "\"config_path\": null,.*\"limits\": \\{\\},.*\"breaches\": \\[\\]"
  "${Q} risk --positions '${RISK_DIR}/hand_portfolio.csv' 2>/dev/null")

# Bad input: exit 1 with the reason, or a usage error.
quillon_cli_test(risk_config_missing "RISK_CONFIG_NOT_FOUND: Risk configuration file not found: nowhere.yaml.*exit=1"
  "${Q} risk --config nowhere.yaml 2>&1 >/dev/null; echo exit=$?")
quillon_cli_test(risk_config_limits_without_value "RISK_CONFIG_INVALID: Risk configuration key 'limits' must be a mapping.*exit=1"
  "printf 'limits:\\n' >bad.yaml && ${Q} risk --config bad.yaml 2>&1 >/dev/null; echo exit=$?")
quillon_cli_test(risk_positions_bad_number "POSITIONS_UNAVAILABLE: bad.csv line 3: quantity is not a number.*exit=1"
  "printf 'underlying,quantity\\nAAA,1\\nBBB,ten\\n' >bad.csv && ${Q} risk --positions bad.csv 2>&1 >/dev/null; echo exit=$?")
# A 40% concentration breach must not vanish behind an infinite value, nor a position count
# as nothing for a quantity written nan.
quillon_cli_test(risk_positions_infinite_value "POSITIONS_UNAVAILABLE: p.csv line 2: market_value is not a finite number.*exit=1"
  "printf 'limits:\\n  concentration:\\n    max_symbol_pct_gross: 0.4\\n' >c.yaml && printf 'underlying,quantity,market_value\\nAAA,1,inf\\nBBB,1,10\\nCCC,1,10\\n' >p.csv && ${Q} risk --config c.yaml --positions p.csv 2>&1 >/dev/null; echo exit=$?")
# Finite values whose sum overflows: the 40% breach must not vanish behind a null total.
quillon_cli_test(risk_positions_sum_overflows
  "RISK_EVALUATION_FAILED: Risk evaluation failed: portfolio gross exposure total overflows \\(the positions' values are too large to add up\\).*exit=1"
  "printf 'limits:\\n  concentration:\\n    max_symbol_pct_gross: 0.4\\n' >c.yaml && printf 'underlying,quantity,market_value\\nAAA,1,1e308\\nBBB,1,1e308\\nCCC,1,10\\n' >p.csv && ${Q} risk --config c.yaml --positions p.csv 2>&1 >/dev/null; echo exit=$?")
quillon_cli_test(risk_positions_nan_quantity "POSITIONS_UNAVAILABLE: p.csv line 3: quantity is not a finite number.*exit=1"
  "printf 'underlying,quantity,delta\\nAAA,1,0.5\\nBBB,nan,0.5\\n' >p.csv && ${Q} risk --positions p.csv 2>&1 >/dev/null; echo exit=$?")
quillon_cli_test(risk_positions_missing "POSITIONS_UNAVAILABLE: Positions file not found: none.csv.*exit=1"
  "${Q} risk --positions none.csv 2>&1 >/dev/null; echo exit=$?")
quillon_cli_test(risk_modes_exclusive "--greeks and --playbook exclude each other" EXIT 2 "${Q} risk --greeks --playbook")
quillon_cli_test(risk_no_symbols "risk takes no symbols, got AAPL" EXIT 2 "${Q} risk AAPL")

# Hostile files are refused at once: a FIFO or a device, aliases that repeat each other
# (23 aliases of 23 aliases of ..., 280,000 nodes once expanded, beyond the node limit but
# not so far that a loader without it would take all memory), a long text repeated by aliases
# (100 KiB 400 times, beyond the byte limit of the expanded scalars), a configuration beyond
# its size limit.
quillon_cli_test(risk_config_fifo "RISK_CONFIG_UNREADABLE: Risk configuration file cannot be read: f.yaml.*exit=1"
  "mkfifo f.yaml && timeout 20 ${Q} risk --config f.yaml 2>&1 >/dev/null; echo exit=$?")
quillon_cli_test(risk_config_device "RISK_CONFIG_UNREADABLE: Risk configuration file cannot be read: /dev/zero.*exit=1"
  "timeout 20 ${Q} risk --config /dev/zero 2>&1 >/dev/null; echo exit=$?")
quillon_cli_test(risk_positions_fifo "POSITIONS_UNAVAILABLE: Positions file cannot be read: p.csv.*exit=1"
  "mkfifo p.csv && timeout 20 ${Q} risk --positions p.csv 2>&1 >/dev/null; echo exit=$?")
quillon_cli_test(risk_config_alias_bomb "RISK_CONFIG_INVALID: Risk configuration file has more than 250000 YAML nodes \\(each alias counting as what it repeats\\): bomb.yaml.*exit=1"
  "echo \"a0: &a0 [$(seq -s, 23 | sed 's/[0-9][0-9]*/x/g')]\" >bomb.yaml && for i in 1 2 3; do echo \"a$i: &a$i [$(seq -s, 23 | sed \"s/[0-9][0-9]*/*a$((i-1))/g\")]\" >>bomb.yaml; done && timeout 120 ${Q} risk --config bomb.yaml 2>&1 >/dev/null; echo exit=$?")
quillon_cli_test(risk_config_repeated_text "RISK_CONFIG_INVALID: Risk configuration file has more than 33554432 bytes of scalar text \\(each alias counting as what it repeats\\): text.yaml.*exit=1"
  "{ printf 'limits: {}\\nroll_rules:\\n  s: &s '; head -c 102400 /dev/zero | tr '\\0' x; echo; for i in $(seq 400); do echo \"  k$i: *s\"; done; } >text.yaml && timeout 120 ${Q} risk --config text.yaml 2>&1 >/dev/null; echo exit=$?")
quillon_cli_test(risk_config_too_large "RISK_CONFIG_INVALID: Risk configuration file is larger than 1048576 bytes: big.yaml.*exit=1"
  "{ echo 'limits: {}'; head -c 1048576 /dev/zero | tr '\\0' '#'; echo; } >big.yaml && ${Q} risk --config big.yaml 2>&1 >/dev/null; echo exit=$?")
# A lone comma, or a comma and a closing bracket: the parser once allocated without end on each.
quillon_cli_test(risk_config_stray_comma "refused=4"
  "n=0; for t in ',' ',]' ', ]' ',}'; do printf '%s' \"$t\" >c.yaml; timeout 60 ${Q} risk --config c.yaml >/dev/null 2>err.txt; rc=$?; grep -qx 'quillon: RISK_CONFIG_INVALID: Risk configuration file is not one valid YAML document: c.yaml' err.txt && [ $rc -eq 1 ] && n=$((n+1)); done; echo refused=$n")
# 40,000 keys: each used to be compared with every earlier one.
quillon_cli_test(risk_config_wide_mapping "\"position_count\": 5,.*\"breaches\": \\[\\].*exit=0"
  "{ echo 'limits: {}'; seq 40000 | sed 's/.*/k&: &/'; } >wide.yaml && timeout 120 ${Q} risk --config wide.yaml --positions '${RISK_DIR}/hand_portfolio.csv' 2>/dev/null; echo exit=$?")
# A number of 300,000 digits: typing it used to recurse once per digit until the stack ran out.
# Beyond every double, it is infinite, which the reply writes as null.
quillon_cli_test(risk_config_long_number "\"roll_rules\": \\{[ \n]*\"a\": null[ \n]*\\}.*exit=0"
  "{ printf 'limits: {}\\nroll_rules:\\n  a: '; head -c 300000 /dev/zero | tr '\\0' 1; echo; } >long.yaml && timeout 60 ${Q} risk --config long.yaml --positions '${RISK_DIR}/hand_portfolio.csv' 2>/dev/null; echo exit=$?")

# --account selects rows by the file's account column; a file without one is refused for
# every reply rather than answered as that account's whole portfolio.
quillon_cli_test(risk_account_needs_an_account_column
  "^risk  rc=1 quillon: POSITIONS_UNAVAILABLE: Positions file has no account column to select account 'NOPE' by: p.csv\nrisk --greeks rc=1 quillon: POSITIONS_UNAVAILABLE: [^\n]*\nrisk --playbook rc=1 quillon: POSITIONS_UNAVAILABLE: Positions file has no account column to select account 'NOPE' by: p.csv\npositions=1 rc=0\n$"
  "printf 'underlying,quantity,delta\\nAAA,1,0.5\\n' >p.csv; for m in '' --greeks --playbook; do ${Q} risk $m --positions p.csv --account NOPE >/dev/null 2>err; rc=$?; echo \"risk $m rc=$rc $(grep '^quillon: ' err)\"; done; printf 'account,underlying,quantity,delta\\nU1,AAA,1,0.5\\nU2,BBB,2,0.5\\n' >a.csv; ${Q} risk --positions a.csv --account U2 >out 2>/dev/null; rc=$?; echo positions=$(sed -n 's/^  \"position_count\": \\([0-9]*\\),$/\\1/p' out) rc=$rc")
# A limit that is no finite number would read as no limit, or one every value breaks: it is
# an invalid configuration (-.inf, .inf, numeric text and an integer past the double range).
quillon_cli_test(risk_config_limits_are_finite_numbers
  "^(RISK_CONFIG_INVALID: Risk configuration key 'limits.gamma.total' must be a finite number rc=1\n)+invalid=4\n$"
  "n=0; for v in -.inf .inf \"'-inf'\" 1$(printf '%0400d' 0); do printf 'limits:\\n  gamma:\\n    total: %s\\n' \"$v\" >c.yaml; ${Q} risk --config c.yaml --positions '${RISK_DIR}/hand_portfolio.csv' >/dev/null 2>err; rc=$?; echo \"$(sed -n 's/^quillon: //p' err) rc=$rc\"; [ $rc = 1 ] && n=$((n+1)); done; echo invalid=$n")
# A cause is said once in the log and once in the final line.
quillon_cli_test(risk_cause_said_once_in_the_log_and_once_at_the_end
  "^log=1 final=1 all=2\n$"
  "printf 'a,b\\n1,2\\n' >notes.txt; ${Q} risk --positions notes.txt >/dev/null 2>err; echo log=$(grep -c '^    Positions file has no underlying column: notes.txt$' err) final=$(grep -c '^quillon: POSITIONS_UNAVAILABLE: Positions file has no underlying column: notes.txt$' err) all=$(grep -c 'no underlying column' err)")
