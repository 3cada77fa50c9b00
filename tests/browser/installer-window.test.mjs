// The real HalvexToolbox.exe started without a switch on a machine without the Toolbox, under
// Wine in browser-host mode, its page driven in Debian's Chromium by playwright-core: the splash,
// the region page, the region stored through "setRegion" and the mode choice, the bridge's
// envelopes over the real call route, host log records in the log view (no DEBUG in the
// installer window), the loopback server's refusals, and "exit".
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import {
  bridgeCall, launchBrowser, newestLogFile, openPage, oversizedCall, readRegion, ready, request, screenshot, setRegion,
  startHost, toolboxExe, waitFor,
} from './support.mjs';

let host;
let browser;
let page;
let problems;
const started = Date.now();

before(async () => {
  assert.ok(toolboxExe, 'HALVEX_TOOLBOX_EXE must name the built exe');
  await setRegion('');  // a first start: no region chosen yet
  host = await startHost(toolboxExe, (file) => [`/BROWSER_HOST=${file}`]);
  await waitFor(() => host.output().includes(host.address), 'the address on the console', 10000);
  browser = await launchBrowser();
  ({ page, problems } = await openPage(browser, host.address));
});

after(async () => {
  await browser?.close();
  if (host && host.child.exitCode === null) host.child.kill();
  await setRegion('');
});

test('the splash shows first, then the region page in the wizard layout', async () => {
  // The splash covers the window while the page asks for its state (at least 1.3 s).
  assert.equal(await page.locator('#splash').isVisible(), true);
  assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById('splash')).backgroundColor),
    'rgb(26, 29, 41)');
  await screenshot(page, 'installer-splash.png');
  await ready(page);
  await page.waitForSelector('#splash', { state: 'detached' });

  const html = await page.content();
  assert.ok(!html.includes('href="styles.css"'), 'the stylesheet link was replaced');
  assert.ok(!html.includes('src="app.js"'), 'the script element was replaced');
  assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), 'rgb(10, 15, 30)');
  assert.equal(await page.locator('[data-layout="wizard"]').count(), 1);
  assert.equal(await page.textContent('[data-page="region"] h1'), 'Where are you located?');
  assert.deepEqual(await page.locator('[data-region]').evaluateAll((els) => els.map((e) => e.dataset.region)),
    ['global', 'russia']);
  // Under each region the host name of its download base (the built-in settings here).
  assert.deepEqual(await page.locator('[data-region-host]').allTextContents(), ['cdn.halvex.io', 'gw.halvex.ru']);
  assert.equal(await page.getAttribute('[data-region="global"]', 'aria-pressed'), 'true');
  assert.match(await page.textContent('header'), /Toolbox 1\.0\.9/);
  await screenshot(page, 'installer-region.png');
});

test('choosing a region calls "setRegion" and shows the mode choice', async () => {
  await page.click('[data-region="russia"]');
  assert.equal(await page.getAttribute('[data-region="russia"]', 'aria-pressed'), 'true');
  await page.click('[data-continue]');
  await page.waitForSelector('[data-page="mode-choice"]');
  assert.equal(await page.textContent('[data-page="mode-choice"] h1'), 'What would you like to install?');
  assert.equal(await readRegion(), 'russia');
  const state = await page.evaluate(() => window.halvex.call('getState'));
  assert.equal(state.regionSet, true);
  assert.equal(state.region, 'russia');
  assert.equal(state.mode, 'install');
  await page.waitForTimeout(300);  // the page's slide-in
  await screenshot(page, 'installer-mode-choice.png');
  // And back: "← Change region" shows the region page with the stored choice.
  await page.click('[data-change-region]');
  assert.equal(await page.getAttribute('[data-region="russia"]', 'aria-pressed'), 'true');
  await page.click('[data-continue]');
  await page.waitForSelector('[data-page="mode-choice"]');
});

