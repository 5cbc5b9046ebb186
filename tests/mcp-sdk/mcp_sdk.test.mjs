// `tesk-cli mcp` driven by the official MCP TypeScript SDK client, first with no core (local
// answers), then against a real tesk-core on simulated hardware: a whole recording through the
// tools. Binaries come from TESK_CLI and TESK_CORE; run `bash scripts/install-mcp-sdk.sh` first.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
if (!fs.existsSync(path.join(here, 'node_modules', '@modelcontextprotocol', 'sdk', 'package.json'))) {
  throw new Error('the MCP TypeScript SDK is not installed in tests/mcp-sdk: run `bash scripts/install-mcp-sdk.sh`');
}
const { Client } = await import('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport } = await import('@modelcontextprotocol/sdk/client/stdio.js');
const { McpError } = await import('@modelcontextprotocol/sdk/types.js');

for (const name of ['TESK_CLI', 'TESK_CORE']) {
  if (!process.env[name]) throw new Error(`${name} must name the built binary`);
}
const teskCli = process.env.TESK_CLI;
const teskCore = process.env.TESK_CORE;

const home = fs.mkdtempSync(path.join(os.tmpdir(), 'tesk-mcp-sdk-'));
const dataDir = path.join(home, 'tesk');
const scenario = path.join(home, 'scenario.json');
fs.writeFileSync(
  scenario,
  JSON.stringify({
    default_input: 'Built-in Microphone',
    default_output: 'Built-in Speakers',
    devices: [
      {
        name: 'Built-in Microphone',
        buffer_frames: 480,
        signal: { type: 'sine', freq_hz: 440, amplitude: 0.3 },
      },
      { name: 'Built-in Speakers', input_channels: 0 },
    ],
    tap: { buffer_frames: 480, signal: { type: 'sine', freq_hz: 220, amplitude: 0.2 } },
  }),
);
const env = { HOME: home, TESK_AUDIO: `sim:${scenario}`, PATH: process.env.PATH ?? '/usr/bin:/bin' };

const expectedTools = [
  ['tesk_status', { readOnlyHint: true }],
  ['tesk_start', { readOnlyHint: false, destructiveHint: false }],
  ['tesk_stop', { readOnlyHint: false, destructiveHint: false }],
  ['tesk_list', { readOnlyHint: true }],
  ['tesk_devices', { readOnlyHint: true }],
  ['tesk_settings', { readOnlyHint: true }],
  ['tesk_set_mixed_file', { readOnlyHint: false, destructiveHint: false }],
  ['tesk_set_mic', { readOnlyHint: false, destructiveHint: false }],
];

let client;
let transport;
let stderr = '';
let core;

// The tool call's response: {ok, data, error} parsed from its single text item.
async function call(name, args = {}, options = {}) {
  const result = await client.callTool({ name, arguments: args }, undefined, options);
  assert.equal(result.content.length, 1, `${name}: one content item`);
  assert.equal(result.content[0].type, 'text');
  const response = JSON.parse(result.content[0].text);
  assert.equal(result.isError, !response.ok, `${name}: isError mirrors ok`);
  return { result, response };
}

// Calls `name` until `done(response)` holds; fails after `ms`.
async function poll(name, done, ms, what) {
  const deadline = Date.now() + ms;
  let last;
  for (;;) {
    last = (await call(name)).response;
    if (done(last)) return last;
    if (Date.now() > deadline) assert.fail(`${what} within ${ms} ms; last ${name}: ${JSON.stringify(last)}`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

before(async () => {
  transport = new StdioClientTransport({ command: teskCli, args: ['mcp'], env, stderr: 'pipe' });
  transport.stderr.on('data', (chunk) => {
    stderr += chunk;
  });
  client = new Client({ name: 'tesk-mcp-sdk-test', version: '1.0.0' });
  await client.connect(transport);
});

after(async () => {
  await client?.close();
  if (core && core.exitCode === null && core.signalCode === null) {
    const exited = new Promise((resolve) => core.once('exit', resolve));
    core.kill('SIGKILL');
    await exited;
  }
  fs.rmSync(home, { recursive: true, force: true });
});

test('initialize: server identity and instructions', () => {
  assert.deepEqual(client.getServerVersion(), { name: 'tesk', version: '0.1.1' });
  assert.deepEqual(client.getServerCapabilities(), { tools: {} });
  const instructions = client.getInstructions();
  assert.match(instructions, /^tesk records the user's microphone and the other side of a call on this computer\. /);
  assert.match(instructions, /Do not upload, share or transcribe recordings unless the user asks for that action\.$/);
});

test('listTools: eight tools in order with their annotations', async () => {
  const { tools } = await client.listTools();
  assert.deepEqual(
    tools.map((t) => t.name),
    expectedTools.map(([name]) => name),
  );
  for (const [i, [name, annotations]] of expectedTools.entries()) {
    assert.deepEqual(tools[i].annotations, annotations, name);
    assert.equal(tools[i].inputSchema.type, 'object', name);
    assert.ok(tools[i].description.length > 0, name);
  }
  assert.deepEqual(tools[3].inputSchema.properties.limit, { type: 'integer', minimum: 1, maximum: 100, default: 5 });
  assert.deepEqual(tools[6].inputSchema.required, ['enabled']);
});

test('core down: read-only tools answer locally', async () => {
  const status = await call('tesk_status');
  assert.equal(status.result.isError, false);
  assert.equal(status.response.ok, true);
  assert.equal(status.response.data.core_running, false);
  assert.equal(status.response.data.status, 'idle');

  const list = await call('tesk_list', { limit: 3 });
  assert.equal(list.result.isError, false);
  assert.deepEqual(list.response.data, []);

  const devices = await call('tesk_devices');
  assert.equal(devices.result.isError, false);
  assert.deepEqual(devices.response.data, [{ is_default: true, is_virtual: false, name: 'Built-in Microphone' }]);

  const settings = await call('tesk_settings');
  assert.equal(settings.result.isError, false);
  assert.deepEqual(settings.response.data, { mic_override: null, mixed_file: true });
});

test('core down: a command that needs the core is a tool error', async () => {
  const { result, response } = await call('tesk_set_mixed_file', { enabled: false });
  assert.equal(result.isError, true);
  assert.deepEqual(response, { ok: false, error: 'tesk-core is not running. Run tesk-shell (or tesk-cli start) and try again.' });
});

test('with a running core: a whole recording', async () => {
  fs.mkdirSync(dataDir, { recursive: true, mode: 0o700 });
  fs.chmodSync(dataDir, 0o700);
  const notice = path.join(dataDir, 'consent-notice.json');
  fs.writeFileSync(notice, JSON.stringify({ version: 1, accepted_at: '2026-12-01T10:00:00Z' }), { mode: 0o600 });
  fs.chmodSync(notice, 0o600);

  core = spawn(teskCore, [], { env, stdio: 'ignore' });
  await poll('tesk_status', (r) => r.ok && r.data.core_running === true, 15000, 'the core answers');

  const started = await call('tesk_start', {}, { timeout: 60000 });
  assert.equal(started.result.isError, false, JSON.stringify(started.response));
  assert.equal(typeof started.response.data.folder, 'string');
  assert.match(started.result.content[0].text, /"folder"/);
  const folder = started.response.data.folder;

  await poll('tesk_status', (r) => r.ok && r.data.status === 'recording', 15000, 'status "recording"');

  const stopped = await call('tesk_stop', {}, { timeout: 170000 });
  assert.equal(stopped.result.isError, false, JSON.stringify(stopped.response));
  assert.equal(stopped.response.data.folder, folder);
  for (const track of ['mic.wav', 'system.wav']) {
    assert.ok(fs.existsSync(path.join(folder, track)), `${track} in ${folder}`);
  }

  const list = await call('tesk_list');
  assert.equal(list.result.isError, false);
  assert.equal(list.response.data.length, 1);
  assert.equal(list.response.data[0].folder, folder);

  const set = await call('tesk_set_mixed_file', { enabled: false });
  assert.equal(set.result.isError, false, JSON.stringify(set.response));
  const settings = await call('tesk_settings');
  assert.equal(settings.response.data.mixed_file, false);

  await assert.rejects(call('tesk_set_mixed_file', { enabled: 'false' }), (error) => {
    assert.ok(error instanceof McpError, String(error));
    assert.equal(error.code, -32602);
    assert.match(error.message, /enabled must be a boolean/);
    return true;
  });
});

test('nothing on standard error', () => {
  assert.equal(stderr, '');
});
