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
# A cleanup checks its file as the commands that store check theirs, before anything is
# opened: a file the user may not write (in a folder the user may write, where SQLite would
# leave -wal and -shm files, or not), or one in a folder the user may not write, is refused
# with the words fetch and history use, and nothing is left beside it. Root writes anything,
# so as root the commands run as nobody.
quillon_cli_test(cleanup_refuses_a_database_it_cannot_write_before_opening_it
  "^ro rc=1 quillon: open ro/quillon.db: the file cannot be written \\(Permission denied\\)\nro unchanged\nshared rc=1 quillon: open shared/quillon.db: the file cannot be written \\(Permission denied\\)\nshared unchanged\nlocked rc=1 quillon: open locked/quillon.db: its folder /[^\n]*/locked cannot be written \\(Permission denied\\)\nlocked unchanged\n$"
  "${Q} fetch AAPL >/dev/null 2>&1 || exit 1; chmod 755 .; as_user=''; [ \"$(id -u)\" != 0 ] || as_user='setpriv --reuid=65534 --regid=65534 --clear-groups'; mkdir ro shared locked w && chmod 1777 shared w && for d in ro shared locked; do cp quillon.db $d/ || exit 1; done; chmod 444 ro/quillon.db shared/quillon.db && chmod 666 locked/quillon.db || exit 1; for d in ro shared locked; do before=$(md5sum $d/quillon.db; ls -A $d); echo \"$d $(for cmd in 'chain --cleanup 1' 'fetch AAPL --data-dir w/data --history-dir w/hist' 'history AAPL --history-dir w/hist'; do $as_user ${Q} $cmd --db $d/quillon.db >/dev/null 2>err; echo \"rc=$? $(grep quillon: err)\"; done | sort -u)\"; [ \"$before\" = \"$(md5sum $d/quillon.db; ls -A $d)\" ] && echo $d unchanged; done")
