// What the agent's tests share: a port on 127.0.0.1 that was free a moment
// ago (a test that binds it must be ready to find it taken meanwhile).
import { createServer } from 'node:net';

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}
