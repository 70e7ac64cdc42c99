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

// Every answer is one text item; lists and documents as indented JSON text.
export const calls = [
  {
    tool: 'mongodb_insert_document',
    arguments: { collection: 'items', document: { name: 'pen', qty: 3 } },
    check(t, result) {
      const text = result.content[0]?.text ?? '';
      t.ok(result.success === true && /^Inserted document ID: [0-9a-f]{24}$/.test(text), 'the inserted id as text', result);
      t.ok(!result.isError, 'the client reads a success', result);
    },
  },
  {
    tool: 'mongodb_find_documents',
    arguments: { collection: 'items', query: { name: 'pen' } },
    check(t, result) {
      const found = t.jsonText(result);
      t.equal(result.content[0]?.type, 'text', 'a text item');
      t.ok(/^[0-9a-f]{24}$/.test(found?.[0]?._id?.$oid ?? ''), 'the id in relaxed Extended JSON', found);
      t.equal(found?.map(({ _id, ...rest }) => rest), [{ name: 'pen', qty: 3 }], 'the documents');
    },
  },
  {
    tool: 'mongodb_list_collections',
    arguments: {},
    check: (t, result) => t.equal(result.content, [{ type: 'text', text: '[\n  "items"\n]' }], 'the collection names'),
  },
  {
    tool: 'mongodb_find_documents',
    label: 'missing argument',
    arguments: {},
    check: (t, result) => t.failed(result, "error: 'collection'", 'the error item', { exact: true }),
  },
  {
    tool: 'mongodb_find_documents',
    label: 'a filter the database refuses',
    arguments: { collection: 'items', query: { name: { $regex: '(' } } },
    check: (t, result) =>
      t.failed(result, 'error: Invalid regular expression: /(/: Unterminated group', 'a filter the database refuses', {
        exact: true,
      }),
  },
];
