// Drives one built deliverable through the official TypeScript MCP SDK
// client over stdio: connect (initialize + initialized), ping, listTools,
// and the tool calls its entry in deliverables/<name>.mjs scripts against
// loopback fakes or the test database servers.
//
// usage: node run.mjs <deliverable> <path to the built executable>
// Exit status: 0 all checks passed, 1 a check failed, 77 skipped (a service
// the entry needs is not configured, or the SDK is not installed). The
// server's standard error is shown when a check fails, or always with
// INTEROP_SHOW_STDERR=1.
//
// An entry (deliverables/<name>.mjs, registered with ctest as
// interop_<name> when the target <name> is built) exports:
//   setup(t)     starts its fakes (await t.fake()) and returns {env, args?, cwd?, ...};
//                the whole object comes back to each check
//   calls        [{tool, arguments, label?, check?(t, result, setup)}]
//   serverInfo?  the expected server name and version
//   needs?       service variables without which the test is skipped
//   exitAtEnd?   the exit status once the client closes (default: SIGTERM)
import { deepStrictEqual } from 'node:assert';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { FakeService } from './fake_http.mjs';

const SKIP = 77;
const here = path.dirname(fileURLToPath(import.meta.url));
const [name, program] = process.argv.slice(2);
if (!name || !program) {
  console.error('usage: node run.mjs <deliverable> <program>');
  process.exit(2);
}

let sdk;
try {
  sdk = {
    ...(await import('@modelcontextprotocol/sdk/client/index.js')),
    ...(await import('@modelcontextprotocol/sdk/client/stdio.js')),
  };
} catch (e) {
  console.log(`skipped: @modelcontextprotocol/sdk is not installed (npm ci in tests/): ${e.message}`);
  process.exit(SKIP);
}

const entry = await import(`./deliverables/${name}.mjs`);
const missing = (entry.needs ?? []).filter((v) => !process.env[v]);
if (missing.length) {
  console.log(`skipped: ${missing.join(', ')} not set (scripts/test starts the service)`);
  process.exit(SKIP);
}

// ---- checks and the closing count ----
let passed = 0;
let failed = 0;
let stderrText = '';

function show(value) {
  const s = typeof value === 'string' ? value : JSON.stringify(value);
  return s === undefined ? 'undefined' : s.length > 400 ? s.slice(0, 400) + '...' : s;
}

const t = {
  ok(condition, label, detail) {
    if (condition) {
      passed++;
      console.log(`ok - ${label}`);
    } else {
      failed++;
      console.log(`not ok - ${label}${detail === undefined ? '' : `: ${show(detail)}`}`);
    }
    return !!condition;
  },
  equal(actual, expected, label) {
    try {
      deepStrictEqual(actual, expected);
      return t.ok(true, label);
    } catch {
      return t.ok(false, label, `got ${show(actual)}, expected ${show(expected)}`);
    }
  },
  // The one text item of a result, parsed as JSON (null when it is not).
  jsonText(result) {
    try {
      return JSON.parse(result.content[0].text);
    } catch {
      return null;
    }
  },
  // A failed tool call: the client reads it as a failure (isError) whose one
  // text item holds the failure's text, which starts with errorStart (the
  // whole text when exact). The family's envelope keeps its own "error".
  failed(result, errorStart, label, { exact = false } = {}) {
    const text = result.content?.[0]?.text ?? '';
    t.ok(
      result.isError === true &&
        result.content.length === 1 &&
        result.content[0].type === 'text' &&
        (exact ? text === errorStart : text.startsWith(errorStart)) &&
        (result.error === undefined || result.error === text),
      `${label}: the client reads a failure with its text`,
      result,
    );
  },
  async fake() {
    const f = await new FakeService().start();
    fakes.push(f);
    return f;
  },
  tmpdir() {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), `veltrane-interop-${name}-`));
    tmpdirs.push(dir);
    return dir;
  },
  stderr: () => stderrText,
  // Standard error is a pipe of its own: a line may trail the reply.
  async waitStderr(text, ms = 3000) {
    for (const end = Date.now() + ms; !stderrText.includes(text) && Date.now() < end; ) {
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
    return stderrText.includes(text);
  },
};

const fakes = [];
const tmpdirs = [];

// A stuck server or client must not hold ctest: give up after a bound.
const deadline = setTimeout(() => {
  t.ok(false, 'the run finished within 30 s');
  finish();
}, 30000);

