// Stand-in for the Agent's local HTTPS status endpoint (GET /), on a port of its own and, when
// free, on the Agent's default port 8090. The reply comes from the file
// agent-status.json in the state folder, which the stand-in Agent writes when it is ready and
// deletes when it stops, and which tests may write directly:
//   missing file                        → 503 {"status":"starting"}
//   {"reply": {"code": N, "body": "…"}} → status N with that body text
//   any other content                   → 200 with the file's content as the body
import fs from 'node:fs';
import https from 'node:https';
import path from 'node:path';
import { listen, tlsOptions } from './common.mjs';

const stateDir = path.resolve(process.argv[2]);
const statusFile = path.join(stateDir, 'agent-status.json');

function reply(req, res) {
  let code = 503;
  let body = '{"status":"starting"}';
  try {
    const text = fs.readFileSync(statusFile, 'utf8');
    code = 200;
    body = text;
    try {
      const parsed = JSON.parse(text);
      if (parsed && parsed.reply) {
        code = parsed.reply.code;
        body = parsed.reply.body;
      }
    } catch {}
  } catch {}
  res.writeHead(code, { 'Content-Type': 'application/json' });
  res.end(body);
}

listen(https.createServer(tlsOptions(stateDir), reply), stateDir, 'agent-status');

// The Agent's default port too, for runs that cannot choose the port (the silent install, the
// demo). Only when it is free: agent-status-8090.port exists only then.
const fixed = https.createServer(tlsOptions(stateDir), reply);
fixed.on('error', (e) => console.log(`agent-status: port 8090 not available (${e.code})`));
fixed.listen(8090, '127.0.0.1', () => {
  fs.writeFileSync(path.join(stateDir, 'agent-status-8090.port'), '8090');
  console.log('agent-status: also listening on 8090');
});
