# parquet-dump, the Parquet file printer; ${DUMP} is the tool, ${Q} the program that makes a file.
set(DUMP $<TARGET_FILE:parquet-dump>)
# A dump that cannot be written (a full disk, a closed descriptor, a reader that went away)
# fails as quillon does: exit 1 and the write's reason, never success or a signal; --help is
# answered on stdout.
quillon_cli_test(parquet_dump_lost_output_fails
  "^full rc=1 parquet-dump: cannot write the output: No space left on device\nshut rc=1 parquet-dump: cannot write the output: Bad file descriptor\npipe rc=1 parquet-dump: cannot write the output: Broken pipe\nhelp rc=0 usage: parquet-dump FILE \\[COLUMN\\.\\.\\.\\]\nwhole rc=0 lines=[1-9][0-9]+\n$"
  "${Q} fetch AAPL >/dev/null 2>&1 || exit 1; F=$(ls data/AAPL_*.parquet); ${DUMP} $F >/dev/full 2>err; echo full rc=$? $(cat err); ${DUMP} $F >&- 2>err; echo shut rc=$? $(cat err); { ${DUMP} $F 2>err; echo $? >rc; } | false; echo pipe rc=$(cat rc) $(cat err); ${DUMP} --help >out 2>err; echo help rc=$? $(head -1 out)$(cat err); ${DUMP} $F >out 2>err; echo whole rc=$? lines=$(wc -l <out)$(cat err)")

set(INT96 $<TARGET_FILE:parquet-int96>)
# Legacy INT96 times as other readers take them: the nanoseconds signed and added to the day
# (a value past a day rolls into the next), floored to microseconds. A day outside the years
# 1 to 9999, which the program refuses, is said to be so with its stored count, never printed
# as a date.
quillon_cli_test(parquet_dump_int96_times
  "^\\{\"t\":\"2024-10-03T23:59:59\\.999999\"\\}\n\\{\"t\":\"1970-01-02T00:00:00\\.000001\"\\}\n\\{\"t\":\"1969-12-31T23:59:59\\.999999\"\\}\n\\{\"t\":\"0001-01-01T00:00:00\\.000000\"\\}\n\\{\"t\":\"outside the years 1 to 9999: -62135683200000000 microseconds since 1970-01-01\"\\}\n\\{\"t\":\"outside the years 1 to 9999: 253402300800000000 microseconds since 1970-01-01\"\\}\nrc=0\n$"
  "${INT96} t.parquet -5:2460588 86400000001000:2440588 -1000:2440588 0:1721426 0:1721425 0:5373485 || exit 1; ${DUMP} t.parquet >out 2>&1; rc=$?; tail -n +2 out; echo rc=$rc")

# Options as quillon takes them: an unknown one (before or after the file) is a usage error,
# exit 2 with the reason and the usage on stderr; --help still answers after it; after -- a
# name starting with - is the file or a column. A command that fails prints nothing on stdout.
quillon_cli_test(parquet_dump_options_and_failures
  "^-x rc=2 out=0 parquet-dump: unknown option -x / usage: parquet-dump FILE \\[COLUMN\\.\\.\\.\\]\n--bogus rc=2 out=0 parquet-dump: unknown option --bogus / usage: parquet-dump FILE \\[COLUMN\\.\\.\\.\\]\n- rc=2 out=0 parquet-dump: unknown option - / usage: parquet-dump FILE \\[COLUMN\\.\\.\\.\\]\nafter rc=2 out=0 parquet-dump: unknown option -x\nhelp rc=0 usage: parquet-dump FILE \\[COLUMN\\.\\.\\.\\]\nended rc=0 lines=2\nended_column rc=1 out=0 parquet-dump: -t\\.parquet: no column named -t in the file\nno_file rc=2 out=0 parquet-dump: no file given\nmissing_column rc=1 out=0 parquet-dump: t\\.parquet: no column named nosuch in the file\ncolumn rc=0 lines=2\n$"
  "${INT96} t.parquet 0:2440588 || exit 1; cp t.parquet ./-t.parquet; for a in -x --bogus -; do ${DUMP} $a t.parquet >out 2>err; echo $a rc=$? out=$(wc -c <out) $(head -1 err) / $(sed -n 3p err); done; ${DUMP} t.parquet -x >out 2>err; echo after rc=$? out=$(wc -c <out) $(head -1 err); ${DUMP} -x --help >out 2>err; echo help rc=$? $(head -1 out)$(cat err); ${DUMP} -- -t.parquet >out 2>err; echo ended rc=$? lines=$(wc -l <out)$(cat err); ${DUMP} -- -t.parquet -t >out 2>err; echo ended_column rc=$? out=$(wc -c <out) $(cat err); ${DUMP} -- >out 2>err; echo no_file rc=$? out=$(wc -c <out) $(head -1 err); ${DUMP} t.parquet nosuch >out 2>err; echo missing_column rc=$? out=$(wc -c <out) $(cat err); ${DUMP} t.parquet t >out 2>err; echo column rc=$? lines=$(wc -l <out)$(cat err)")
