// Serves the built page (ui/dist) on a free loopback port for the Chromium
// benchmarks; the backdrop video is left out so it costs no run anything.

import { createReadStream, existsSync } from 'node:fs';
import { createServer } from 'node:http';
import { dirname, extname, join, normalize } from 'node:path';
import { fileURLToPath } from 'node:url';

export const UI = join(dirname(fileURLToPath(import.meta.url)), '..', '..', 'ui');
const DIST = join(UI, 'dist');
const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.jpg': 'image/jpeg' };

/** The listening server; exits the process when the page is not built. */
export async function serveBuiltPage() {
  if (!existsSync(join(DIST, 'index.html'))) {
    console.error('ui/dist is not built (cd ui && npx vite build)');
    process.exit(1);
  }
  const server = createServer((request, response) => {
    const path = normalize(new URL(request.url, 'http://x').pathname);
    const file = join(DIST, path === '/' ? 'index.html' : path);
    if (!file.startsWith(DIST) || path.endsWith('.mp4') || !existsSync(file)) return response.writeHead(404).end();
    response.writeHead(200, { 'content-type': TYPES[extname(file)] ?? 'application/octet-stream' });
    createReadStream(file).pipe(response);
  });
  await new Promise((done) => server.listen(0, '127.0.0.1', done));
  return server;
}