# A file that holds none of quillon's tables (an empty file, another program's file) is
# refused at once by the commands that read or clean up, naming it, and left as it was.
quillon_cli_test(chain_and_serve_refuse_a_file_without_quillon_tables
  "chain AAPL rc=1 quillon: empty.db holds no option chains or stock prices stored by quillon \\(no table option_contracts or stock_prices\\)\nchain --avg-iv AAPL rc=1 quillon: empty.db holds no [^\n]*\nchain --cleanup 30 rc=1 quillon: empty.db holds no [^\n]*\nserve rc=1 quillon: serve: empty.db holds no [^\n]*\nempty.db unchanged\nchain AAPL rc=1 quillon: text.db is not an SQLite database\nchain --avg-iv AAPL rc=1 quillon: text.db is not an SQLite database\nchain --cleanup 30 rc=1 quillon: text.db is not an SQLite database\nserve rc=1 quillon: serve: text.db is not an SQLite database\ntext.db unchanged\n$"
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
# The commands that store check their --db before anything is fetched or stored: a file that
# is no SQLite database, or a path where none can be made, is refused naming it (exit 1),
# nothing is stored and the file is left as it was. An empty file is a new database.
quillon_cli_test(storing_commands_check_the_database_first
  "^fetch AAPL rc=1 quillon: notes.txt is not an SQLite database\nscan pmcc AAPL rc=1 quillon: notes.txt is not an SQLite database\nupdate rc=1 quillon: notes.txt is not an SQLite database\nhistory AAPL rc=1 quillon: notes.txt is not an SQLite database\n(fetch AAPL|scan pmcc AAPL|update|history AAPL) rc=1 quillon: cannot create the database /proc/q.db: no file can be made in /proc \\([^)\n]+\\)\n(fetch AAPL|scan pmcc AAPL|update|history AAPL) rc=1 quillon: cannot create the database /proc/q.db: no file can be made in /proc \\([^)\n]+\\)\n(fetch AAPL|scan pmcc AAPL|update|history AAPL) rc=1 quillon: cannot create the database /proc/q.db: no file can be made in /proc \\([^)\n]+\\)\n(fetch AAPL|scan pmcc AAPL|update|history AAPL) rc=1 quillon: cannot create the database /proc/q.db: no file can be made in /proc \\([^)\n]+\\)\nfetch AAPL rc=1 quillon: --db afile/q.db: afile is not a folder\nscan pmcc AAPL rc=1 quillon: --db afile/q.db: afile is not a folder\nupdate rc=1 quillon: --db afile/q.db: afile is not a folder\nhistory AAPL rc=1 quillon: --db afile/q.db: afile is not a folder\nnotes unchanged\nleft=afile err notes.txt\nempty file taken\n$"
  "printf 'some notes\\n' >notes.txt; touch afile; before=$(md5sum notes.txt); for db in notes.txt /proc/q.db afile/q.db; do for cmd in 'fetch AAPL' 'scan pmcc AAPL' update 'history AAPL'; do ${Q} $cmd --db $db </dev/null >/dev/null 2>err; echo \"$cmd rc=$? $(grep quillon: err)\"; done; done; [ \"$before\" = \"$(md5sum notes.txt)\" ] && echo notes unchanged; echo left=$(ls -A | tr '\\n' ' ' | sed 's/ $//'); : >empty.db; ${Q} history --db empty.db AAPL >/dev/null 2>&1 && [ $($<TARGET_FILE:sqlite-count> empty.db stock_prices) -gt 0 ] && echo empty file taken")
# Every --db target of the commands that store is checked as it will be opened before
# anything is fetched or stored: links followed to the file SQLite would make (in a folder
# that is missing, or where no file can be made), a path naming a folder, a file SQLite
# cannot read (only the header, cut short), another program's tables under quillon's names,
# a file with a second name (a hard link). Each is refused with one line naming it, the
# same for every command, and nothing is stored or left changed.
quillon_cli_test(storing_commands_check_every_database_target_first
  "^gone.db rc=1 quillon: cannot create the database gone.db: it is a link to ../gone/t.db, and ../gone is no folder\nproc.db rc=1 quillon: cannot create the database proc.db: no file can be made in /proc \\([^)\n]+\\)\nnewdir/ rc=1 quillon: --db newdir/ names a folder, not a file\nheader.db rc=1 quillon: open header.db: file is not a database\ncut.db rc=1 quillon: open cut.db: database disk image is malformed\nforeign.db rc=1 quillon: foreign.db is not a database written by quillon: its column option_contracts.g is generated\nsecond.db rc=1 quillon: open second.db: the file has 2 names \\(hard links\\), [^\n]+\nnothing stored\n$"
  "mkdir seed && (cd seed && ${Q} history AAPL >/dev/null 2>&1) || exit 1; ln -s ../gone/t.db gone.db; ln -s /proc/x.db proc.db; printf 'SQLite format 3\\000' >header.db; head -c 84 /dev/zero >>header.db; head -c 8192 seed/quillon.db >cut.db; cp seed/quillon.db foreign.db; $<TARGET_FILE:sqlite-exec> foreign.db 'ALTER TABLE option_contracts ADD COLUMN g REAL AS (strike * 2)' || exit 1; cp seed/quillon.db first.db; ln first.db second.db; rm -r seed; before=$(ls -A; md5sum header.db cut.db foreign.db first.db); for db in gone.db proc.db newdir/ header.db cut.db foreign.db second.db; do echo \"$db $(for cmd in 'fetch AAPL' update 'history AAPL' 'scan pmcc AAPL'; do ${Q} $cmd --db $db </dev/null >/dev/null 2>err; echo \"rc=$? $(grep quillon: err)\"; rm err; done | sort -u)\"; done; [ \"$before\" = \"$(ls -A; md5sum header.db cut.db foreign.db first.db)\" ] && echo nothing stored")
# The trial that a file can be made where a new --db will be leaves no name in the folder,
# even for a process killed in the middle: its file has none, and the folder is not
# written. (Only where the file system makes files without a name; elsewhere no file is
# made and the folder's mount and access rights answer.)
quillon_cli_test(new_database_trial_leaves_no_name
  "^no name\n$"
  "mkdir d && before=$(stat -c %y d) && sleep 1 && ${Q} fetch --db d/q.db ZZZZ >/dev/null 2>&1; [ -z \"$(ls -A d)\" ] || exit 1; if [ \"$(stat -c %y d)\" = \"$before\" ]; then echo no name; else case $(stat -f -c %T d) in ext2/ext3|xfs|btrfs|tmpfs) echo named;; *) echo no name;; esac; fi")
# A --db whose folder is a link to nothing leaves no room for the file, as for the folder
# options: refused before anything is fetched or stored.
quillon_cli_test(database_under_a_link_to_nothing_is_refused_first
  "^rc=1 quillon: --db dl/q.db: dl is not a folder\nleft=dl err\n$"
  "ln -s gone dl; ${Q} fetch --db dl/q.db AAPL >/dev/null 2>err; echo \"rc=$? $(grep quillon: err)\"; echo left=$(ls -A | tr '\\n' ' ' | sed 's/ $//')")
# The longest --db SQLite opens, counted as a full path: one of 504 bytes stores, one of 505
# is refused up front naming the option, and nothing is left.
quillon_cli_test(database_path_at_sqlites_limit
  "^len=504 rc=0\nlen=505 rc=1 quillon: --db (d/)+…: File name too long for SQLite \\(505 bytes as a full path, at most 504\\) left=0\n$"
  "base=$(pwd)/; for L in 504 505; do p=$(awk -v n=$((L - $(printf %s \"$base\" | wc -c))) 'BEGIN { s = \"\"; while (length(s) < n - 8) s = s \"d/\"; while (length(s) < n) s = s \"q\"; print s }'); ${Q} history --db \"$p\" AAPL >/dev/null 2>err; rc=$?; if [ $L = 504 ]; then echo len=$(printf %s \"$base$p\" | wc -c) rc=$rc; rm -rf d historydata; else echo len=$(printf %s \"$base$p\" | wc -c) rc=$rc $(grep '^quillon: ' err) left=$(ls | grep -vc '^err$'); fi; done")
