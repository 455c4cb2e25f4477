// DuckDB as a peer for the Parquet codec's speed: loads the table of the given file into
// memory, then times writing it (snappy, uncompressed) and reading it back materialised,
// single-threaded, best of several runs.
//   node bench/duckdb_parquet_bench.mjs <file.parquet> [runs] [tsv file]
// The tsv file gets "<rows> write|read <codec> <rows/s>" lines.
// @duckdb/node-api comes from tests/interop/node_modules (run `npm ci` there first), or
// from the folder named by QUILLON_INTEROP_DIR.
import { appendFileSync, mkdtempSync, rmSync, statSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const interop = process.env.QUILLON_INTEROP_DIR ?? path.join(here, '..', 'tests', 'interop');
// ES imports ignore NODE_PATH, so resolve the package from the interop folder explicitly.
const { DuckDBInstance } = createRequire(path.join(interop, 'package.json'))('@duckdb/node-api');

const [input, runsArg, tsv] = process.argv.slice(2);
if (!input) {
  console.error('usage: duckdb_parquet_bench.mjs <file.parquet> [runs] [tsv file]');
  process.exit(2);
}
const runs = Number(runsArg ?? 7);
const sql = (s) => s.replaceAll("'", "''");

const instance = await DuckDBInstance.create(':memory:', { threads: '1' });
const con = await instance.connect();
await con.run(`CREATE TABLE t AS SELECT * FROM read_parquet('${sql(input)}')`);
const rows = Number((await con.runAndReadAll('SELECT count(*) AS n FROM t')).getRowObjects()[0].n);

async function bestOf(f) {
  let best = Infinity;
  for (let i = 0; i < runs; i++) {
    const t0 = process.hrtime.bigint();
    await f();
    best = Math.min(best, Number(process.hrtime.bigint() - t0) / 1e9);
  }
  return best;
}

const dir = mkdtempSync(path.join(tmpdir(), 'duckdb-parquet-bench-'));
const figures = [];
try {
  for (const codec of ['snappy', 'uncompressed']) {
    const file = path.join(dir, `${codec}.parquet`);
    const out = `'${sql(file)}'`;
    figures.push(['write', codec,
      await bestOf(() => con.run(`COPY t TO ${out} (FORMAT parquet, COMPRESSION ${codec})`)), statSync(file).size]);
    figures.push(['read', codec,
      await bestOf(() => con.run(`CREATE OR REPLACE TABLE r AS SELECT * FROM read_parquet(${out})`)), null]);
  }
  const back = Number((await con.runAndReadAll('SELECT count(*) AS n FROM r')).getRowObjects()[0].n);
  if (back !== rows) throw new Error(`read back ${back} rows, expected ${rows}`);
} finally {
  rmSync(dir, { recursive: true, force: true });
}

console.log(`DuckDB ${(await con.runAndReadAll('SELECT version() AS v')).getRowObjects()[0].v}, ` +
            `${rows} rows, 1 thread, best of ${runs} runs`);
console.log(`${'step'.padEnd(12)} ${'codec'.padEnd(13)} ${'ms'.padStart(10)} ${'rows/s'.padStart(14)}`);
for (const [what, codec, s, size] of figures) {
  const extra = size ? `   (file ${(size / 1e6).toFixed(1)} MB)` : '';
  console.log(`${what.padEnd(12)} ${codec.padEnd(13)} ${(s * 1e3).toFixed(3).padStart(10)} ` +
              `${(rows / s).toFixed(0).padStart(14)}${extra}`);
}
if (tsv) appendFileSync(tsv, figures.map(([what, codec, s]) => `${rows}\t${what}\t${codec}\t${rows / s}\n`).join(''));
