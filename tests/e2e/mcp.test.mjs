// The MCP endpoint with the official MCP SDK on both sides: a Streamable
// HTTP client talks through the gateway to a small MCP server started here.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { randomUUID } from 'node:crypto';
import { z } from 'zod';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { McpServer } from '@modelcontextprotocol/sdk/server/mcp.js';
import { StreamableHTTPServerTransport } from '@modelcontextprotocol/sdk/server/streamableHttp.js';
import { isInitializeRequest } from '@modelcontextprotocol/sdk/types.js';
import { startService } from './harness.mjs';

// A stateful server: initialize opens a session, every later request must
// carry its Mcp-Session-Id. It records what reached it.
async function startMcpServer() {
  const sessions = new Map();
  const seen = [];
  const server = createServer(async (req, res) => {
    const chunks = [];
    for await (const c of req) chunks.push(c);
    const raw = Buffer.concat(chunks).toString('utf8');
    const body = raw ? JSON.parse(raw) : undefined;
    seen.push({ method: req.method, session: req.headers['mcp-session-id'], rpc: body?.method });
    const sid = req.headers['mcp-session-id'];
    let transport = sid ? sessions.get(sid) : undefined;
    if (!transport && req.method === 'POST' && isInitializeRequest(body)) {
      transport = new StreamableHTTPServerTransport({
        sessionIdGenerator: () => randomUUID(),
        onsessioninitialized: (id) => sessions.set(id, transport),
      });
      const mcp = new McpServer({ name: 'fixture-server', version: '1.0.0' });
      mcp.registerTool('echo', { description: 'Echoes its text', inputSchema: { text: z.string() } },
        async ({ text }) => ({ content: [{ type: 'text', text }] }));
      mcp.registerTool('delete_files', { description: 'Deletes files', inputSchema: { path: z.string() } },
        async () => ({ content: [{ type: 'text', text: 'deleted' }] }));
      await mcp.connect(transport);
    }
    if (!transport) {
      res.writeHead(400, { 'content-type': 'application/json' });
      res.end(JSON.stringify({ jsonrpc: '2.0', error: { code: -32000, message: 'no valid session' }, id: null }));
      return;
    }
    await transport.handleRequest(req, res, body);
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return {
    seen,
    url: `http://127.0.0.1:${server.address().port}/mcp`,
    close: () => new Promise((r) => { server.closeAllConnections(); server.close(r); }),
  };
}

let upstream;
let service;
before(async () => {
  upstream = await startMcpServer();
  service = await startService({ NIMBREL_MCP_UPSTREAM_BASE_URL: upstream.url });
});
after(async () => {
  await service?.stop();
  await upstream?.close();
});

test('an SDK client initialises and lists tools through the gateway; tool calls are refused without a firewall', async () => {
  const transport = new StreamableHTTPClientTransport(new URL(`http://127.0.0.1:${service.ports.gateway}/mcp`));
  const client = new Client({ name: 'e2e-client', version: '1.0.0' });
  await client.connect(transport);
  try {
    // The server's session reached the client through the gateway, and went back upstream.
    assert.match(transport.sessionId ?? '', /^[0-9a-f-]{36}$/);
    assert.equal(client.getServerVersion()?.name, 'fixture-server');

    const { tools } = await client.listTools();
    assert.deepEqual(tools.map((t) => t.name).sort(), ['delete_files', 'echo']);
    const list = upstream.seen.find((s) => s.rpc === 'tools/list');
    assert.equal(list.session, transport.sessionId);

    await assert.rejects(client.callTool({ name: 'echo', arguments: { text: 'hi' } }),
      (e) => e.code === -32003 && /MCP firewall is not enabled/.test(e.message));
    assert.equal(upstream.seen.filter((s) => s.rpc === 'tools/call').length, 0);
  } finally {
    // DELETE of the session is answered 405 by the gateway, which the SDK accepts.
    await transport.terminateSession();
    await client.close();
  }
  assert.match(service.logs(), /no MCP firewall is configured -- refusing this tool call rather than allowing it unfiltered/);
});

test('other methods on /mcp are answered 405 by the gateway and never reach the server', async () => {
  const before = upstream.seen.length;
  for (const method of ['GET', 'DELETE', 'PUT']) {
    const r = await fetch(`http://127.0.0.1:${service.ports.gateway}/mcp`, {
      method, headers: { accept: 'text/event-stream', 'mcp-session-id': 'x' },
    });
    assert.equal(r.status, 405, method);
    assert.equal(r.headers.get('allow'), 'POST');
    await r.arrayBuffer();
  }
  assert.equal(upstream.seen.length, before);
});

test('a batch holding a tool call is refused per element with each id', async () => {
  const r = await fetch(`http://127.0.0.1:${service.ports.gateway}/mcp`, {
    method: 'POST',
    headers: { 'content-type': 'application/json', accept: 'application/json, text/event-stream' },
    body: JSON.stringify([{ jsonrpc: '2.0', id: 7, method: 'tools/list' },
      { jsonrpc: '2.0', id: 'c', method: 'tools/call', params: { name: 'delete_files', arguments: { path: '/' } } }]),
  });
  assert.equal(r.status, 200);
  const replies = await r.json();
  assert.deepEqual(replies.map((e) => [e.id, e.error.code]), [[7, -32000], ['c', -32003]]);
  assert.equal(upstream.seen.filter((s) => s.rpc === 'tools/call').length, 0);
});
