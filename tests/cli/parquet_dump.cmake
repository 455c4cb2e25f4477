# parquet-dump, the Parquet file printer; ${DUMP} is the tool, ${Q} the program that makes a file.
set(DUMP $<TARGET_FILE:parquet-dump>)
# A dump that cannot be written (a full disk, a closed descriptor, a reader that went away)
# fails as quillon does: exit 1 and the write's reason, never success or a signal; --help is
# answered on stdout.
quillon_cli_test(parquet_dump_lost_output_fails
  "^full rc=1 parquet-dump: cannot write the output: No space left on device\nshut rc=1 parquet-dump: cannot write the output: Bad file descriptor\npipe rc=1 parquet-dump: cannot write the output: Broken pipe\nhelp rc=0 usage: parquet-dump FILE \\[COLUMN\\.\\.\\.\\]\nwhole rc=0 lines=[1-9][0-9]+\n$"
  "${Q} fetch AAPL >/dev/null 2>&1 || exit 1; F=$(ls data/AAPL_*.parquet); ${DUMP} $F >/dev/full 2>err; echo full rc=$? $(cat err); ${DUMP} $F >&- 2>err; echo shut rc=$? $(cat err); { ${DUMP} $F 2>err; echo $? >rc; } | false; echo pipe rc=$(cat rc) $(cat err); ${DUMP} --help >out 2>err; echo help rc=$? $(head -1 out)$(cat err); ${DUMP} $F >out 2>err; echo whole rc=$? lines=$(wc -l <out)$(cat err)")
