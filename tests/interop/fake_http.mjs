// A fake web service for the interoperability tests: a real HTTP server on
// 127.0.0.1 with an ephemeral port that records every request and answers
// from a script of routes.
import http from 'node:http';

// Reply helpers: a route's answer is one of these or a function of the request.
export const json = (body, status = 200, headers = {}) => ({
  status,
  body: JSON.stringify(body),
  headers: { 'content-type': 'application/json', ...headers },
});
export const text = (body, status = 200, contentType = 'text/plain') => ({
  status,
  body,
  headers: { 'content-type': contentType },
});
export const empty = (status = 204) => ({ status, body: '', headers: {} });

export class FakeService {
  constructor() {
    this.routes = [];  // [{method, path, reply}] matched in order; "*" method, path ending in "*" is a prefix
    this.requests = [];
    this.fallback = json({ message: 'no route' }, 404);
    this.server = http.createServer((req, res) => this.#answer(req, res));
  }

  async start() {
    await new Promise((resolve, reject) => {
      this.server.once('error', reject);
      this.server.listen(0, '127.0.0.1', resolve);
    });
    this.base = `http://127.0.0.1:${this.server.address().port}`;
    return this;
  }

  async stop() {
    this.server.closeAllConnections();
    await new Promise((resolve) => this.server.close(resolve));
  }

  on(method, path, reply) {
    this.routes.push({ method, path, reply });
    return this;
  }

  // The recorded requests for one method and path (query excluded).
  find(method, path) {
    return this.requests.filter((r) => r.method === method && r.path === path);
  }

  #match(method, path) {
    return this.routes.find(
      (r) =>
        (r.method === '*' || r.method === method) &&
        (r.path.endsWith('*') ? path.startsWith(r.path.slice(0, -1)) : path === r.path),
    );
  }

  #answer(req, res) {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const target = req.url;
      const q = target.indexOf('?');
      const recorded = {
        method: req.method,
        target,
        path: q < 0 ? target : target.slice(0, q),
        query: new URLSearchParams(q < 0 ? '' : target.slice(q + 1)),
        headers: req.headers,
        body: Buffer.concat(chunks).toString('utf8'),
      };
      recorded.json = () => JSON.parse(recorded.body);
      this.requests.push(recorded);
      const route = this.#match(recorded.method, recorded.path);
      let reply = route ? route.reply : this.fallback;
      if (typeof reply === 'function') reply = reply(recorded);
      res.writeHead(reply.status, reply.headers);
      res.end(reply.body);
    });
  }
}
