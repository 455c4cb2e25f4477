// Has DuckDB write one table with every compression codec it offers, as data pages v1 and
// v2, and checks that our reader (through parquet-dump) reads each file to DuckDB's values.
//   node check_codecs.mjs <parquet-dump binary> <scratch folder>
import { DuckDBInstance } from '@duckdb/node-api';
import path from 'node:path';
import { dump as dumpFile, isoMicros } from './parquet_dump.mjs';

const [dumpTool, work] = process.argv.slice(2);
const instance = await DuckDBInstance.create(':memory:', { threads: '1' });
const con = await instance.connect();
const failures = [];
let checked = 0;

// Doubles with NaN and nulls, integers, texts, UTC times, and a column of nulls only (its
// pages hold no values at all).
await con.run(`
  CREATE TABLE t AS
  SELECT i::BIGINT AS id,
         CASE WHEN i % 7 = 0 THEN NULL WHEN i % 11 = 0 THEN 'NaN'::DOUBLE ELSE i * 0.25 - 3 END AS price,
         CASE WHEN i % 3 = 0 THEN NULL ELSE 'S' || (i % 13)::VARCHAR END AS symbol,
         TIMESTAMPTZ '2025-01-02 14:30:05+00' + to_seconds(i * 37) AS stamp,
         NULL::DOUBLE AS blank
  FROM range(5000) r(i)`);

function same(type, ours, theirs) {
  if (ours === null || theirs === null) return ours === theirs;
  if (type === 'timestamp') return isoMicros(ours) === BigInt(theirs);
  if (type === 'double') {
    if (ours === 'NaN' || theirs === 'NaN') return ours === theirs;
    return ours === theirs;
  }
  return String(ours) === String(theirs);
}

for (const codec of ['uncompressed', 'snappy', 'gzip', 'zstd', 'lz4_raw', 'brotli']) {
  for (const version of ['V1', 'V2']) {
    const file = path.join(work, `${codec}_${version}.parquet`);
    const name = path.basename(file);
    await con.run(
      `COPY t TO '${file.replaceAll("'", "''")}' (FORMAT parquet, COMPRESSION ${codec}, PARQUET_VERSION ${version}, ROW_GROUP_SIZE 2048)`);
    const ours = dumpFile(dumpTool, file);
    if (ours.crash || ours.error) { failures.push(`${name}: ${ours.crash ?? ours.error}`); continue; }
    const r = await con.runAndReadAll(
      `SELECT id, price, symbol, epoch_us(stamp)::VARCHAR AS stamp, blank FROM read_parquet('${file.replaceAll("'", "''")}')`);
    const duck = r.getRowObjectsJson();
    if (duck.length !== ours.rows.length) {
      failures.push(`${name}: DuckDB reads ${duck.length} rows, we read ${ours.rows.length}`);
      continue;
    }
    const bad = ours.schema.columns.flatMap((c) => {
      const i = duck.findIndex((row, k) => !same(c.type, ours.rows[k][c.name], row[c.name]));
      return i < 0 ? [] : [`row ${i} ${c.name}: ours ${JSON.stringify(ours.rows[i][c.name])}, DuckDB ${JSON.stringify(duck[i][c.name])}`];
    });
    if (ours.schema.columns.length !== 5) bad.push(`we read ${ours.schema.columns.length} columns`);
    if (bad.length) failures.push(`${name}: ${bad[0]}`);
    checked++;
  }
}

for (const f of failures) console.error(`FAIL ${f}`);
console.log(`codecs: ${checked} DuckDB files read as DuckDB reads them, ${failures.length} failures`);
process.exit(failures.length ? 1 : 0);
