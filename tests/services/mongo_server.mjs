// Starts the in-memory MongoDB wire server for the tests on 127.0.0.1 with an
// ephemeral port, writes the port to the file named by the first argument
// once it accepts connections, and stops on SIGTERM or SIGINT.
import { rename, writeFile } from 'node:fs/promises';
import { congodb } from '@push.rocks/smartmongo';

const portFile = process.argv[2];
if (!portFile) {
  console.error('usage: node mongo_server.mjs <port file>');
  process.exit(2);
}

const server = new congodb.CongoServer({ host: '127.0.0.1', port: 0, storage: 'memory' });
await server.start();
const { port } = server.server.address();

// Written under another name first, so that a reader never sees half a number.
await writeFile(`${portFile}.tmp`, `${port}\n`);
await rename(`${portFile}.tmp`, portFile);

let stopping = false;
const stop = async () => {
  if (stopping) return;
  stopping = true;
  await server.stop();
  process.exit(0);
};
process.on('SIGTERM', stop);
process.on('SIGINT', stop);
