// Shared by the checks that read Parquet files with our parquet-dump tool.
import { spawnSync } from 'node:child_process';

// The file as parquet-dump prints it ({schema, rows}), or {crash} when the tool was killed,
// or {error} with its message when it refused the file.
export function dump(dumpTool, file) {
  const r = spawnSync(dumpTool, [file], { encoding: 'utf8', maxBuffer: 1 << 28 });
  if (r.signal) return { crash: `killed by ${r.signal}` };
  if (r.status !== 0) return { error: r.stderr.trim() };
  const lines = r.stdout.trim().split('\n');
  return { schema: JSON.parse(lines[0]), rows: lines.slice(1).map((l) => JSON.parse(l)) };
}

// Our ISO text ("...T00:01:00.000000", any number of fraction digits, with or without Z)
// as microseconds since the epoch.
export function isoMicros(text) {
  const m = /^(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)(?:\.(\d+))?Z?$/.exec(text);
  if (!m) return null;
  const ms = Date.UTC(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], +m[6]);
  return BigInt(ms) * 1000n + BigInt((m[7] ?? '0').padEnd(6, '0').slice(0, 6));
}
