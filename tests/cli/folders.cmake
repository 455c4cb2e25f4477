# The folders the commands store in, as --data-dir and --history-dir name them; ${Q} is the
# program.
# A folder that cannot be made or take a file (under /proc, in a read-only folder, behind a
# link to nothing) is refused before anything is fetched or stored, naming the option, the
# path and the part that refuses, by every command that stores there; nothing is made, the
# database included. Root writes any folder, so as root the commands run as nobody, in a
# folder nobody may write. Each line: COMMAND OPTION TARGET and the message after them
# (* for the system's reason, which depends on the user).
quillon_cli_test(folder_options_checked_before_anything_is_stored
  "^(ok: [^\n]*\n)+cases=29 failed=0\nleft=dl err ro\nro holds 0\n$"
  "chmod 755 . && mkdir w && chmod 1777 w && cd w && mkdir ro && chmod 555 ro && ln -s gone dl || exit 1; as=''; [ \"$(id -u)\" != 0 ] || as='setpriv --reuid=65534 --regid=65534 --clear-groups'; n=0; f=0
   while read -r cmd opt target want; do n=$((n+1)); case $cmd in update) args=;; scan) args='pmcc AAPL';; *) args=AAPL;; esac; case $want in :*) p=\"$opt $target$want\";; *) p=\"$opt $target $want\";; esac; $as ${Q} $cmd $opt $target $args </dev/null >/dev/null 2>err; rc=$?; got=$(grep -m1 '^quillon: ' err); case \"$got\" in \"quillon: \"$p) [ $rc = 1 ] && echo \"ok: $cmd $opt $target\" && continue;; esac; f=$((f+1)); echo \"FAIL: $cmd $opt $target rc=$rc $got\"; done <<'TABLE'
fetch --data-dir /proc/x : no folder can be made in /proc (*)
fetch --history-dir /proc/x : no folder can be made in /proc (*)
update --data-dir /proc/x : no folder can be made in /proc (*)
update --history-dir /proc/x : no folder can be made in /proc (*)
history --history-dir /proc/x : no folder can be made in /proc (*)
scan --data-dir /proc/x : no folder can be made in /proc (*)
scan --history-dir /proc/x : no folder can be made in /proc (*)
fetch --data-dir /proc : no file can be made in /proc (*)
update --history-dir /proc : no file can be made in /proc (*)
history --history-dir /proc : no file can be made in /proc (*)
scan --data-dir /proc : no file can be made in /proc (*)
fetch --data-dir ro/x : no folder can be made in ro (Permission denied)
fetch --history-dir ro/x/y : no folder can be made in ro (Permission denied)
update --data-dir ro/x : no folder can be made in ro (Permission denied)
update --history-dir ro/x : no folder can be made in ro (Permission denied)
history --history-dir ro/x : no folder can be made in ro (Permission denied)
scan --data-dir ro/x : no folder can be made in ro (Permission denied)
scan --history-dir ro/x : no folder can be made in ro (Permission denied)
fetch --data-dir ro : no file can be made in ro (Permission denied)
fetch --history-dir ro : no file can be made in ro (Permission denied)
update --data-dir ro : no file can be made in ro (Permission denied)
update --history-dir ro : no file can be made in ro (Permission denied)
history --history-dir ro : no file can be made in ro (Permission denied)
scan --data-dir ro : no file can be made in ro (Permission denied)
fetch --data-dir dl is not a folder
fetch --history-dir dl/x : dl is not a folder
update --data-dir dl/x : dl is not a folder
history --history-dir dl is not a folder
scan --history-dir dl is not a folder
TABLE
   echo cases=$n failed=$f; echo left=$(ls -A | tr '\\n' ' ' | sed 's/ $//'); echo ro holds $(ls -A ro | wc -l)")

# A folder that is only read (the snapshots of a reload) need not take a file: a read-only
# one is read.
quillon_cli_test(folder_read_by_a_reload_may_be_read_only
  "^rc=0\nAAPL: [0-9]+ options over [0-9]+ expiries[^\n]*\n$"
  "${Q} fetch AAPL >/dev/null 2>&1 && chmod 755 . && chmod 555 data || exit 1; as=''; [ \"$(id -u)\" != 0 ] || as='setpriv --reuid=65534 --regid=65534 --clear-groups'; $as ${Q} fetch --mode local AAPL >/dev/null 2>err; echo rc=$?; grep '^AAPL: ' err; chmod 755 data")

# A local load's --data-dir that the user may not read is refused up front in the program's
# own words, naming the option and the folder, by fetch and scan alike.
quillon_cli_test(unreadable_data_dir_refused_first
  "^fetch rc=1 quillon: --data-dir rd: the folder cannot be read \\(Permission denied\\)\nscan rc=1 quillon: --data-dir rd: the folder cannot be read \\(Permission denied\\)\nfetch rc=1 quillon: --data-dir nx: the folder cannot be read \\(Permission denied\\)\nscan rc=1 quillon: --data-dir nx: the folder cannot be read \\(Permission denied\\)\n$"
  "${Q} fetch AAPL >/dev/null 2>&1 && chmod 755 . && cp -r data rd && cp -r data nx && chmod 711 rd && chmod 744 nx || exit 1; as=''; [ \"$(id -u)\" != 0 ] || as='setpriv --reuid=65534 --regid=65534 --clear-groups'; for d in rd nx; do for c in 'fetch --mode local' 'scan pmcc --mode local'; do $as ${Q} $c --data-dir $d AAPL >out 2>err; echo \"$(echo $c | cut -d' ' -f1) rc=$? $(grep '^quillon: ' err)\"; done; done")

# Deep folder paths. A folder of 1,500 missing levels is made as the store makes it, level by
# level, and its files stored. A folder whose stored files' names would pass the system's
# path limit, and a --db longer than SQLite opens, are refused up front naming the option,
# the path cut, and nothing is stored anywhere.
quillon_cli_test(deep_folder_paths
  "^history rc=0 stored=2\nquillon: --data-dir dd/dd/dd/dd/dd/dd/dd/dd/dd/dd/dd/dd/dd/d…: File name too long\nfetch rc=1 left=0\nquillon: --history-dir dd/dd/dd/dd/dd/dd/dd/dd/dd/dd/dd/dd/dd/d…: File name too long\nhistory rc=1 left=0\nquillon: --db d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/…: File name too long for SQLite \\([0-9]+ bytes as a full path, at most [0-9]+\\)\nfetch rc=1 left=0\n$"
  "deep=$(printf 'd/%.0s' $(seq 1500)); near=$(printf 'dd/%.0s' $(seq 1355)); mkdir h && cd h && ${Q} history --history-dir \"$deep\" AAPL >/dev/null 2>&1; echo history rc=$? stored=$(find . -type f -name '*AAPL*' -o -type f -name '*_stocks.csv' | wc -l); cd .. && rm -rf h; ${Q} fetch --data-dir \"$near\" AAPL >/dev/null 2>err; rc=$?; grep '^quillon: ' err; echo fetch rc=$rc left=$(ls | grep -vc '^err$'); ${Q} history --history-dir \"$near\" AAPL >/dev/null 2>err; rc=$?; grep '^quillon: ' err; echo history rc=$rc left=$(ls | grep -vc '^err$'); ${Q} fetch --db \"$deep\"q.db AAPL >/dev/null 2>err; rc=$?; grep '^quillon: ' err; echo fetch rc=$rc left=$(ls | grep -vc '^err$')")
