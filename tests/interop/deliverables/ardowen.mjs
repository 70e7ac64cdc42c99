// ardowen (Jira) against a fake Jira site.
import { json } from '../fake_http.mjs';

export const serverInfo = { name: 'jira-server', version: '1.0.0' };

const issues = { issues: [{ key: 'OPS-1' }, { key: 'OPS-2' }], isLast: true };

export async function setup(t) {
  const jira = await t.fake();
  jira.on('GET', '/rest/api/3/search/jql', json(issues));
  jira.on('POST', '/rest/api/3/issue', json({ id: '10001', key: 'OPS-3' }, 201));
  return {
    jira,
    env: { JIRA_API_TOKEN: 'tok-123', JIRA_EMAIL: 'me@example.com', JIRA_PROJECT_KEY: 'OPS', JIRA_API_BASE: jira.base },
  };
}

export const calls = [
  {
    tool: 'jira_project_progress',
    arguments: { project_key: 'OPS' },
    check(t, result, { jira }) {
      t.equal(t.jsonText(result), issues, 'the search answer reaches the client as indented JSON text');
      t.equal(jira.find('GET', '/rest/api/3/search/jql')[0]?.query.get('jql'), 'project = "OPS"', 'one search with the JQL');
    },
  },
  {
    tool: 'jira_create_ticket',
    arguments: { summary: 'S', description: 'D' },
    check(t, result, { jira }) {
      t.equal(t.jsonText(result), { id: '10001', key: 'OPS-3' }, 'the created issue');
      t.equal(jira.find('POST', '/rest/api/3/issue')[0]?.json().fields.project, { key: 'OPS' }, 'the configured project');
    },
  },
  {
    tool: 'jira_create_ticket',
    label: 'missing argument',
    arguments: { summary: 'S' },
    check: (t, result) => t.failed(result, "Tool execution failed: 'description'", 'a missing argument', { exact: true }),
  },
];