function finish() {
  clearTimeout(deadline);
  if ((failed || process.env.INTEROP_SHOW_STDERR) && stderrText) {
    console.log('--- server standard error (last 4000 characters) ---');
    console.log(process.env.INTEROP_SHOW_STDERR ? stderrText : stderrText.slice(-4000));
  }
  for (const dir of tmpdirs) fs.rmSync(dir, { recursive: true, force: true });
  console.log(`${name}: ${passed} passed, ${failed} failed`);
  process.exit(failed ? 1 : 0);
}

// ---- the run ----
const setup = await entry.setup(t);
const env = { ...setup.env };
// The sanitizer settings of the test run reach the server too (the SDK
// passes only a few variables of its own environment on).
for (const v of ['ASAN_OPTIONS', 'UBSAN_OPTIONS', 'LSAN_OPTIONS', 'TSAN_OPTIONS']) {
  if (process.env[v] !== undefined) env[v] = process.env[v];
}
const transport = new sdk.StdioClientTransport({
  command: program,
  args: setup.args ?? [],
  env,
  // A folder of its own, so no stray .env file of the caller is read.
  cwd: setup.cwd ?? t.tmpdir(),
  stderr: 'pipe',
});
transport.stderr.setEncoding('utf8');
transport.stderr.on('data', (chunk) => (stderrText += chunk));

const client = new sdk.Client({ name: 'veltrane-interop', version: '1.0.0' });
const transportErrors = [];
client.onerror = (e) => transportErrors.push(e.message);
const timeout = { timeout: 10000 };

try {
  await client.connect(transport, timeout);
  t.ok(true, 'connect: initialize accepted (protocol version, capabilities, server info) and initialized sent');
} catch (e) {
  t.ok(false, 'connect', e.message);
  await client.close().catch(() => {});
  finish();
}
const child = transport._process;
const exited = new Promise((resolve) => {
  if (child.exitCode !== null || child.signalCode !== null) resolve({ code: child.exitCode, signal: child.signalCode });
  else child.once('exit', (code, signal) => resolve({ code, signal }));
});

t.ok(client.getServerCapabilities()?.tools !== undefined, 'the server announces tools', client.getServerCapabilities());
if (entry.serverInfo) t.equal(client.getServerVersion(), entry.serverInfo, 'server info');

try {
  t.equal(await client.ping(timeout), {}, 'ping: an empty result');
} catch (e) {
  t.ok(false, 'ping', e.message);
}

// listTools: the SDK checks every descriptor (an inputSchema of type "object").
let tools = [];
try {
  tools = (await client.listTools(undefined, timeout)).tools;
  t.ok(tools.length > 0, `listTools: ${tools.length} tools accepted by the client`);
} catch (e) {
  t.ok(false, 'listTools', e.message);
}
const golden = path.join(here, '..', 'golden', `${name}.tools.json`);
if (fs.existsSync(golden)) {
  const expected = JSON.parse(fs.readFileSync(golden, 'utf8')).tools;
  t.equal(
    tools.map((tool) => [tool.name, tool.inputSchema]),
    expected.map((tool) => [tool.name, tool.inputSchema]),
    'the client reads the names and input schemas of the golden tool list',
  );
}

async function runCheck(call, label, result) {
  if (!call.check) return;
  try {
    await call.check(t, result, setup);
  } catch (e) {
    t.ok(false, `${label}: check`, e.stack);
  }
}

for (const call of entry.calls) {
  const label = `callTool ${call.tool}${call.label ? ` (${call.label})` : ''}`;
  let result;
  try {
    result = await client.callTool({ name: call.tool, arguments: call.arguments ?? {} }, undefined, timeout);
  } catch (e) {
    t.ok(false, label, e.message);
    continue;
  }
  t.ok(true, `${label}: result accepted by the client`);
  await runCheck(call, label, result);
}

t.equal(transportErrors, [], 'no message the client could not read (every stdout line is JSON-RPC)');

// End of input: the client closes the server's stdin, waits up to 2 s for it
// to exit, then sends SIGTERM. The core keeps reading after end of input
// (it waits for a reconnect, polling each second), so a connector of the
// core outlives the grace and ends by the signal; an entry says otherwise
// where its deliverable exits by itself.
const closing = Date.now();
await client.close();
const status = await exited;
const expectedExit = entry.exitAtEnd ?? { code: null, signal: 'SIGTERM' };
t.equal(status, expectedExit, `end of input: the client closes the server (${Date.now() - closing} ms)`);
for (const f of fakes) await f.stop();
finish();
