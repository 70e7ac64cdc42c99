// wombrel (Trello) against a fake Trello API.
import { json } from '../fake_http.mjs';

export const serverInfo = { name: 'trello-server', version: '1.1.0' };

const board = { id: 'b1', name: 'Roadmap', desc: '', url: 'https://trello.example/b/b1', prefs: {} };

export async function setup(t) {
  const trello = await t.fake();
  trello.on('GET', '/boards/b1', json(board));
  return { trello, env: { TRELLO_KEY: 'k3y', TRELLO_TOKEN: 't0ken', TRELLO_API_BASE: trello.base } };
}

export const calls = [
  {
    tool: 'trello_get_board',
    arguments: { board_id: 'b1' },
    check(t, result, { trello }) {
      t.equal(t.jsonText(result), board, 'the board reaches the client as indented JSON text');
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
    label: 'no board',
    arguments: {},
    check: (t, result) => t.equal(result.content, [{ type: 'text', text: 'Missing board_id' }], 'a plain text answer'),
  },
];
