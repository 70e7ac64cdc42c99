// vestory (Notion) against a fake Notion API.
import { json } from '../fake_http.mjs';

export const serverInfo = { name: 'notion-server', version: '1.1.0' };

const found = { object: 'list', results: [{ object: 'page', id: 'p1' }], has_more: false };

export async function setup(t) {
  const notion = await t.fake();
  notion.on('POST', '/v1/search', json(found));
  notion.on('POST', '/v1/databases/gone/query', json({ object: 'error', status: 404, code: 'object_not_found' }, 404));
  return { notion, env: { NOTION_API_KEY: 'secret_test', NOTION_API_BASE: `${notion.base}/v1` } };
}

export const calls = [
  {
    tool: 'notion_search_documentation',
    arguments: { query: 'onboarding', page_size: 3 },
    check(t, result, { notion }) {
      t.equal(t.jsonText(result), found, 'the search answer reaches the client as indented JSON text');
      const sent = notion.find('POST', '/v1/search')[0];
      t.equal(sent?.json(), { query: 'onboarding', page_size: 3 }, 'one search with the query and page size');
      t.equal(sent?.headers.authorization, 'Bearer secret_test', 'the key as a bearer token');
      t.equal(result.isError, undefined, 'a success is no failure');
    },
  },
  {
    tool: 'notion_query_database',
    label: 'a database Notion does not know',
    arguments: { database_id: 'gone' },
    check(t, result, { notion }) {
      const error = `Client error '404 Not Found' for url '${notion.base}/v1/databases/gone/query'`;
      t.failed(result, JSON.stringify({ ok: false, error }, null, 2), 'a 404', { exact: true });
    },
  },
  {
    tool: 'notion_search_documentation',
    label: 'missing argument',
    arguments: {},
    check: (t, result) => t.failed(result, "Tool execution failed: 'query'", 'a missing argument', { exact: true }),
  },
];
