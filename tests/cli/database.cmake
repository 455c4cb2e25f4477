# --db as every command takes it; ${Q} is the program.
# chain's queries read the database without changing a byte of it or of its folder.
quillon_cli_test(chain_queries_leave_the_database_as_it_was "^unchanged\n$"
  "${Q} fetch AAPL >/dev/null 2>&1 || exit 1; before=$(md5sum quillon.db; ls -a); E=$(${Q} chain AAPL 2>/dev/null | grep -o '\"expiry\": \"[0-9-]*\"' | head -1 | cut -d'\"' -f4); for op in '' --avg-iv '--history 5' '--strikes 1:1000' '--search option_type=put' \"--summary --expiry $E\" \"--expiry $E\"; do ${Q} chain $op AAPL >/dev/null 2>&1 || echo failed: $op; done; after=$(md5sum quillon.db; ls -a); [ \"$before\" = \"$after\" ] && echo unchanged")
# A database the user may read but not write is read, in a folder the user cannot write
# and in one the user can (where a reader would leave -wal and -shm files it could never
# remove). Root writes anything, so as root the reader is nobody.
quillon_cli_test(chain_reads_a_database_it_cannot_write
  "^folder=755 rc=0 read=1 unchanged\nfolder=1777 rc=0 read=1 unchanged\n$"
  "${Q} fetch AAPL >/dev/null 2>&1 || exit 1; chmod 755 .; as_reader=''; [ \"$(id -u)\" != 0 ] || as_reader='setpriv --reuid=65534 --regid=65534 --clear-groups'; for mode in 755 1777; do mkdir d$mode && cp quillon.db d$mode/ && chmod 444 d$mode/quillon.db && chmod $mode d$mode || exit 1; before=$(md5sum d$mode/quillon.db; ls -a d$mode); $as_reader ${Q} chain --db d$mode/quillon.db --avg-iv AAPL >out 2>err; rc=$?; after=$(md5sum d$mode/quillon.db; ls -a d$mode); echo folder=$mode rc=$rc read=$(grep -c '\"average_iv\": 0[.]' out) $([ \"$before\" = \"$after\" ] && echo unchanged); done")
# A file that holds none of quillon's tables (an empty file, another program's file) is
# refused at once by the commands that read or clean up, naming it, and left as it was.
quillon_cli_test(chain_and_serve_refuse_a_file_without_quillon_tables
  "chain AAPL rc=1 quillon: empty.db holds no option chains or stock prices stored by quillon \\(no table option_contracts or stock_prices\\)\nchain --avg-iv AAPL rc=1 quillon: empty.db holds no [^\n]*\nchain --cleanup 30 rc=1 quillon: empty.db holds no [^\n]*\nserve rc=1 quillon: serve: empty.db holds no [^\n]*\nempty.db unchanged\nchain AAPL rc=1 quillon: open text.db: [^\n]*file is not a database\nchain --avg-iv AAPL rc=1 quillon: open text.db: [^\n]*\nchain --cleanup 30 rc=1 quillon: open text.db: [^\n]*\nserve rc=1 quillon: serve: open text.db: [^\n]*file is not a database\ntext.db unchanged\n$"
  ": > empty.db; printf 'not a database\\n' > text.db; : > out; : > err; for f in empty.db text.db; do before=$(md5sum $f; ls -a); for cmd in 'chain AAPL' 'chain --avg-iv AAPL' 'chain --cleanup 30' serve; do ${Q} $cmd --db $f </dev/null >out 2>err; echo \"$cmd rc=$? $(grep quillon: err)\"; done; after=$(md5sum $f; ls -a); [ \"$before\" = \"$after\" ] && echo $f unchanged; done")
# A --db value is a file path, even one that reads as an SQLite URI.
quillon_cli_test(database_paths_are_never_uris
  "^real.db AAPL\nfile:real.db MSFT\nfile:mem[?]mode=memory NVDA\n$"
  "for s in 'real.db AAPL' 'file:real.db MSFT' 'file:mem?mode=memory NVDA'; do ${Q} fetch --db $s >/dev/null 2>&1 || echo fetch failed: $s; done; for f in real.db file:real.db 'file:mem?mode=memory'; do for s in AAPL MSFT NVDA; do ${Q} chain --db \"$f\" $s 2>/dev/null | grep -q '\"contract_count\": [1-9]' && echo \"$f $s\"; done; done")
# A device, or SQLite's name for a database in memory, is no database file for any command;
# nothing is left behind.
quillon_cli_test(database_device_or_memory_is_refused_by_every_command
  "^([a-z A-Z0-9-]+ rc=1 quillon: (serve: )?/dev/null is not a database file\n)+([a-z A-Z0-9-]+ rc=1 quillon: (serve: )?--db takes a file path, not :memory: [^\n]*\n)+files=0\n$"
  "for db in /dev/null :memory:; do for cmd in 'fetch AAPL' update 'history AAPL' 'scan pmcc AAPL' 'chain AAPL' 'chain --cleanup 3' serve; do ${Q} $cmd --db $db </dev/null >/dev/null 2>err; echo \"$cmd rc=$? $(grep quillon: err)\"; done; done; echo files=$(ls | grep -vc '^err$')")
