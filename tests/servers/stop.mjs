// Ends the test servers that start.mjs left running for a state folder.
import fs from 'node:fs';
import path from 'node:path';

const stateDir = path.resolve(process.argv[2] ?? 'servers');
const pidFile = path.join(stateDir, 'pids');
if (fs.existsSync(pidFile)) {
  for (const pid of fs.readFileSync(pidFile, 'utf8').split('\n').filter(Boolean)) {
    try {
      process.kill(Number(pid), 'SIGTERM');
    } catch {}
  }
  fs.rmSync(pidFile);
  console.log('test servers stopped');
}
