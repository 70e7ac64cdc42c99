// ardowen (Jira) against a fake Jira site.
import { json } from '../fake_http.mjs';

export const serverInfo = { name: 'jira-server', version: '1.0.0' };

const issues = { issues: [{ key: 'OPS-1' }, { key: 'OPS-2' }], isLast: true };

export async function setup(t) {
  const jira = await t.fake();
  jira.on('GET', '/rest/api/3/search/jql', json(issues));
  jira.on('POST', '/rest/api/3/issue', json({ id: '10001', key: 'OPS-3' }, 201));
  jira.on('GET', '/rest/agile/1.0/board/9/sprint/1/issue', json({ errorMessages: ['Board does not exist'] }, 404));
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
      t.equal(result.isError, undefined, 'a success is no failure');
      t.equal(jira.find('POST', '/rest/api/3/issue')[0]?.json().fields.project, { key: 'OPS' }, 'the configured project');
    },
  },
  {
    tool: 'jira_list_sprint_issues',
    label: 'a board Jira does not know',
    arguments: { board_id: '9', sprint_id: '1' },
    check(t, result, { jira }) {
      const error = `Client error '404 Not Found' for url '${jira.base}/rest/agile/1.0/board/9/sprint/1/issue'`;
      t.failed(result, JSON.stringify({ error }, null, 2), 'a 404', { exact: true });
    },
  },
  {
    tool: 'jira_create_ticket',
    label: 'missing argument',
    arguments: { summary: 'S' },
    check: (t, result) => t.failed(result, "Tool execution failed: 'description'", 'a missing argument', { exact: true }),
  },
];
