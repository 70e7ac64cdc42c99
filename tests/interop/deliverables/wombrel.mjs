// wombrel (Trello) against a fake Trello API.
import { json } from '../fake_http.mjs';

export const serverInfo = { name: 'trello-server', version: '1.1.0' };

const board = { id: 'b1', name: 'Roadmap', desc: '', url: 'https://trello.example/b/b1', prefs: {} };

export async function setup(t) {
  const trello = await t.fake();
  trello.on('GET', '/boards/b1', json(board));
  trello.on('GET', '/boards/gone', json({ message: 'board not found' }, 404));
  return { trello, env: { TRELLO_KEY: 'k3y', TRELLO_TOKEN: 't0ken', TRELLO_API_BASE: trello.base } };
}

export const calls = [
  {
    tool: 'trello_get_board',
    arguments: { board_id: 'b1' },
    check(t, result, { trello }) {
      t.equal(t.jsonText(result), board, 'the board reaches the client as indented JSON text');
      t.ok(!result.isError, 'the client reads a success', result);
      const q = trello.find('GET', '/boards/b1')[0]?.query;
      t.equal(
        [q?.get('fields'), q?.get('key'), q?.get('token')],
        ['id,name,desc,url,prefs', 'k3y', 't0ken'],
        'one request with the fields and the credentials as query fields',
      );
    },
  },
  {
    tool: 'trello_get_board',
    label: 'an error status',
    arguments: { board_id: 'gone' },
    check(t, result, { trello }) {
      const error = `Client error '404 Not Found' for url '${trello.base}/boards/gone'`;
      t.failed(result, JSON.stringify({ ok: false, error }, null, 2), 'an error status', { exact: true });
    },
  },
  {
    tool: 'trello_get_board',
    label: 'no board',
    arguments: {},
    check: (t, result) => t.failed(result, 'Missing board_id', 'no board', { exact: true }),
  },
];
