// Smoke test with the MCP Inspector's command line (mcp-inspector --cli)
// against the Jira connector and a fake Jira site: tools/list and one
// tools/call, each a separate Inspector run.
//
// usage: node inspector_smoke.mjs <path to the built ardowen>
// Exit status: 0 passed, 1 failed, 77 skipped (the Inspector is not installed).
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { FakeService, json } from './fake_http.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const program = process.argv[2];
const inspector = path.join(here, '..', 'node_modules', '@modelcontextprotocol', 'inspector', 'cli', 'build', 'cli.js');
if (!fs.existsSync(inspector)) {
  console.log('skipped: @modelcontextprotocol/inspector is not installed (npm ci in tests/)');
  process.exit(77);
}

let passed = 0;
let failed = 0;
function ok(condition, label, detail) {
  if (condition) passed++;
  else failed++;
  console.log(`${condition ? 'ok' : 'not ok'} - ${label}${condition || detail === undefined ? '' : `: ${detail}`}`);
}

const jira = await new FakeService().start();
const issues = { total: 1, issues: [{ key: 'OPS-1' }] };
jira.on('GET', '/rest/api/3/search/jql', json(issues));
const settings = { JIRA_API_TOKEN: 'tok-123', JIRA_EMAIL: 'me@example.com', JIRA_PROJECT_KEY: 'OPS', JIRA_API_BASE: jira.base };

// One Inspector run; resolves with its parsed standard output. The CLI
// loads a large module tree, which takes several times longer on a loaded
// machine, so its time limit is generous.
function inspect(...methodArgs) {
  const args = [inspector, '--cli', program];
  for (const [k, v] of Object.entries(settings)) args.push('-e', `${k}=${v}`);
  args.push(...methodArgs);
  return new Promise((resolve) => {
    const started = Date.now();
    execFile(process.execPath, args, { timeout: 90000, maxBuffer: 1 << 24 }, (error, stdout, stderr) => {
      let parsed = null;
      try {
        parsed = JSON.parse(stdout);
      } catch {
        // reported below
      }
      resolve({ error, stdout, stderr, parsed, ms: Date.now() - started });
    });
  });
}

const [list, call] = await Promise.all([
  inspect('--method', 'tools/list'),
  inspect('--method', 'tools/call', '--tool-name', 'jira_project_progress', '--tool-arg', 'project_key=OPS'),
]);

ok(!list.error && list.parsed, `inspector tools/list ran (${list.ms} ms)`, list.error?.message ?? list.stdout);
ok(
  list.parsed?.tools?.map((t) => t.name).join(',') ===
    'jira_create_ticket,jira_update_status,jira_list_sprint_issues,jira_manage_sprint,jira_project_progress',
  'inspector lists the five Jira tools',
  list.stdout,
);
ok(!call.error && call.parsed, `inspector tools/call ran (${call.ms} ms)`, call.error?.message ?? call.stdout);
let text = null;
try {
  text = JSON.parse(call.parsed.content[0].text);
} catch {
  // reported below
}
ok(JSON.stringify(text) === JSON.stringify(issues), 'inspector shows the search answer as the text content', call.stdout);
// The Inspector prints the whole result: the family's extra envelope fields travel with it.
ok(call.parsed?.success === true && call.parsed?.tool === 'jira_project_progress', 'the envelope fields pass through', call.stdout);
ok(jira.find('GET', '/rest/api/3/search/jql').length === 1, 'one search reached the fake site');

if (failed) {
  console.log('--- inspector standard error ---');
  console.log((list.stderr + call.stderr).slice(-4000));
}
await jira.stop();
console.log(`inspector: ${passed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
