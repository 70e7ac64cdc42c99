// gaubrey (Linear) against a fake GraphQL endpoint.
import { json, text } from '../fake_http.mjs';

export const serverInfo = { name: 'linear-server', version: '1.0.0' };

const project = { data: { project: { id: 'p1', name: 'Launch', progress: 0.5, issues: { nodes: [] } } } };

export async function setup(t) {
  const linear = await t.fake();
  // A project id "broken" meets a maintenance page instead of JSON.
  linear.on('POST', '/graphql', (r) =>
    r.json().variables.projectId === 'broken' ? text('<html>maintenance</html>', 200, 'text/html') : json(project),
  );
  return { linear, env: { LINEAR_API_KEY: 'lin_api_k3y', LINEAR_API_BASE: `${linear.base}/graphql` } };
}

export const calls = [
  {
    tool: 'linear_project_progress',
    arguments: { project_id: 'p1' },
    check(t, result, { linear }) {
      t.equal(t.jsonText(result), project, 'the GraphQL answer reaches the client as indented JSON text');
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
];
