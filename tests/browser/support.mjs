// Shared pieces of the browser tests: starting a Windows program under Wine in browser-host mode
// and reading the address it announces, Chromium through playwright-core, small waits, and the
// registry of the test prefix.
//
// Environment (set by ctest): HALVEX_TOOLBOX_EXE (the built exe), HALVEX_FIXTURES (fixture
// programs), WINEPREFIX, HALVEX_TEST_OUTPUT (screenshots are kept there).
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

export const toolboxExe = process.env.HALVEX_TOOLBOX_EXE;
export const fixtures = process.env.HALVEX_FIXTURES;
export const outputDir = process.env.HALVEX_TEST_OUTPUT ?? os.tmpdir();
export const winPath = (p) => 'Z:' + p.replaceAll('/', '\\');

export async function waitFor(check, what, ms = 60000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await check();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// Starts `program args… /BROWSER_HOST=<file>`-style hosts: `argsFor(addressFile)` gives the
// arguments. Resolves once the first window's address is known.
export async function startHost(program, argsFor) {
  const addressFile = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'halvex-browser-')), 'address.txt');
  const child = spawn('wine', [program, ...argsFor(winPath(addressFile))], { stdio: ['pipe', 'pipe', 'pipe'] });
  let stdout = '';
  let stderr = '';
  child.stdout.on('data', (d) => { stdout += d; });
  child.stderr.on('data', (d) => { stderr += d; });
  const exited = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
  const address = await waitFor(
    () => fs.existsSync(addressFile) && fs.readFileSync(addressFile, 'utf8').split('\n')[0].trim(),
    'the address file');
  assert.match(address, /^http:\/\/127\.0\.0\.1:\d+\/[0-9a-f]{64}\/$/);
  return { child, exited, address, output: () => stdout, errors: () => stderr };
}

export async function launchBrowser() {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
      '--disable-component-update', '--no-first-run'],
  });
}

export async function openPage(browser, address) {
  const page = await browser.newPage({ viewport: { width: 1280, height: 720 } });
  const problems = [];
  page.on('pageerror', (e) => problems.push(e.message));
  await page.goto(address);
  return { page, problems };
}

export const ready = (page) => page.waitForFunction(() => document.body.dataset.ready === 'true', null,
  { timeout: 30000 });

export async function screenshot(page, name) {
  fs.mkdirSync(outputDir, { recursive: true });
  const file = path.join(outputDir, name);
  await page.screenshot({ path: file });
  return file;
}

// A raw request to the host, so Host, Origin and body can be anything.
export function request(address, { method = 'GET', pathName, host, origin, body }) {
  const url = new URL(address);
  return new Promise((resolve, reject) => {
    const headers = { Host: host ?? url.host };
    if (origin) headers.Origin = origin;
    if (body !== undefined) headers['Content-Type'] = 'text/plain';
    const req = http.request({ host: '127.0.0.1', port: url.port, method, path: pathName, headers }, (res) => {
      let text = '';
      res.on('data', (d) => { text += d; });
      res.on('end', () => resolve({ status: res.statusCode, text }));
    });
    req.on('error', reject);
    req.end(body);
  });
}

// Sends a call's head announcing `size` bytes, waits for the host's answer, then writes the body
// anyway, as a client that does not wait for "100 Continue" does. Resolves with the status line
// and whether writing the body failed (a reset connection).
export function oversizedCall(address, size) {
  const url = new URL(address);
  const token = url.pathname.split('/')[1];
  return new Promise((resolve) => {
    const socket = net.connect(Number(url.port), '127.0.0.1');
    let answer = '';
    let writeError = null;
    let sent = false;
    socket.on('error', (e) => { writeError ??= e.code; });
    socket.on('data', (d) => {
      answer += d;
      if (sent || !answer.includes('\r\n\r\n')) return;
      sent = true;
      socket.write(Buffer.alloc(size, 0x78), (e) => { if (e) writeError ??= e.code; socket.end(); });
    });
    socket.on('close', () => resolve({ statusLine: answer.split('\r\n')[0], writeError }));
    socket.write(`POST /${token}/call/_halvexCall HTTP/1.1\r\nHost: ${url.host}\r\n` +
      `Content-Type: text/plain\r\nContent-Length: ${size}\r\n\r\n`);
  });
}

// The bridge's reply to one request text, through the window's call route.
export async function bridgeCall(address, text) {
  const token = new URL(address).pathname.split('/')[1];
  return request(address, { method: 'POST', pathName: `/${token}/call/_halvexCall`, body: text });
}

function wine(args) {
  return new Promise((resolve) => {
    execFile('wine', args, { env: process.env }, (err, stdout) => resolve({ ok: !err, stdout: String(stdout) }));
  });
}

const regionKeys = ['HKCU\\SOFTWARE\\Tessor Software GmbH\\HalvexToolbox',
  'HKLM\\SOFTWARE\\Tessor Software GmbH\\HalvexToolbox'];

// Removes the stored region from both hives (never chosen), or stores one in HKLM.
export async function setRegion(region) {
  for (const key of regionKeys) await wine(['reg', 'delete', key, '/v', 'Region', '/f']);
  if (region) await wine(['reg', 'add', regionKeys[1], '/v', 'Region', '/t', 'REG_SZ', '/d', region, '/f']);
}

export async function readRegion() {
  for (const key of regionKeys) {
    const r = await wine(['reg', 'query', key, '/v', 'Region']);
    const m = r.ok && r.stdout.match(/Region\s+REG_SZ\s+(\S*)/);
    if (m) return m[1];
  }
  return '';
}

// The newest log file the program wrote in the prefix's temporary folder.
export function newestLogFile(since) {
  const prefix = process.env.WINEPREFIX;
  const users = path.join(prefix, 'drive_c', 'users');
  const files = [];
  for (const user of fs.readdirSync(users)) {
    const temp = path.join(users, user, 'Temp');
    if (!fs.existsSync(temp)) continue;
    for (const f of fs.readdirSync(temp)) {
      if (!/^tessor-toolbox-.*\.log$/.test(f)) continue;
      const full = path.join(temp, f);
      const st = fs.statSync(full);
      if (st.mtimeMs >= since) files.push({ full, t: st.mtimeMs });
    }
  }
  files.sort((a, b) => b.t - a.t);
  return files.length ? files[0].full : '';
}
