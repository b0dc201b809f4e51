// The published SDK's own client calling the reference server's `echo` over standard streams:
// the peer figure for the stdio tool-call bench. Prints one JSON line with every call's time.
// Usage: node mcp_sdk_echo.mjs <testing/node_modules> <rounds>
import { pathToFileURL } from 'node:url';
import path from 'node:path';

const [modules, roundsText] = process.argv.slice(2);
const load = (p) => import(pathToFileURL(path.join(modules, p)).href);
const { Client } = await load('@modelcontextprotocol/sdk/dist/esm/client/index.js');
const { StdioClientTransport } = await load('@modelcontextprotocol/sdk/dist/esm/client/stdio.js');

const server = path.join(modules, '@modelcontextprotocol/server-everything/dist/index.js');
const transport = new StdioClientTransport({ command: process.execPath, args: [server, 'stdio'], stderr: 'ignore' });
const client = new Client({ name: 'bench', version: '1' });
await client.connect(transport);
const ms = [];
for (let i = 0; i < Number(roundsText); i++) {
  const t = process.hrtime.bigint();
  await client.callTool({ name: 'echo', arguments: { message: `m${i}` } });
  ms.push(Number(process.hrtime.bigint() - t) / 1e6);
}
await client.close();
process.stdout.write(JSON.stringify({ ms }) + '\n');
