// halvery (PostgreSQL) against the test PostgreSQL server that
// tests/services/postgres.sh starts (the demo tables).
export const needs = ['VELTRANE_TEST_PG_HOST', 'VELTRANE_TEST_PG_PORT', 'VELTRANE_TEST_PG_USER', 'VELTRANE_TEST_PG_DB'];

export const serverInfo = { name: 'postgres-server', version: '1.0.0' };

export async function setup() {
  const e = process.env;
  return {
    env: {
      POSTGRES_HOST: e.VELTRANE_TEST_PG_HOST,
      POSTGRES_PORT: e.VELTRANE_TEST_PG_PORT,
      POSTGRES_USER: e.VELTRANE_TEST_PG_USER,
      POSTGRES_PASSWORD: e.VELTRANE_TEST_PG_PASSWORD ?? '',
      POSTGRES_DB: e.VELTRANE_TEST_PG_DB,
    },
  };
}

// This connector answers every query with a content item of type "json"
// holding a text ({"type": "json", "text": "✅ [...]"}). "json" is none of
// the MCP content types (text, image, audio, resource_link, resource), so
// the SDK's result schema rejects the whole result: the client raises a
// validation error and the rows never reach the host.
const refusedContent = 'invalid_union at content.0';

export const calls = [
  {
    tool: 'postgres_execute_query',
    arguments: { query: 'SELECT username FROM users ORDER BY id' },
    refused: refusedContent,
    check: async (t) =>
      t.ok(
        await t.waitStderr(
          String.raw`"content": [{"type": "json", "text": "\u2705 [{'username': 'alice'}, {'username': 'bob'}, {'username': 'carol'}]"}]`,
        ),
        'the rows the server sent (its reply echo on standard error)',
      ),
  },
  {
    tool: 'postgres_execute_query',
    label: 'a server error',
    arguments: { query: 'SELECT * FROM no_such_table' },
    refused: refusedContent,
    check: async (t) =>
      t.ok(
        await t.waitStderr(String.raw`"content": [{"type": "json", "text": "error: relation \"no_such_table\" does not exist"}]`),
        'the server error the server sent',
      ),
  },
];
