// The page's reactions to every host event, driven through the page_host fixture (the real
// installer window, bridge and log forwarder in browser-host mode, plus host events on request),
// and the page's own routines. Host-supplied text never becomes markup: log records, errors,
// root passwords and asset fields carrying <img onerror> render as text.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { fixtures, launchBrowser, openPage, ready, screenshot, setRegion, startHost, waitFor } from './support.mjs';

const XSS = '<img src=x onerror="window.__xss=(window.__xss||0)+1">';

let host;
let browser;
let page;
let problems;
let acknowledged = 0;

// One command to the fixture, answered once the host has pushed it.
async function send(line) {
  const want = ++acknowledged;
  host.child.stdin.write(line + '\n');
  await waitFor(() => (host.output().match(/^ok /gm) || []).length >= want, `the host to take "${line.slice(0, 40)}"`, 20000);
}

async function show(pageId, outcome = 'none') {
  await page.evaluate(([id, kind]) => {
    uiState.outcomeKind = kind;
    navigate(id);
  }, [pageId, outcome]);
}

before(async () => {
  await setRegion('global');  // a region was chosen before: the page starts on the mode choice
  host = await startHost(path.join(fixtures, 'page_host.exe'), (file) => ['install', file]);
  browser = await launchBrowser();
  ({ page, problems } = await openPage(browser, host.address));
  await ready(page);
  await page.evaluate(() => {
    window.rawLogEvents = [];
    const original = window.onLog;
    window.onLog = (e) => { window.rawLogEvents.push(e); original(e); };
  });
  await page.waitForTimeout(700);  // the log forwarder subscribes 500 ms after the window opened
});

after(async () => {
  await browser?.close();
  if (host && host.child.exitCode === null) {
    host.child.stdin.end('quit\n');
    await Promise.race([host.exited, new Promise((r) => setTimeout(r, 10000))]);
    if (host.child.exitCode === null) host.child.kill();
  }
  await setRegion('');
});

test('with a region chosen the installer window starts on the mode choice', async () => {
  assert.equal(await page.evaluate(() => uiState.currentPage), 'mode-choice');
  assert.equal(await page.locator('[data-step-indicator]').count(), 0);
});

test('a log record carrying markup is shown as text in the log view; DEBUG never arrives', async () => {
  await show('progress', 'agent-install');
  await send('log DEBUG debug detail ' + XSS);
  await send('log WARN warning ' + XSS);
  await page.waitForFunction(() => document.querySelector('[data-log-panel]').textContent.includes('warning <img'),
    null, { timeout: 20000 });
  const panel = page.locator('[data-log-panel]');
  assert.equal(await panel.locator('img').count(), 0);
  const last = panel.locator('.log-entry').last();
  assert.match(await last.textContent(), /^\d\d:\d\d:\d\d {2}warning <img src=x onerror="window.__xss=\(window.__xss\|\|0\)\+1">$/);
  assert.match(await last.getAttribute('class'), /\blog-warn\b/);
  const raw = await page.evaluate(() => window.rawLogEvents);
  assert.ok(!raw.some((e) => e.msg.includes('debug detail')), 'DEBUG is filtered for the installer window');
  // The page drops a DEBUG event itself too, in any letter case, and keeps 500 lines at most.
  const kept = await page.evaluate(() => {
    uiState.logLines.length = 0;
    window.onLog({ time: '', level: 'debug', msg: 'dropped' });
    for (let i = 1; i <= 501; i++) window.onLog({ time: '', level: 'INFO', msg: 'line ' + i });
    return { count: uiState.logLines.length, first: uiState.logLines[0].msg };
  });
  assert.deepEqual(kept, { count: 500, first: 'line 2' });
  assert.equal(await page.evaluate(() => window.__xss), undefined);
});

