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

// Rows, statuses and the server's errors all come back as text items; a
// statement the database refuses is a failed call.
const text = (value) => [{ type: 'text', text: value }];

// A success carries no isError.
const succeeded = (t, result, label) =>
  t.ok(result.isError === undefined || result.isError === false, `${label}: the client reads a success`, result);

export const calls = [
  {
    tool: 'postgres_execute_query',
    arguments: { query: 'SELECT username FROM users ORDER BY id' },
    check: (t, result) => {
      t.equal(result.content, text("\u2705 [{'username': 'alice'}, {'username': 'bob'}, {'username': 'carol'}]"), 'the rows');
      succeeded(t, result, 'the rows');
    },
  },
  {
    tool: 'postgres_execute_query',
    label: 'a statement without rows',
    arguments: { query: 'CREATE TEMP TABLE interop_t (x int)' },
    check: (t, result) => {
      t.equal(result.content, text('\u2705 CREATE TABLE'), 'the command status');
      succeeded(t, result, 'the command status');
    },
  },
  {
    tool: 'postgres_execute_query',
    label: 'a statement the database refuses',
    arguments: { query: 'SELECT * FROM no_such_table' },
    check: (t, result) =>
      t.failed(result, 'error: relation "no_such_table" does not exist', 'a refused statement', { exact: true }),
  },
  {
    tool: 'postgres_execute_query',
    label: 'no query',
    arguments: {},
    check: (t, result) => t.failed(result, 'Query string required', 'no query', { exact: true }),
  },
  {
    tool: 'postgres_nl_query',
    label: 'a question that is not text',
    arguments: { question: 7 },
    check: (t, result) =>
      t.failed(
        result,
        "Tool execution failed: Argument 'question' has incorrect type (expected string, got integer)",
        'a question that is not text',
        { exact: true },
      ),
  },
];
