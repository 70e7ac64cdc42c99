// gaubrey (Linear) against a fake GraphQL endpoint.
import { json, text } from '../fake_http.mjs';

export const serverInfo = { name: 'linear-server', version: '1.0.0' };

const project = { data: { project: { id: 'p1', name: 'Launch', progress: 0.5, issues: { nodes: [] } } } };
const notFound = { data: null, errors: [{ message: 'Entity not found: Project' }] };

export async function setup(t) {
  const linear = await t.fake();
  // A project id "broken" meets a maintenance page instead of JSON, "denied"
  // an error status, "gone" a GraphQL answer with errors and no data.
  linear.on('POST', '/graphql', (r) => {
    const id = r.json().variables.projectId;
    if (id === 'broken') return text('<html>maintenance</html>', 200, 'text/html');
    if (id === 'denied') return json({ errors: [{ message: 'Authentication required' }] }, 401);
    if (id === 'gone') return json(notFound);
    return json(project);
  });
  return { linear, env: { LINEAR_API_KEY: 'lin_api_k3y', LINEAR_API_BASE: `${linear.base}/graphql` } };
}

export const calls = [
  {
    tool: 'linear_project_progress',
    arguments: { project_id: 'p1' },
    check(t, result, { linear }) {
      t.equal(t.jsonText(result), project, 'the GraphQL answer reaches the client as indented JSON text');
      t.ok(!result.isError, 'the client reads a success', result);
      const sent = linear.find('POST', '/graphql')[0];
      t.equal(sent?.json().variables, { projectId: 'p1' }, 'one GraphQL request with the project as a variable');
      t.equal(sent?.headers.authorization, 'Bearer lin_api_k3y', 'the key as a bearer token');
    },
  },
  {
    tool: 'linear_project_progress',
    label: 'an answer that is not JSON',
    arguments: { project_id: 'broken' },
    check: (t, result) => t.failed(result, 'Tool execution failed: ', 'an answer that is not JSON'),
  },
  {
    tool: 'linear_project_progress',
    label: 'an error status',
    arguments: { project_id: 'denied' },
    check(t, result, { linear }) {
      const error = `Client error '401 Unauthorized' for url '${linear.base}/graphql'`;
      t.failed(result, JSON.stringify({ error }, null, 2), 'an error status', { exact: true });
    },
  },
  {
    tool: 'linear_project_progress',
    label: 'errors and no data',
    arguments: { project_id: 'gone' },
    check: (t, result) => t.failed(result, JSON.stringify(notFound, null, 2), 'errors and no data', { exact: true }),
  },
];
