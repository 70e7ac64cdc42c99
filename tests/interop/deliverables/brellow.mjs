// brellow (the Discord bot server) against a fake Discord REST API; its
// gateway address is a loopback port nothing listens on, so the gateway
// start fails beside a server that keeps serving.
import net from 'node:net';

import { json } from '../fake_http.mjs';

// Three base64url segments, the first the bot's numeric id: the format the server checks.
const token = `${Buffer.from('123456789012345678').toString('base64url')}.GaBcDe.${'x'.repeat(38)}`;

// Discord ids are numeric strings: the server matches a server or channel by id only then.
const guild = { id: '111', name: 'Home' };
const channel = { id: '222', name: 'general', type: 0 };
const messages = [{ id: 'm2', content: 'h\u00e9', timestamp: '2025-01-01T00:00:00Z', author: { username: 'ann', discriminator: '0001' } }];

async function refusedPort() {
  const server = net.createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

export const serverInfo = { name: 'discord', version: '1.0.0' };

// The server does not end at end of input either; the client's SIGTERM after
// its grace starts the server's graceful shutdown, which ends with status 0.
export const exitAtEnd = { code: 0, signal: null };

export async function setup(t) {
  const discord = await t.fake();
  discord.on('GET', '/api/v10/users/@me', json({ id: '123456789012345678', username: 'bot', discriminator: '0042' }));
  discord.on('GET', '/api/v10/users/@me/guilds', json([guild]));
  discord.on('GET', '/api/v10/guilds/111/channels', json([channel, { id: '333', name: 'locked', type: 0 }, { id: '444', name: 'moved', type: 0 }]));
  discord.on('POST', '/api/v10/channels/222/messages', json({ id: 'm1' }));
  discord.on('POST', '/api/v10/channels/333/messages', json({ message: 'Missing Permissions', code: 50013 }, 403));
  // A redirect is not followed: the message was not posted.
  discord.on('POST', '/api/v10/channels/444/messages', json({ message: 'moved' }, 302, { location: '/elsewhere' }));
  discord.on('GET', '/api/v10/channels/222/messages', json(messages));
  return {
    discord,
    env: {
      DISCORD_BOT_TOKEN: token,
      DISCORD_API_BASE: `${discord.base}/api/v10`,
      DISCORD_GATEWAY_URL: `ws://127.0.0.1:${await refusedPort()}/?v=10&encoding=json`,
    },
  };
}

export const calls = [
  {
    tool: 'send-message',
    arguments: { channel: 'general', message: 'hi' },
    check(t, result, { discord }) {
      t.equal(result.content, [{ type: 'text', text: 'Message sent successfully to #general in Home. Message ID: m1' }], 'the confirmation');
      t.ok(!result.isError, 'the client reads a success', result);
      t.equal(discord.find('POST', '/api/v10/channels/222/messages')[0]?.json(), { content: 'hi' }, 'one post to the channel found by name');
      t.equal(discord.find('POST', '/api/v10/channels/222/messages')[0]?.headers.authorization, `Bot ${token}`, 'the bot token');
    },
  },
  {
    tool: 'read-messages',
    arguments: { channel: '222', limit: 1 },
    check(t, result) {
      t.equal(
        t.jsonText(result),
        [{ channel: '#general', server: 'Home', author: 'ann#0001', content: 'h\u00e9', timestamp: '2025-01-01T00:00:00Z' }],
        'the messages, formatted',
      );
    },
  },
  {
    tool: 'send-message',
    label: 'an error status',
    arguments: { channel: 'locked', message: 'hi' },
    check: (t, result) =>
      t.failed(result, 'Tool execution failed: Discord API error 403: Missing Permissions', 'an error status', { exact: true }),
  },
  {
    tool: 'send-message',
    label: 'a redirect',
    arguments: { channel: 'moved', message: 'hi' },
    check: (t, result) => {
      t.failed(result, "Tool execution failed: Discord API error 302: Redirect response '302 Found' for url '", 'a redirect');
      t.ok(
        result.content?.[0]?.text?.endsWith("/api/v10/channels/444/messages' to '/elsewhere'"),
        'a redirect: the failure names where it pointed',
        result,
      );
    },
  },
  {
    tool: 'send-message',
    label: 'an unknown channel',
    arguments: { channel: 'nowhere', message: 'hi' },
    check: (t, result) =>
      t.failed(result, 'Tool execution failed: Channel "nowhere" not found in server "Home". Available channels: ', 'an unknown channel'),
  },
];