test('progress events drive the progress page in place', async () => {
  await show('progress', 'agent-install');
  await send('progress ' + JSON.stringify({ step: 'download', pct: 42.4, message: 'Downloading Halvex Agent… ' + XSS,
    downloading: true, bytesDone: 1048576, bytesTotal: 4194304 }));
  await page.waitForFunction(() => document.querySelector('[data-progress-pct]').textContent === '42%');
  assert.equal(await page.locator('[data-progress-bar]').evaluate((e) => e.style.width), '42.4%');
  assert.equal(await page.textContent('[data-progress-message]'), 'Downloading Halvex Agent… ' + XSS);
  assert.equal(await page.textContent('[data-progress-bytes]'), '1.0 MB / 4.0 MB');
  assert.equal(await page.locator('[data-page="progress"] img').count(), 0);
  assert.equal(await page.textContent('[data-page="progress"] h1'), 'Installing…');
  assert.equal(await page.locator('[data-step-indicator] .step-current').textContent(), '4');
  await send('progress ' + JSON.stringify({ step: 'verify', pct: 90, message: 'Verifying download…', downloading: false }));
  await page.waitForFunction(() => document.querySelector('[data-progress-pct]').textContent === '90%');
  assert.equal(await page.textContent('[data-progress-bytes]'), '');
  await screenshot(page, 'page-progress.png');
});

test('"done" leads to the finish page with the root password from the event, as text', async () => {
  await show('progress', 'agent-install');
  await send('progress ' + JSON.stringify({ step: 'done', pct: 100, message: 'Halvex Agent installed successfully.',
    rootPassword: 'pw<b>&"x' }));
  await page.waitForSelector('[data-page="finish"]', { timeout: 5000 });
  assert.equal(await page.textContent('[data-finish-title]'), 'Installation Complete!');
  assert.equal(await page.textContent('[data-root-password]'), 'pw<b>&"x');
  assert.equal(await page.locator('[data-page="finish"] b').count(), 0);
  await page.evaluate(() => { uiState.agentRootPassword = ''; });
});

test('an error during an operation shows the finish page with the error as text', async () => {
  await show('progress', 'agent-install');
  await send('log ERROR install failed ' + XSS);
  await send('error Download failed: ' + XSS);
  await page.waitForSelector('[data-finish-error]', { timeout: 10000 });
  assert.equal(await page.textContent('[data-finish-title]'), 'Operation Failed');
  assert.equal(await page.textContent('[data-finish-error]'), 'Download failed: ' + XSS);
  assert.equal(await page.locator('[data-page="finish"] img').count(), 0);
  // The last log lines, as text, under the error.
  assert.match(await page.textContent('[data-finish-log]'), /install failed <img src=x/);
  assert.equal(await page.evaluate(() => window.__xss), undefined);
  await screenshot(page, 'page-finish-error.png');
});

test('an error without a running operation is stored and shows nothing', async () => {
  await show('mode-choice', 'none');
  await send('error quiet failure');
  await page.waitForFunction(() => uiState.installError === 'quiet failure');
  assert.equal(await page.evaluate(() => uiState.currentPage), 'mode-choice');
  await send('home');
  await page.waitForFunction(() => uiState.installError === '' && uiState.outcomeKind === 'none');
});

test('asset updates merge with what the page knows and refresh the mode choice', async () => {
  await show('mode-choice');
  await send('assets ' + JSON.stringify([
    { name: 'HalvexAgent', installed: true, installedVersion: '2.4.0', latestVersion: '2.4.1', available: true, needsUpdate: true },
    { name: 'HalvexManager', installed: false, installedVersion: '', latestVersion: '', available: false },
  ]));
  await page.waitForFunction(() => document.querySelector('[data-choice="agent"]').textContent.includes('Already Installed'));
  // A later list without a latest version keeps the known one and recomputes "needsUpdate".
  await send('assets ' + JSON.stringify([
    { name: 'HalvexAgent', installed: true, installedVersion: '2.4.1', latestVersion: '', available: false, needsUpdate: true },
    { name: 'HalvexManager', installed: true, installedVersion: '1.8.0', latestVersion: '1.8.0', available: true },
    { name: XSS, displayName: XSS, installed: false },
  ]));
  await page.waitForFunction(() => uiState.toolboxAssets.length === 3);
  const agent = await page.evaluate(() => uiState.toolboxAssets[0]);
  assert.equal(agent.latestVersion, '2.4.1');
  assert.equal(agent.available, true);
  assert.equal(agent.needsUpdate, false);
  assert.match(await page.textContent('[data-choice="manager"]'), /Already Installed/);
  assert.equal(await page.locator('img').count(), 0);
});

