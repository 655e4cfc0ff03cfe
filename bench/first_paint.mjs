// First paint of the Validate view in a new origin (empty localStorage, so
// the page asks the server for its kept choices first), against the same
// page with the store that read localStorage alone, served in its place.
// The two alternate in one run; medians of the time from navigation until
// the path field is painted.
// usage: node bench/first_paint.mjs URL OLD_STORE_JS [ROUNDS]
import { createRequire } from 'node:module';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const [url, oldStore, rounds = '15'] = process.argv.slice(2);
const require = createRequire(path.join(process.env.CORVANE_UI_DEPS, 'package.json'));
const { chromium } = require('playwright-core');
const oldText = fs.readFileSync(oldStore, 'utf8');

async function once(variant) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'corvane-paint-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/lib/chromium/chromium', headless: true, viewport: { width: 1000, height: 800 },
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run'],
  });
  const page = context.pages()[0] || await context.newPage();
  if (variant === 'localStorage only') {
    await page.route('**/store.js', (route) => route.fulfill({ contentType: 'text/javascript', body: oldText }));
  }
  await page.goto('about:blank');
  const start = Date.now();
  await page.goto(`${url}/`, { waitUntil: 'commit' });
  await page.locator('#media-path').waitFor();
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r())));
  const ms = Date.now() - start;
  await context.close();
  fs.rmSync(profile, { recursive: true, force: true });
  return ms;
}

const times = { 'kept on the server': [], 'localStorage only': [] };
for (let i = 0; i < Number(rounds); i++) {
  for (const variant of Object.keys(times)) times[variant].push(await once(variant));
}
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const base = median(times['localStorage only']);
for (const [variant, xs] of Object.entries(times)) {
  console.log(`${variant.padEnd(20)} median ${String(median(xs)).padStart(5)} ms   ratio ${(median(xs) / base).toFixed(3)}`);
}
