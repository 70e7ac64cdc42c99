// tarnwick (Google Drive) against a fake Drive API and a fake OAuth token
// endpoint: the first listing meets the expired token of the token file,
// which is refreshed once and stored; a Drive error status and a missing
// argument reach the client as failed calls.
import fs from 'node:fs';
import path from 'node:path';

import { json } from '../fake_http.mjs';

export const serverInfo = { name: 'gdrive-server', version: '1.1.0' };

const files = { files: [{ id: '1', name: 'caf\u00e9.txt' }] };

export async function setup(t) {
  const drive = await t.fake();
  const oauth = await t.fake();
  drive.on('GET', '/drive/v3/files', (r) =>
    r.headers.authorization === 'Bearer access-new' ? json(files) : json({ error: { code: 401, message: 'expired' } }, 401),
  );
  drive.on('DELETE', '/drive/v3/files/gone', json({ error: { code: 404, message: 'File not found: gone.' } }, 404));
  oauth.on('POST', '/token', json({ access_token: 'access-new', expires_in: 3599 }));
  const dir = t.tmpdir();
  const tokenFile = path.join(dir, 'tokens.json');
  fs.writeFileSync(tokenFile, JSON.stringify({ access_token: 'access-old', refresh_token: 'refresh-1', client_id: 'client-1' }), {
    mode: 0o600,
  });
  return {
    drive,
    oauth,
    cwd: dir,
    tokenFile,
    env: {
      GOOGLE_DRIVE_API_BASE: drive.base,
      GOOGLE_OAUTH_BASE: oauth.base,
      GOOGLE_CLIENT_ID: 'client-1',
      GOOGLE_CLIENT_SECRET: 'client-secret-s3cr3t',
      GOOGLE_TOKEN_FILE: tokenFile,
    },
  };
}

export const calls = [
  {
    tool: 'gdrive_list_files',
    arguments: { page_size: 5 },
    check(t, result, { drive, oauth, tokenFile }) {
      t.equal(t.jsonText(result), files, 'the listing reaches the client as indented JSON text');
      t.equal(result.isError, undefined, 'a listing that happened is no failure');
      t.equal(
        drive.find('GET', '/drive/v3/files').map((r) => [r.headers.authorization, r.query.get('pageSize')]),
        [['Bearer access-old', '5'], ['Bearer access-new', '5']],
        'the expired token is refreshed once and the request repeated',
      );
      t.equal(oauth.find('POST', '/token').length, 1, 'one token refresh');
      const stored = JSON.parse(fs.readFileSync(tokenFile, 'utf8'));
      t.equal(stored.access_token, 'access-new', 'the new token is stored in the token file');
    },
  },
  {
    tool: 'gdrive_delete_file',
    label: 'Drive error status',
    arguments: { file_id: 'gone' },
    check: (t, result, { drive }) =>
      t.failed(
        result,
        `❌ Failed to delete file gone: Client error '404 Not Found' for url '${drive.base}/drive/v3/files/gone'`,
        'a Drive error status',
        { exact: true },
      ),
  },
  {
    tool: 'gdrive_search_files',
    label: 'missing argument',
    arguments: {},
    // The connector's own text for the failure, marked as a failed call.
    check: (t, result) => t.failed(result, "Error searching files: 'query'", 'a missing argument', { exact: true }),
  },
];
