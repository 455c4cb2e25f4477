// Reads the public Parquet test corpus with our reader (through parquet-dump) and with
// DuckDB: each file under data/ must read to DuckDB's values or be refused as unsupported;
// each file under bad_data/ must end in a clear error (or, where DuckDB reads it too, the
// same values), never a crash.
//   node check_corpus.mjs <parquet-dump binary> <corpus folder>
import { DuckDBInstance } from '@duckdb/node-api';
import fs from 'node:fs';
import path from 'node:path';
import { dump as dumpFile, isoMicros } from './parquet_dump.mjs';

const [dumpTool, corpus] = process.argv.slice(2);
const instance = await DuckDBInstance.create(':memory:', { threads: '1' });
const con = await instance.connect();
const failures = [];
let read = 0;
let refused = 0;

function sqlFor(col) {
  const q = `"${col.name}"`;
  switch (col.type) {
    case 'timestamp': return `epoch_us(${q})::VARCHAR`;
    case 'date': return `${q}::VARCHAR`;
    case 'binary': case 'fixed_binary': return `lower(hex(${q}))`;
    case 'decimal': return `${q}::DOUBLE`;
    default: return q;
  }
}

function same(type, ours, theirs) {
  if (ours === null || theirs === null) return ours === theirs;
  switch (type) {
    case 'timestamp': return isoMicros(ours) === BigInt(theirs);
    case 'double': case 'decimal':
      if (ours === 'NaN' || theirs === 'NaN') return ours === theirs;
      return Math.abs(ours - theirs) <= 1e-9 * Math.max(1, Math.abs(ours));
    case 'float':
      if (ours === 'NaN' || theirs === 'NaN') return ours === theirs;
      return Math.fround(ours) === Math.fround(theirs);
    default: return String(ours) === String(theirs);
  }
}

async function compare(file, ours) {
  const cols = ours.schema.columns;
  const select = cols.map((c) => `${sqlFor(c)} AS "${c.name}"`).join(', ');
  const r = await con.runAndReadAll(`SELECT ${select} FROM read_parquet('${file.replaceAll("'", "''")}')`);
  const duck = r.getRowObjectsJson();
  if (duck.length !== ours.rows.length) return `DuckDB reads ${duck.length} rows, we read ${ours.rows.length}`;
  for (const c of cols) {
    for (let i = 0; i < duck.length; i++) {
      if (!same(c.type, ours.rows[i][c.name], duck[i][c.name])) {
        return `row ${i} ${c.name}: ours ${JSON.stringify(ours.rows[i][c.name])}, DuckDB ${JSON.stringify(duck[i][c.name])}`;
      }
    }
  }
  return null;
}

for (const kind of ['data', 'bad_data']) {
  for (const name of fs.readdirSync(path.join(corpus, kind)).sort()) {
    if (!name.endsWith('.parquet')) continue;
    const file = path.join(corpus, kind, name);
    const ours = dumpFile(dumpTool, file);
    if (ours.crash) { failures.push(`${kind}/${name}: ${ours.crash}`); continue; }
    if (ours.error) {
      const clear = /unsupported|malformed|corrupt|invalid|truncated|out of range|exceeds|bad|not a parquet/i.test(ours.error);
      if (!clear) failures.push(`${kind}/${name}: unclear error "${ours.error}"`);
      if (kind === 'data' && !/unsupported/i.test(ours.error)) failures.push(`${kind}/${name}: refused: ${ours.error}`);
      refused++;
      continue;
    }
    let problem;
    try {
      problem = await compare(file, ours);
    } catch (e) {
      problem = kind === 'bad_data' ? `we read it, DuckDB refuses it: ${e.message.split('\n')[0]}` : String(e);
    }
    if (problem) failures.push(`${kind}/${name}: ${problem}`);
    read++;
  }
}

for (const f of failures) console.error(`FAIL ${f}`);
console.log(`corpus: ${read} files read as DuckDB reads them, ${refused} refused, ${failures.length} failures`);
process.exit(failures.length ? 1 : 0);
