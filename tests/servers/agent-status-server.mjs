// Stand-in for the Agent's local HTTPS status endpoint (GET /). The reply comes from the file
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

const server = https.createServer(tlsOptions(stateDir), (req, res) => {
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
});
listen(server, stateDir, 'agent-status');
