// The demo's look at the installer window: opens the page the browser host serves in headless
// Chromium (playwright-core from tests/node_modules), walks the region page to the mode choice,
// keeps a screenshot of each, and closes the window through the page's own "exit".
//
//   node scripts/demo-ui.mjs <address> <output folder>
import fs from 'node:fs';
import path from 'node:path';
import { chromium } from '../tests/node_modules/playwright-core/index.mjs';

const [address, outDir] = process.argv.slice(2);
fs.mkdirSync(outDir, { recursive: true });
const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
    '--disable-component-update', '--no-first-run'],
});
try {
  const page = await browser.newPage({ viewport: { width: 1280, height: 720 } });
  await page.goto(address);
  await page.waitForFunction(() => document.body.dataset.ready === 'true', null, { timeout: 60000 });
  await page.waitForTimeout(400);
  const shot = async (name) => {
    const file = path.join(outDir, name);
    await page.screenshot({ path: file });
    console.log(`  ${file}`);
  };
  console.log(`page "${await page.textContent('main h1')}"`);
  await shot('1-first-page.png');
  if (await page.locator('[data-page="region"]').count()) {
    await page.click('[data-region="global"]');
    await page.click('[data-continue]');
    await page.waitForSelector('[data-page="mode-choice"]');
    await page.waitForTimeout(400);
    console.log(`page "${await page.textContent('main h1')}"`);
    await shot('2-mode-choice.png');
  }
  await page.evaluate(() => window.halvex.call('exit'));
} finally {
  await browser.close();
}
