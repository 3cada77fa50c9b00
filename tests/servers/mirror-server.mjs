// Local release mirror: the maker's release-metadata service, download network and Manager
// manifest, served on loopback from files built at start. Plain HTTP on the "mirror" port and
// the same content over HTTPS (a self-signed certificate nobody trusts) on "mirror-tls".
//
// Address space: /<region>/<variant>/<path>
//   region   "global" or "russia" (each has its own Agent version, so tests see which was used)
//   variant  "ok", or words joined by "+" that make it misbehave:
//     status-NNN     answer NNN to every path (404, 503, 304, 204 …)
//     nolength       body without Content-Length (chunked)
//     stall          send half the body, then nothing more
//     drop           send half the body, then drop the connection
//     no-version, no-asset, empty-key, empty-hash, url-elsewhere, oversized, bad-digest
//                    (release-metadata reply)
//     indented-sha, crlf, single-quoted, mixed-quotes, big-manifest   (Manager manifest)
//   path
//     v1/zelvo/windows/x64                          release-metadata reply (JSON)
//     agent/<version>/HalvexAgent.exe               the stand-in Agent
//     manager/latest/win32/latest.yml               Manager manifest
//     manager/latest/win32/halvex_manager_win32.exe stand-in Manager installer
//     toolbox/win32/amd64/latest.json               Toolbox update manifest (no-version, empty-key,
//                                                   empty-hash, bad-digest, upper-sha, bom and
//                                                   oversized apply; version MIRROR_TOOLBOX_VERSION)
//     toolbox/win32/amd64/<version>/HalvexToolbox.exe  the Toolbox update artifact: the signed
//                                                   second build, version 1.1.0 (tests/toolbox_next)
//     webview2/MicrosoftEdgeWebview2Setup.exe       stand-in WebView2 bootstrapper, signed
//     webview2/unsigned.exe                         the same, unsigned
//     files/empty                                   empty file
//     files/large                                   large deterministic file (MIRROR_LARGE_MB, 64)
//
// Every request is recorded in requests.log (method, path, user-agent, cache-control) so
// tests can check the headers the Toolbox sends.
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import path from 'node:path';
import { listen, tlsOptions } from './common.mjs';

const stateDir = path.resolve(process.argv[2]);
const fixtures = process.env.HALVEX_FIXTURES ?? '';
const requestLog = path.join(stateDir, 'requests.log');

const readFixture = (name, fallback) => {
  try {
    return fs.readFileSync(path.join(fixtures, name));
  } catch {
    return Buffer.from(fallback);
  }
};

const agentExe = readFixture('stand_in_agent.exe', 'stand-in agent');
const managerExe = readFixture('manager_installer.exe', 'stand-in manager installer');
const bootstrapperSigned = readFixture('wv2_bootstrapper_signed.exe', 'stand-in bootstrapper');
const bootstrapperUnsigned = readFixture('wv2_bootstrapper.exe', 'stand-in bootstrapper');
const toolboxExe = (() => {
  try {
    return fs.readFileSync(process.env.HALVEX_TOOLBOX_ARTIFACT ?? path.join(fixtures, '..', 'toolbox-next', 'HalvexToolbox.exe'));
  } catch {
    return Buffer.from('stand-in toolbox');
  }
})();
const toolboxVersion = process.env.MIRROR_TOOLBOX_VERSION ?? '1.1.0';
const largeSize = Number(process.env.MIRROR_LARGE_MB ?? 64) * 1024 * 1024;
const large = Buffer.alloc(largeSize);
for (let i = 0; i < largeSize; i += 4) large.writeUInt32LE((i * 2654435761) >>> 0, i);

const sha512hex = (b) => crypto.createHash('sha512').update(b).digest('hex');
const sha512b64 = (b) => crypto.createHash('sha512').update(b).digest('base64');
const versions = { global: '2.4.1', russia: '2.3.9' };
const managerVersions = { global: '1.8.0', russia: '1.7.5' };

function apiReply(region, words) {
  const version = words.has('no-version') ? '' : versions[region];
  const asset = {
    hash: words.has('bad-digest') ? sha512hex(Buffer.from('something else')) : sha512hex(agentExe),
    key: words.has('empty-key') ? '' : `agent/${versions[region]}/HalvexAgent.exe`,
    url: words.has('url-elsewhere')
      ? 'https://unreachable.invalid/HalvexAgent.exe'
      : `https://cdn.example.invalid/agent/${versions[region]}/HalvexAgent.exe`,
  };
  if (words.has('empty-hash')) asset.hash = '';
  const assets = words.has('no-asset')
    ? { 'HalvexAgent.zip': asset, 'README.txt': asset }
    : { 'HalvexAgent.exe': asset, 'HalvexAgent.exe.sig': { hash: 'ab', key: 'x' } };
  const reply = { agent_version: { version, assets }, channel: 'stable' };
  if (words.has('oversized')) reply.padding = 'x'.repeat(70 * 1024);
  return Buffer.from(JSON.stringify(reply));
}

