// Reads of the stored option-chain resource through stdio, driven by the official MCP
// TypeScript SDK client: starts `quillon serve` on the given database, warms up, then reads
// "ibkr://strikeboards/SPY" a fixed number of times, one request at a time or with several
// in flight, and prints reads per second and latency percentiles.
//   node bench/mcp_sdk_bench.mjs <quillon binary> <database file> [reads] [in flight]
// The SDK comes from tests/interop/node_modules (run `npm ci` there first), or from the
// folder named by QUILLON_INTEROP_DIR.
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const interop = process.env.QUILLON_INTEROP_DIR ?? path.join(here, '..', 'tests', 'interop');
const require = createRequire(path.join(interop, 'package.json'));
const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport } = require('@modelcontextprotocol/sdk/client/stdio.js');

const [quillon, database, readsArg, inFlightArg] = process.argv.slice(2);
if (!quillon || !database) {
  console.error('usage: mcp_sdk_bench.mjs <quillon binary> <database file> [reads] [in flight]');
  process.exit(2);
}
const reads = Number(readsArg ?? 3000);
const inFlight = Number(inFlightArg ?? 1);
const uri = 'ibkr://strikeboards/SPY';

const transport = new StdioClientTransport({ command: quillon, args: ['serve', '--db', database], stderr: 'ignore' });
const client = new Client({ name: 'quillon-bench', version: '1.0.0' });
await client.connect(transport);

let contracts = 0;
let bytes = 0;
for (let i = 0; i < 100; i++) {
  const r = await client.readResource({ uri });
  bytes = r.contents[0].text.length;
  contracts = Object.values(JSON.parse(r.contents[0].text).chains).flat().length;
}
const latencies = new Float64Array(reads);
let next = 0;
const worker = async () => {
  while (next < reads) {
    const i = next++;
    const s = process.hrtime.bigint();
    await client.readResource({ uri });
    latencies[i] = Number(process.hrtime.bigint() - s) / 1e6;
  }
};
const t0 = process.hrtime.bigint();
await Promise.all(Array.from({ length: inFlight }, worker));
const seconds = Number(process.hrtime.bigint() - t0) / 1e9;
await client.close();

latencies.sort();
const pct = (p) => latencies[Math.min(reads - 1, Math.floor((p / 100) * reads))];
console.log(`stored chain read over stdio (SDK client): ${contracts} contracts, ${bytes} bytes of JSON per read`);
console.log(`reads: ${reads}, ${inFlight} in flight, in ${seconds.toFixed(2)} s = ${(reads / seconds).toFixed(0)} reads/s`);
console.log(`latency ms: p50 ${pct(50).toFixed(2)}  p90 ${pct(90).toFixed(2)}  p99 ${pct(99).toFixed(2)}  max ${latencies[reads - 1].toFixed(2)}`);
