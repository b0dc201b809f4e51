// The published SDK's own client calling the reference server's `echo` over standard streams:
// the floor of the stdio tool-call bench. Connects, prints "ready", then makes one call for each
// line "call" it reads and prints that call's time in milliseconds, so that the bench can space
// and interleave its calls with its own.
// Usage: node mcp_sdk_echo.mjs <testing/node_modules>
import { createInterface } from 'node:readline';
import { pathToFileURL } from 'node:url';
import path from 'node:path';

const [modules] = process.argv.slice(2);
const load = (p) => import(pathToFileURL(path.join(modules, p)).href);
const { Client } = await load('@modelcontextprotocol/sdk/dist/esm/client/index.js');
const { StdioClientTransport } = await load('@modelcontextprotocol/sdk/dist/esm/client/stdio.js');

const server = path.join(modules, '@modelcontextprotocol/server-everything/dist/index.js');
const transport = new StdioClientTransport({ command: process.execPath, args: [server, 'stdio'], stderr: 'ignore' });
const client = new Client({ name: 'bench', version: '1' });
await client.connect(transport);
process.stdout.write('ready\n');
let n = 0;
for await (const line of createInterface({ input: process.stdin })) {
  if (line.trim() !== 'call') continue;
  const t = process.hrtime.bigint();
  await client.callTool({ name: 'echo', arguments: { message: `m${n++}` } });
  process.stdout.write(`${Number(process.hrtime.bigint() - t) / 1e6}\n`);
}
await client.close();
