// lumaric (Discord REST) against a fake Discord API.
import { json } from '../fake_http.mjs';

export const serverInfo = { name: 'discord-server', version: '1.0.0' };

const message = { id: 'm1', channel_id: '42', content: 'hi' };

export async function setup(t) {
  const discord = await t.fake();
  discord.on('POST', '/api/v10/channels/42/messages', json(message));
  discord.on('GET', '/api/v10/channels/42/messages', json([message]));
  discord.on('POST', '/api/v10/channels/404/messages', json({ message: 'Unknown Channel', code: 10003 }, 404));
  return { discord, env: { DISCORD_BOT_TOKEN: 'bot-tok', DISCORD_API_BASE: `${discord.base}/api/v10` } };
}

export const calls = [
  {
    tool: 'discord_send_message',
    arguments: { channel_id: '42', message: 'hi' },
    check(t, result, { discord }) {
      t.equal(t.jsonText(result), message, 'the created message reaches the client as indented JSON text');
      t.ok(!result.isError, 'the client reads a success', result);
      const sent = discord.find('POST', '/api/v10/channels/42/messages')[0];
      t.equal(sent?.json(), { content: 'hi' }, 'one POST with the message as content');
      t.equal(sent?.headers.authorization, 'Bot bot-tok', 'the bot token');
    },
  },
  {
    tool: 'discord_read_messages',
    arguments: { channel_id: '42', limit: 1 },
    check(t, result, { discord }) {
      t.equal(t.jsonText(result), [message], 'the messages');
      t.equal(discord.find('GET', '/api/v10/channels/42/messages')[0]?.query.get('limit'), '1', 'the limit as a query field');
    },
  },
  {
    tool: 'discord_send_message',
    label: 'an unknown channel',
    arguments: { channel_id: '404', message: 'hi' },
    check(t, result, { discord }) {
      const error = `Client error '404 Not Found' for url '${discord.base}/api/v10/channels/404/messages'`;
      t.failed(result, JSON.stringify({ error }, null, 2), 'an unknown channel', { exact: true });
    },
  },
  {
    tool: 'discord_read_messages',
    label: 'a limit that is not a number',
    arguments: { channel_id: '42', limit: 'ten' },
    check: (t, result) => t.failed(result, 'Tool execution failed: ', 'a limit that is not a number'),
  },
];
