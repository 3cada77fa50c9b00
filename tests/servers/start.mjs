// Starts every loopback test server in this folder (files named *-server.mjs) as a detached
// background process, waits until each has written its port file into the state folder, and
// exits. stop.mjs ends them. Used as ctest fixtures (servers.start / servers.stop).
//
//   node start.mjs <stateDir>
//
// Each server listens on 127.0.0.1 with a port chosen by the system and writes
// <stateDir>/<name>.port; its output goes to <stateDir>/<name>.log.
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const stateDir = path.resolve(process.argv[2] ?? 'servers');

// End servers of an earlier run first.
try {
  execFileSync(process.execPath, [path.join(here, 'stop.mjs'), stateDir], { stdio: 'inherit' });
} catch {}
fs.rmSync(stateDir, { recursive: true, force: true });
fs.mkdirSync(stateDir, { recursive: true });

// A throwaway self-signed certificate for the HTTPS servers of this run.
execFileSync('openssl', [
  'req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '2', '-subj', '/CN=127.0.0.1',
  '-addext', 'subjectAltName=IP:127.0.0.1,DNS:localhost',
  '-keyout', path.join(stateDir, 'tls-key.pem'), '-out', path.join(stateDir, 'tls-cert.pem'),
], { stdio: 'ignore' });

const servers = fs.readdirSync(here).filter((f) => f.endsWith('-server.mjs')).sort();
const pids = [];
for (const file of servers) {
  const name = file.replace(/-server\.mjs$/, '');
  const log = fs.openSync(path.join(stateDir, `${name}.log`), 'a');
  const child = spawn(process.execPath, [path.join(here, file), stateDir], {
    detached: true,
    stdio: ['ignore', log, log],
  });
  child.unref();
  pids.push(child.pid);
  fs.closeSync(log);
}
fs.writeFileSync(path.join(stateDir, 'pids'), pids.join('\n'));

const deadline = Date.now() + 20000;
for (const file of servers) {
  const name = file.replace(/-server\.mjs$/, '');
  const portFile = path.join(stateDir, `${name}.port`);
  while (!fs.existsSync(portFile)) {
    if (Date.now() > deadline) {
      console.error(`server ${name} did not start; its log:\n` +
        fs.readFileSync(path.join(stateDir, `${name}.log`), 'utf8'));
      process.exit(1);
    }
    await new Promise((r) => setTimeout(r, 50));
  }
  console.log(`${name} listening on 127.0.0.1:${fs.readFileSync(portFile, 'utf8').trim()}`);
}
