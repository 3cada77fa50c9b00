// Shared start-up of a loopback test server: TLS material of the run, listening on a port the
// system picks, and the port file that tells the tests (and start.mjs) where it is.
import fs from 'node:fs';
import path from 'node:path';

export function tlsOptions(stateDir) {
  return {
    key: fs.readFileSync(path.join(stateDir, 'tls-key.pem')),
    cert: fs.readFileSync(path.join(stateDir, 'tls-cert.pem')),
  };
}

export function listen(server, stateDir, name) {
  server.listen(0, '127.0.0.1', () => {
    const { port } = server.address();
    const tmp = path.join(stateDir, `${name}.port.tmp`);
    fs.writeFileSync(tmp, String(port));
    fs.renameSync(tmp, path.join(stateDir, `${name}.port`));
    console.log(`${name}: listening on ${port}`);
  });
  process.on('SIGTERM', () => process.exit(0));
}
