// Starts one MCP server entry as an MCP client does (the SDK's stdio client: the entry's
// command and arguments, its environment over the client's default one), lists its tools
// and prints their names, one a line.
//   node list_tools.mjs <command> <arguments as a JSON array> <environment as a JSON object>
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport, getDefaultEnvironment } from '@modelcontextprotocol/sdk/client/stdio.js';

const [command, args, env] = process.argv.slice(2);
const transport = new StdioClientTransport({
  command,
  args: JSON.parse(args),
  env: { ...getDefaultEnvironment(), ...JSON.parse(env) },
  stderr: 'inherit',
});
const client = new Client({ name: 'tolvara-connect-tests', version: '1.0.0' });
await client.connect(transport);
const { tools } = await client.listTools();
for (const tool of tools) console.log(tool.name);
await client.close();
