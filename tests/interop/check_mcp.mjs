// Drives `quillon serve` with the official MCP TypeScript SDK client over stdio: initialise,
// list resources and templates, read every resource, then send what a confused or hostile
// client might (a malformed line, an unknown method, an unknown URI, bad `days`) and check
// that each gets a JSON-RPC error while the server keeps serving.
//   node check_mcp.mjs <quillon binary> <folder holding quillon.db>
import assert from 'node:assert/strict';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { EmptyResultSchema, McpError } from '@modelcontextprotocol/sdk/types.js';

const [quillon, work] = process.argv.slice(2);
if (!quillon || !work) {
  console.error('usage: check_mcp.mjs <quillon binary> <folder holding quillon.db>');
  process.exit(2);
}

const transport = new StdioClientTransport({ command: quillon, args: ['serve', '--db', 'quillon.db'], cwd: work, stderr: 'pipe' });
let serverLog = '';
transport.stderr?.on('data', (d) => { serverLog += d; });
const client = new Client({ name: 'quillon-interop', version: '1.0.0' });
let checks = 0;
const check = (what, f) => {
  try {
    f();
    checks++;
  } catch (e) {
    e.message = `${what}: ${e.message}`;
    throw e;
  }
};

async function expectError(what, code, promise) {
  try {
    await promise;
  } catch (e) {
    check(what, () => {
      assert.ok(e instanceof McpError, `not an MCP error: ${e}`);
      assert.equal(e.code, code);
    });
    return e;
  }
  assert.fail(`${what}: no error`);
}

const read = async (uri) => {
  const r = await client.readResource({ uri });
  check(`contents of ${uri}`, () => {
    assert.equal(r.contents.length, 1);
    assert.equal(r.contents[0].uri, uri);
    assert.equal(r.contents[0].mimeType, 'application/json');
  });
  return JSON.parse(r.contents[0].text);
};

try {
  await client.connect(transport);
  check('negotiated version', () => {
    assert.equal(client.getServerVersion().name, 'quillon');
    assert.ok(client.getServerCapabilities().resources);
  });
  // A reply with a null id (to a line that was no request) belongs to no request, and the
  // SDK's message schema drops it: read it from the raw output beside the client.
  let raw = '';
  transport._process.stdout.on('data', (d) => { raw += d; });
  const orphans = () => raw.split('\n').filter((l) => l.includes('"id":null')).map((l) => JSON.parse(l));

  const { resources } = await client.listResources();
  check('resources/list', () => assert.deepEqual(resources.map((r) => [r.uri, r.name]), [['ibkr://account_summary', 'account_summary']]));
  const { resourceTemplates } = await client.listResourceTemplates();
  check('resources/templates/list', () => {
    assert.deepEqual(resourceTemplates.map((t) => t.uriTemplate),
      ['ibkr://positions/{account}', 'ibkr://strikeboards/{symbol}', 'ibkr://stock/price/{symbol}']);
    assert.ok(resourceTemplates.every((t) => t.description.startsWith('\n    Get ')));
  });

  const account = await read('ibkr://account_summary');
  check('account summary', () => {
    assert.equal(Object.keys(account).length, 19);
    assert.equal(account.account_id, 'DU1234567');
    assert.ok(account.net_liquidation > 0);
  });
  const positions = await read('ibkr://positions/all');
  check('positions', () => {
    assert.ok(positions.count > 0);
    assert.equal(positions.positions.length, positions.count);
  });
  const other = await read('ibkr://positions/U0000000');
  check('positions of another account', () => assert.equal(other.count, 0));

  const chain = await read('ibkr://strikeboards/AAPL');
  check('stored chain', () => {
    assert.equal(chain.symbol, 'AAPL');
    assert.ok(chain.underlying_price > 0);
    assert.deepEqual(Object.keys(chain.chains), ['callAbove', 'callBelow', 'putAbove', 'putBelow']);
    const rows = Object.values(chain.chains).flat();
    assert.ok(rows.length > 20);
    for (const r of chain.chains.callAbove) assert.ok(r.is_call && r.strike > chain.underlying_price);
    for (const r of chain.chains.putBelow) assert.ok(!r.is_call && r.strike <= chain.underlying_price);
  });
  const lower = await read('ibkr://strikeboards/aapl');
  check('lower-case symbol', () => {
    assert.equal(lower.symbol, 'aapl');
    assert.deepEqual(lower.chains, chain.chains);
  });
  const price = await read('ibkr://stock/price/aapl');
  check('newest bar', () => {
    assert.deepEqual(Object.keys(price), ['symbol', 'timestamp', 'open', 'high', 'low', 'close', 'volume', 'adjusted_close']);
    assert.equal(price.symbol, 'AAPL');
    assert.ok(price.close > 0);
  });
  const window = await read('ibkr://stock/price/JPM?days=10');
  check('window of bars', () => {
    assert.equal(window.symbol, 'JPM');
    assert.ok(window.record_count >= 5 && window.record_count <= 10);
    assert.equal(window.data.length, window.record_count);
  });
  const missing = await read('ibkr://strikeboards/ZZZZ');
  const missingPrice = await read('ibkr://stock/price/zzzz');
  check('symbol without data', () => {
    assert.equal(missing.error, 'No data found');
    assert.equal(missing.message, undefined);
    assert.deepEqual(missingPrice, { symbol: 'ZZZZ', error: 'No data found' });
  });

  transport._process.stdin.write('this is not JSON\n');
  await client.ping();
  check('malformed line', () => {
    assert.equal(orphans().length, 1);
    assert.equal(orphans()[0].error.code, -32700);
  });
  await expectError('unknown method', -32601, client.request({ method: 'quillon/unknown' }, EmptyResultSchema));
  await expectError('unknown URI', -32002, client.readResource({ uri: 'ibkr://nothing/here' }));
  for (const days of ['0', '-3', 'five']) {
    await expectError(`days=${days}`, -32602, client.readResource({ uri: `ibkr://stock/price/AAPL?days=${days}` }));
  }
  await expectError('path in a symbol', -32602, client.readResource({ uri: 'ibkr://strikeboards/..%2F..%2Fetc' }));
  const pong = await client.ping();
  check('still serving', () => assert.deepEqual(pong, {}));
  await client.close();
  console.log(`mcp: ${checks} checks passed`);
} catch (e) {
  console.error(serverLog);
  throw e;
}