test('the bridge answers every kind of request with one envelope and keeps running', async () => {
  const cases = [
    { text: JSON.stringify({ method: 'getRegion', args: null }), reply: { result: { region: 'russia', isSet: true } } },
    { text: JSON.stringify({ method: 'noSuchMethod', args: { x: 1 } }), reply: { error: 'unknown method: noSuchMethod' } },
    { text: JSON.stringify({ method: 'startInstall', args: null }), reply: { error: 'startInstall is not available yet' } },
    { text: JSON.stringify({ method: 'setRegion', args: 'russia' }),
      reply: { error: 'decode arguments: expected an object, got string' } },
    { text: JSON.stringify({ method: 'setRegion', args: { region: 'Global' } }), reply: { error: 'invalid region: "Global"' } },
    { text: JSON.stringify({ method: 'startInstall', args: { port: '8090' } }),
      reply: { error: 'decode arguments: "port" must be an integer, got string' } },
    { text: '[' + '['.repeat(5000) + ']'.repeat(5000) + ']', reply: { error: 'invalid request: nested deeper than 64 levels' } },
  ];
  for (const c of cases) {
    const res = await bridgeCall(host.address, c.text);
    assert.equal(res.status, 200, c.text.slice(0, 60));
    assert.deepEqual(JSON.parse(res.text), c.reply, c.text.slice(0, 60));
  }
  for (const malformed of ['not json', '', '{"method":5}', '[1,2]']) {
    const res = await bridgeCall(host.address, malformed);
    assert.match(JSON.parse(res.text).error, /^invalid request: /, malformed);
  }
  // Larger than any request may be: refused before the bridge.
  const huge = await bridgeCall(host.address, JSON.stringify({ method: 'getState', args: 'x'.repeat(2 * 1024 * 1024) }));
  assert.equal(huge.status, 413);
  // The refused body may still arrive after the answer: the host reads it away before closing,
  // so the client sees the answer, not a reset connection.
  const late = await oversizedCall(host.address, 2 * 1024 * 1024);
  assert.deepEqual(late, { statusLine: 'HTTP/1.1 413 Content Too Large', writeError: null });
  // A page call with an error reply rejects with exactly the host's text.
  assert.equal(await page.evaluate(() => window.halvex.call('noSuchMethod').then(() => 'resolved', (e) => e.message)),
    'unknown method: noSuchMethod');
  assert.equal(await page.evaluate(() => window.halvex.call('getRegion').then((r) => r.region)), 'russia');
  assert.equal(host.child.exitCode, null);
});

test('log records written by the host appear in the log view, DEBUG ones never reach the page', async () => {
  // Watch every onLog event as the host delivers it, then open the operation's log view.
  await page.evaluate(() => {
    window.rawLogEvents = [];
    const original = window.onLog;
    window.onLog = (e) => { window.rawLogEvents.push(e); original(e); };
    uiState.outcomeKind = 'agent-install';
    navigate('progress');
  });
  await page.waitForSelector('[data-log-panel]');
  // Host behaviour that logs: a refused call (ERROR "bridge error"), a stored region (INFO
  // "region set"); every call also writes a DEBUG "bridge call" record.
  await page.evaluate(() => window.halvex.call('noSuchMethod').catch(() => {}));
  await page.evaluate(() => window.halvex.call('setRegion', { region: 'russia' }));
  await page.waitForFunction(() => {
    const text = document.querySelector('[data-log-panel]').textContent;
    return text.includes('bridge error') && text.includes('region set');
  }, null, { timeout: 20000 });
  const lines = await page.locator('[data-log-panel] .log-entry').evaluateAll((els) => els.map((e) => ({
    cls: e.className, text: e.textContent })));
  const errorLine = lines.find((l) => l.text.endsWith('bridge error'));
  assert.ok(errorLine, JSON.stringify(lines));
  assert.match(errorLine.cls, /\blog-error\b/);
  assert.match(errorLine.text, /^\d\d:\d\d:\d\d {2}bridge error$/);
  const raw = await page.evaluate(() => window.rawLogEvents);
  assert.ok(raw.length >= 2);
  assert.ok(raw.every((e) => e.level !== 'DEBUG'), JSON.stringify(raw));
  assert.ok(raw.every((e) => /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d([+-]\d\d:\d\d|Z)$/.test(e.time)), JSON.stringify(raw[0]));
  // The DEBUG records exist: they went to the log file, not to this window.
  const logFile = newestLogFile(started - 5000);
  assert.ok(logFile, 'the process log file');
  const records = fs.readFileSync(logFile, 'utf8').trim().split('\n').map((l) => JSON.parse(l));
  assert.ok(records.some((r) => r.level === 'DEBUG' && r.msg === 'bridge call' && r.method === 'setRegion'));
  assert.deepEqual(problems, []);
});

test('requests without the token, with a foreign Host or a foreign Origin get 403 and reach no handler', async () => {
  const url = new URL(host.address);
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
    const res = await request(host.address, c);
    assert.equal(res.status, c.status, c.what);
  }
  // None of the refused "exit" calls reached the window: it still answers.
  assert.equal(await page.evaluate(() => window.halvex.call('getRegion').then((r) => r.isSet)), true);
  assert.equal(host.child.exitCode, null);
});

test('"exit" from the page ends the window and the process with exit code 0', async () => {
  await page.evaluate(() => window.halvex.call('exit'));
  const code = await Promise.race([host.exited, new Promise((r) => setTimeout(() => r('timeout'), 30000))]);
  assert.equal(code, 0);
});