test('download progress, update notices and events without a handler', async () => {
  await send('download ' + JSON.stringify({ name: 'HalvexManager', done: 512, total: 2048, pct: 25 }));
  await page.waitForFunction(() => uiState.assetDownloadProgress.HalvexManager?.pct === 25);
  await send('downloadEnd ' + JSON.stringify({ name: 'HalvexManager', error: '' }));
  await page.waitForFunction(() => !('HalvexManager' in uiState.assetDownloadProgress));
  await send('download ' + JSON.stringify({ name: 'HalvexAgent', done: 2048, total: 2048, pct: 100 }));
  await page.waitForFunction(() => uiState.assetDownloadProgress.HalvexAgent?.pct === 100);
  await page.waitForFunction(() => !('HalvexAgent' in uiState.assetDownloadProgress), null, { timeout: 5000 });

  await send('update ' + JSON.stringify({ current: '1.0.9', latest: '1.1.0', needsUpdate: true }));
  await page.waitForFunction(() => uiState.toolboxUpdate.needsUpdate === true);
  assert.deepEqual(await page.evaluate(() => uiState.toolboxUpdate),
    { current: '1.0.9', latest: '1.1.0', needsUpdate: true, error: '' });
  await send('update ' + JSON.stringify({ latest: '', needsUpdate: false, error: 'offline' }));
  await page.waitForFunction(() => uiState.toolboxUpdate.error === 'offline');
  assert.equal(await page.evaluate(() => uiState.toolboxUpdate.current), '1.0.9');

  // The Agent log viewer's event arrives while no viewer defines a handler: ignored quietly.
  await send('agentLog ' + JSON.stringify({ line: 'started', file: 'HalvexAgent-1.log' }));
  await page.waitForTimeout(300);
  assert.deepEqual(problems, []);
});

test('shared routines: bytes, versions, escaping, log lines, unknown pages', async () => {
  const r = await page.evaluate(() => ({
    bytes: [-1, 0, 1023, 1024, 1048575, 1048576, 5.5 * 1048576].map(formatBytes),
    versions: [['1.10.0', '1.9.9'], ['v2.0', '2.0.0'], ['2.0.1', 'V2.0.1'], ['1.0', '1.0.1'], ['x.1', '0.1'],
      [' 3 ', '2.9']].map(([a, b]) => compareVersions(a, b)),
    html: escapeHtml('<a href="x">&</a>'),
    attr: escapeAttr('"<>&'),
    withTime: formatLogLine({ time: '2026-01-05T14:07:09+00:00', msg: 'm' }).replace(/^\d\d:\d\d:\d\d/, 'hh:mm:ss'),
    noTime: formatLogLine({ time: '', msg: 'just this' }),
  }));
  assert.deepEqual(r.bytes, ['?', '0 B', '1023 B', '1.0 KB', '1024.0 KB', '1.0 MB', '5.5 MB']);
  assert.deepEqual(r.versions, [1, 0, 0, -1, 0, 1]);
  assert.equal(r.html, '&lt;a href="x"&gt;&amp;&lt;/a&gt;');
  assert.equal(r.attr, '&quot;&lt;&gt;&amp;');
  assert.equal(r.withTime, 'hh:mm:ss  m');
  assert.equal(r.noTime, 'just this');
  await show('no-such-page');
  assert.equal(await page.textContent('[data-unknown-page]'), 'Unknown page');
  await show('mode-choice');
});
