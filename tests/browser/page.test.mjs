// The real HalvexToolbox.exe under Wine in browser-host mode, its page driven in Debian's
// Chromium by playwright-core: the embedded page, the window.halvex.call round trip, every
// host event, and the loopback server's refusals.
//
// Environment (set by ctest): HALVEX_TOOLBOX_EXE (the built exe), WINEPREFIX, HALVEX_TEST_OUTPUT
// (screenshots are kept there).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

const exe = process.env.HALVEX_TOOLBOX_EXE;
const outputDir = process.env.HALVEX_TEST_OUTPUT ?? os.tmpdir();
const winPath = (p) => 'Z:' + p.replaceAll('/', '\\');

let toolbox;
let exited;
let address;
let browser;
let page;

async function waitFor(check, what, ms = 60000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await check();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 200));
  }
}

// A raw request, so Host and Origin can be anything.
function request({ method = 'GET', pathName, host, origin, body }) {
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

before(async () => {
  assert.ok(exe, 'HALVEX_TOOLBOX_EXE must name the built exe');
  fs.mkdirSync(outputDir, { recursive: true });
  const addressFile = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'halvex-browser-')), 'address.txt');
  toolbox = spawn('wine', [exe, '/INSTALL_AGENT', `/BROWSER_HOST=${winPath(addressFile)}`], {
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let console = '';
  toolbox.stdout.on('data', (d) => { console += d; });
  exited = new Promise((resolve) => toolbox.on('exit', (code) => resolve(code)));
  address = await waitFor(() => fs.existsSync(addressFile) && fs.readFileSync(addressFile, 'utf8').split('\n')[0].trim(),
    'the address file');
  assert.match(address, /^http:\/\/127\.0\.0\.1:\d+\/[0-9a-f]{64}\/$/);
  await waitFor(() => console.includes(address), 'the address on the console', 10000);

  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
      '--disable-component-update', '--no-first-run'],
  });
  page = await browser.newPage({ viewport: { width: 1280, height: 720 } });
  await page.goto(address);
  await page.waitForFunction(() => document.body.dataset.ready === 'true', null, { timeout: 30000 });
});

after(async () => {
  await browser?.close();
  if (toolbox && toolbox.exitCode === null) toolbox.kill();
});

test('the embedded page loads with its stylesheet and script inlined', async () => {
  const html = await page.content();
  assert.ok(!html.includes('href="styles.css"'), 'the stylesheet link was replaced');
  assert.ok(!html.includes('src="app.js"'), 'the script element was replaced');
  const background = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
  assert.equal(background, 'rgb(10, 15, 30)');
  assert.equal(await page.evaluate(() => Array.isArray(window.hostEvents)), true);
  // "getState" went through the host: the page shows the version and the mode it answered.
  assert.match(await page.textContent('h1'), /Halvex Toolbox 1\.0\.9/);
  assert.equal(await page.evaluate(() => document.body.dataset.mode), 'agent-install');
  await page.screenshot({ path: path.join(outputDir, 'browser-host-install-window.png') });
});

test('window.halvex.call round-trips through the host', async () => {
  const results = await page.evaluate(async () => ({
    none: await window.halvex.call('echo'),
    zero: await window.halvex.call('echo', 0),
    object: await window.halvex.call('echo', { a: 1, text: 'ä <b>' }),
  }));
  assert.deepEqual(results, { none: null, zero: null, object: { a: 1, text: 'ä <b>' } });
});

test('an error reply rejects the promise with exactly the host text', async () => {
  const message = await page.evaluate(() => window.halvex.call('noSuchMethod', { x: 1 }).then(
    () => 'resolved', (e) => e.message));
  assert.equal(message, 'unknown method: noSuchMethod');
});

test('every host event reaches the page, in the order pushed', async () => {
  await page.evaluate(() => { window.hostEvents.length = 0; });
  await page.evaluate(() => window.halvex.call('previewEvents'));
  const events = await page.waitForFunction(() => window.hostEvents.length >= 9 && window.hostEvents, null,
    { timeout: 20000 }).then((h) => h.jsonValue());
  assert.deepEqual(events.map((e) => e.name), ['onProgress', 'onLog', 'onError', 'onAssetsUpdate',
    'onAssetDownloadProgress', 'onAssetDownloadProgress', 'onToolboxUpdateAvailable', 'onAgentLogStream',
    'onNavigateHome']);
  assert.deepEqual(events[0].payload, { step: 'download', pct: 42, message: 'Downloading Halvex Agent…',
    downloading: true, bytesDone: 1024, bytesTotal: 4096 });
  assert.equal(events[2].payload, 'sample error');
  assert.deepEqual(events[5].payload, { name: 'HalvexAgent', pct: -1, done: 0, total: 0, error: '' });
  await page.screenshot({ path: path.join(outputDir, 'browser-host-events.png') });
});

test('requests without the token, with a foreign Host or a foreign Origin get 403 and reach no handler', async () => {
  const url = new URL(address);
  const token = url.pathname.split('/')[1];
  const exit = JSON.stringify({ method: 'exit', args: null });
  const cases = [
    { what: 'no token', pathName: '/', status: 403 },
    { what: 'no token, call', method: 'POST', pathName: '/call/_halvexCall', body: exit, status: 403 },
    { what: 'wrong token', method: 'POST', pathName: `/${'0'.repeat(64)}/call/_halvexCall`, body: exit, status: 403 },
    { what: 'token prefix', pathName: `/${token.slice(0, 63)}/`, status: 403 },
    { what: 'foreign Host', method: 'POST', pathName: `/${token}/call/_halvexCall`, host: `evil.example:${url.port}`, body: exit, status: 403 },
    { what: 'localhost Host', pathName: `/${token}/`, host: `localhost:${url.port}`, status: 403 },
    { what: 'foreign Origin', method: 'POST', pathName: `/${token}/call/_halvexCall`, origin: 'http://evil.example', body: exit, status: 403 },
    { what: 'null Origin', method: 'POST', pathName: `/${token}/call/_halvexCall`, origin: 'null', body: exit, status: 403 },
    { what: 'no directory serving', pathName: `/${token}/../`, status: 404 },
    { what: 'unknown file', pathName: `/${token}/app.js`, status: 404 },
  ];
  for (const c of cases) {
    const res = await request(c);
    assert.equal(res.status, c.status, c.what);
  }
  // None of the refused "exit" calls reached the window: it still answers.
  assert.equal(await page.evaluate(() => window.halvex.call('echo', 'still here')), 'still here');
  assert.equal(toolbox.exitCode, null);
});

test('"exit" from the page ends the window and the process', async () => {
  await page.evaluate(() => window.halvex.call('exit'));
  const code = await Promise.race([exited, new Promise((r) => setTimeout(() => r('timeout'), 30000))]);
  assert.equal(code, 0);
});
