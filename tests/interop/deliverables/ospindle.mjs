// ospindle (GitHub) against a fake GitHub API.
import { json } from '../fake_http.mjs';

export const serverInfo = { name: 'github-server', version: '1.1.0' };

const repo = { id: 7, full_name: 'octo/hello', private: false, description: 'caf\u00e9 \u2615' };

export async function setup(t) {
  const github = await t.fake();
  github.on('GET', '/repos/octo/hello', json(repo));
  github.on('GET', '/repos/octo/gone', json({ message: 'Not Found' }, 404));
  return { github, env: { GITHUB_TOKEN: 'ghp_test', GITHUB_API_BASE: github.base } };
}

export const calls = [
  {
    tool: 'gh_get_repo',
    arguments: { owner: 'octo', repo: 'hello' },
    check(t, result, { github }) {
      // Non-ASCII text travels as \u escapes in the reply line; the client reads the characters back.
      t.equal(t.jsonText(result), repo, 'the repository reaches the client as indented JSON text');
      t.equal(result.isError, undefined, 'a success is no failure');
      const sent = github.find('GET', '/repos/octo/hello')[0];
      t.equal(sent?.headers.authorization, 'Bearer ghp_test', 'one request with the token');
    },
  },
  {
    tool: 'gh_get_repo',
    label: 'a repository GitHub does not know',
    arguments: { owner: 'octo', repo: 'gone' },
    check: (t, result) =>
      t.failed(result, '{\n  "ok": false,\n  "error": {\n    "message": "Not Found"\n  }\n}', 'a 404', { exact: true }),
  },
  {
    tool: 'gh_get_repo',
    label: 'missing argument',
    arguments: { owner: 'octo' },
    check: (t, result) => t.failed(result, "Tool execution failed: 'repo'", 'a missing argument', { exact: true }),
  },
];
