// ferralis (MongoDB) against the MongoDB wire server that
// tests/services/mongo.sh starts; a database of its own for each run.
export const needs = ['VELTRANE_TEST_MONGO_URI'];

export const serverInfo = { name: 'mongodb-server', version: '1.0.0' };

export async function setup() {
  return {
    env: {
      MONGO_URI: process.env.VELTRANE_TEST_MONGO_URI,
      MONGO_DB_NAME: `interop_${process.pid}_${Date.now()}`,
    },
  };
}

// Listing collections and finding documents answer with a content item of
// type "json" ({"type": "json", "json": [...]}, or "text" holding an array).
// "json" is none of the MCP content types, so the SDK's result schema
// rejects the whole result: the client raises a validation error and the
// documents never reach the host. Inserting answers with a text item, which
// the client takes.
const refusedContent = 'invalid_union at content.0';

export const calls = [
  {
    tool: 'mongodb_insert_document',
    arguments: { collection: 'items', document: { name: 'pen', qty: 3 } },
    check(t, result) {
      const text = result.content[0]?.text ?? '';
      t.ok(result.success === true && /^Inserted document ID: [0-9a-f]{24}$/.test(text), 'the inserted id as text', result);
    },
  },
  {
    tool: 'mongodb_find_documents',
    arguments: { collection: 'items', query: { name: 'pen' } },
    refused: refusedContent,
    check: async (t) =>
      t.ok(
        await t.waitStderr('"name": "pen", "qty": 3}]}], "timestamp"'),
        'the document the server sent (its reply echo on standard error)',
      ),
  },
  {
    tool: 'mongodb_list_collections',
    arguments: {},
    refused: refusedContent,
    check: async (t) =>
      t.ok(await t.waitStderr('"content": [{"type": "json", "text": ["items"]}]'), 'the collections the server sent'),
  },
];