function manifest(region, words) {
  const nl = words.has('crlf') ? '\r\n' : '\n';
  let sha = sha512b64(managerExe);
  let version = managerVersions[region];
  if (words.has('single-quoted')) version = `'${version}'`;
  if (words.has('mixed-quotes')) version = `'${version}"`;
  const lines = [`version: ${version}`, 'files:', `  - url: halvex_manager_win32.exe`, `    sha512: ${sha}`,
    `    size: ${managerExe.length}`, 'path: halvex_manager_win32.exe'];
  if (!words.has('indented-sha')) lines.push(`sha512: "${sha}"`);
  lines.push(`releaseDate: '2026-11-30T10:00:00.000Z'`);
  let text = lines.join(nl) + nl;
  if (words.has('big-manifest')) {
    text = `version: ${version}${nl}# ${'x'.repeat(17 * 1024)}${nl}sha512: ${sha}${nl}`;
  }
  return Buffer.from(text);
}

function toolboxManifest(words) {
  const key = words.has('empty-key') ? '' : `toolbox/win32/amd64/${toolboxVersion}/HalvexToolbox.exe`;
  let sha = crypto.createHash('sha256').update(words.has('bad-digest') ? Buffer.from('other') : toolboxExe).digest('hex');
  if (words.has('upper-sha')) sha = sha.toUpperCase();
  const text = JSON.stringify({
    schemaVersion: 1,
    channel: 'stable',
    version: words.has('no-version') ? '' : toolboxVersion,
    publishedAt: '2026-12-01T09:00:00Z',
    artifact: {
      filename: 'HalvexToolbox.exe',
      size: toolboxExe.length,
      sha256: words.has('empty-hash') ? '' : sha,
      key,
    },
    minOsBuild: 9600,
    releaseNotesUrl: 'https://halvex.example.invalid/notes',
    padding: words.has('oversized') ? 'x'.repeat(1024 * 1024) : undefined,
  });
  return Buffer.from((words.has('bom') ? '\uFEFF' : '') + text);
}

function content(region, words, rest) {
  if (rest === 'toolbox/win32/amd64/latest.json') return { body: toolboxManifest(words), type: 'application/json' };
  if (rest === `toolbox/win32/amd64/${toolboxVersion}/HalvexToolbox.exe`) return { body: toolboxExe };
  if (rest === 'v1/zelvo/windows/x64') return { body: apiReply(region, words), type: 'application/json' };
  if (rest === `agent/${versions[region]}/HalvexAgent.exe`) return { body: agentExe };
  if (rest === 'manager/latest/win32/latest.yml') return { body: manifest(region, words), type: 'text/yaml' };
  if (rest === 'manager/latest/win32/halvex_manager_win32.exe') return { body: managerExe };
  if (rest === 'webview2/MicrosoftEdgeWebview2Setup.exe') return { body: bootstrapperSigned };
  if (rest === 'webview2/unsigned.exe') return { body: bootstrapperUnsigned };
  if (rest === 'files/empty') return { body: Buffer.alloc(0) };
  if (rest === 'files/large') return { body: large };
  return null;
}

function handler(req, res) {
  fs.appendFileSync(requestLog, JSON.stringify({
    method: req.method, path: req.url, userAgent: req.headers['user-agent'] ?? '',
    cacheControl: req.headers['cache-control'] ?? '', pragma: req.headers.pragma ?? '',
    accept: req.headers.accept ?? '',
  }) + '\n');
  const m = /^\/(global|russia)\/([^/]+)\/(.*)$/.exec(req.url.split('?')[0]);
  if (!m) {
    res.writeHead(404).end('no such path');
    return;
  }
  const [, region, variant, rest] = m;
  const words = new Set(variant.split('+'));
  const status = [...words].find((w) => w.startsWith('status-'));
  if (status) {
    const code = Number(status.slice(7));
    res.writeHead(code, { 'Content-Type': 'text/plain' });
    res.end(code === 304 || code === 204 ? undefined : `mirror says ${code}`);
    return;
  }
  const found = content(region, words, rest);
  if (!found) {
    res.writeHead(404, { 'Content-Type': 'text/plain' }).end('not found');
    return;
  }
  const { body, type = 'application/octet-stream' } = found;
  const headers = { 'Content-Type': type };
  if (!words.has('nolength')) headers['Content-Length'] = body.length;
  res.writeHead(200, headers);
  if (words.has('stall') || words.has('drop')) {
    res.write(body.subarray(0, Math.floor(body.length / 2)));
    if (words.has('drop')) setTimeout(() => res.socket.destroy(), 100);
    return;  // a stalled reply never ends; the client gives up
  }
  res.end(body);
}

listen(http.createServer(handler), stateDir, 'mirror');
listen(https.createServer(tlsOptions(stateDir), handler), stateDir, 'mirror-tls');
