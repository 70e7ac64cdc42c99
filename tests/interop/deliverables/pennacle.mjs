// pennacle (Slack) against a fake Slack Web API.
import { json } from '../fake_http.mjs';

export const serverInfo = { name: 'slack-connector', version: '1.0.0' };

const channels = { ok: true, channels: [{ id: 'C1', name: 'general' }], response_metadata: { next_cursor: '' } };
const posted = { ok: true, channel: 'C1', ts: '1700000000.000100' };

export async function setup(t) {
  const slack = await t.fake();
  slack.on('GET', '/api/conversations.list', json(channels));
  slack.on('POST', '/api/chat.postMessage', json(posted));
  slack.on('POST', '/api/reactions.add', json({ ok: false, error: 'channel_not_found' }));
  return { slack, env: { SLACK_BOT_TOKEN: 'xoxb-test', TEAM_ID: 'T1', SLACK_API_BASE: `${slack.base}/api` } };
}

export const calls = [
  {
    tool: 'slack_list_channels',
    arguments: { limit: 5 },
    check(t, result, { slack }) {
      t.equal(t.jsonText(result), { success: true, data: channels, status_code: 200, endpoint: 'conversations.list' }, 'the channel list reaches the client as indented JSON text');
      const sent = slack.find('GET', '/api/conversations.list')[0];
      t.equal([sent?.query.get('limit'), sent?.headers.authorization], ['5', 'Bearer xoxb-test'], 'one request with the limit and the token');
    },
  },
  {
    tool: 'slack_post_message',
    arguments: { channel_id: 'C1', text: 'h\u00e9llo \ud83d\udc4b' },
    check(t, result, { slack }) {
      t.equal(t.jsonText(result), { success: true, data: posted, status_code: 200, endpoint: 'chat.postMessage' }, 'the posted message');
      t.equal(result.isError, undefined, 'a success is no failure');
      t.equal(slack.find('POST', '/api/chat.postMessage')[0]?.json(), { channel: 'C1', text: 'h\u00e9llo \ud83d\udc4b' }, 'the text arrives intact');
    },
  },
  {
    tool: 'slack_add_reaction',
    label: 'a channel Slack does not know',
    arguments: { channel_id: 'C404', timestamp: '1700000000.000100', reaction: 'eyes' },
    check(t, result) {
      const reply = { success: true, data: { ok: false, error: 'channel_not_found' }, status_code: 200, endpoint: 'reactions.add' };
      t.failed(result, JSON.stringify(reply, null, 2), "Slack's refusal", { exact: true });
    },
  },
  {
    tool: 'slack_list_channels',
    label: 'a limit that is not a number',
    arguments: { limit: 'ten' },
    check: (t, result) => t.failed(result, 'Tool execution failed: ', 'a limit that is not a number'),
  },
  {
    tool: 'slack_lookup',
    label: 'a tool outside the table',
    arguments: {},
    check: (t, result) => t.failed(result, 'Unknown tool: slack_lookup', 'a tool outside the table', { exact: true }),
  },
];
