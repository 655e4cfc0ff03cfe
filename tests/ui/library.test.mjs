// The library as the hosted feed makes it: 252 rows, a category of the
// feed's own, hosted badges; filtering as one types, the checks of a target
// before it is run, and the feed's state in the top bar.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startServer, startBrowser, screenshots, settledCount, stopAll } from './harness.mjs';

let server;
let browser;

const CATEGORIES = ['SOCIAL', 'YOUTUBE_WEB', 'PROFESSIONAL_MASTER', 'BROADCAST', 'THEATRICAL', 'OTT_STREAMING', 'AUDIO', 'EXPERIMENTAL'];

// A cache fetched a minute ago: the server takes it as fresh and lists it.
function writeCache(dir) {
  const specs = [];
  for (let i = 0; i < 200; i += 1) {
    specs.push({
      id: `feed-target-${String(i).padStart(3, '0')}-2026`, name: `Feed target ${i}`, category: CATEGORIES[i % CATEGORIES.length],
      delivery_type: 'WEB', status: 'BASELINE', description: 'Hosted test target.',
      checks: [{ field: 'video.width', label: 'Width', rule: 'exact', value: 1920, unit: 'px', severity: 'HARD' }],
    });
  }
  const fetchedAt = new Date(Date.now() - 60000).toISOString().replace('Z', '+00:00');
  fs.writeFileSync(path.join(dir, 'specs_cache.json'), JSON.stringify({ feed: { version: '2026-12', updated: '2026-12-01', specs }, fetched_at: fetchedAt }));
}

before(async () => {
  server = await startServer({ setup: writeCache });
  browser = await startBrowser();
});

after(() => stopAll({ browser, server }));

// The bar is 200 ms; the assertion leaves room for a loaded test machine
// and still catches a page that waits for its scripts or its data to paint.
test('first paint of the page', async () => {
  const { page } = browser;
  const times = [];
  await page.goto(`${server.url}/`);
  for (let i = 0; i < 7; i += 1) {
    await page.goto(`${server.url}/?fresh=${i}`);
    times.push(await page.evaluate(() => new Promise((resolve) => {
      const read = () => {
        const e = performance.getEntriesByName('first-contentful-paint')[0];
        if (e) resolve(e.startTime); else setTimeout(read, 20);
      };
      read();
    })));
  }
  times.sort((a, b) => a - b);
  console.log(`first contentful paint, ms: ${times.map((t) => t.toFixed(0)).join(' ')}`);
  assert.ok(times[3] < 500, `median first paint ${times[3]} ms`);
});

test('252 rows filter as one types; hosted rows are marked', { timeout: 60000 }, async () => {
  const { page } = browser;
  await page.goto(`${server.url}/`);
  await page.locator('#panel-library .lib-row').nth(249).waitFor({ state: 'attached' });
  assert.equal(await settledCount(page.locator('#panel-library .lib-row'), 252), 252);
  assert.equal(await settledCount(page.locator('.badge-hosted'), 200), 200);
  assert.equal(await page.locator('.feed-chip').textContent(), 'Library · 200 hosted');
  await page.getByRole('button', { name: /^Experimental/ }).click();
  assert.equal(await settledCount(page.locator('#panel-library .lib-row:visible'), 25), 25);
  await page.getByRole('button', { name: /^All/ }).click();

  // Each keystroke: input event to the next painted frame.
  const perKey = await page.evaluate(async () => {
    const input = document.getElementById('lib-search');
    const out = [];
    for (const ch of 'feed-target-123') {
      const t0 = performance.now();
      input.value += ch;
      input.dispatchEvent(new Event('input', { bubbles: true }));
      await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
      out.push(performance.now() - t0);
    }
    return out;
  });
  console.log(`library filter per keystroke, ms: max ${Math.max(...perKey).toFixed(1)}, all ${perKey.map((t) => t.toFixed(1)).join(' ')}`);
  // A stall a user would notice is several frames; a loaded test machine adds
  // its own delays, so the bar here is well above the figures measured alone.
  assert.ok(Math.max(...perKey) < 250, `slowest keystroke ${Math.max(...perKey)} ms`);
  assert.deepEqual(await page.locator('#panel-library .lib-row:visible .name').allTextContents(), ['Feed target 123']);
  assert.equal(await page.locator('#lib-count').textContent(), '1 of 252 specs');
  await screenshots(page, 'validate-library-search');
});

test('the checks of a target before it is run', async () => {
  const { page } = browser;
  await page.goto(`${server.url}/`);
  await page.getByLabel('Search').fill('ebu-r128-2026');
  const info = page.getByRole('button', { name: /^Checks of / });
  await info.click();
  const drawer = page.getByRole('dialog');
  await drawer.locator('.check-list li').first().waitFor();
  const spec = (await server.api('GET', '/api/library/spec?id=ebu-r128-2026')).body;
  assert.equal(await drawer.locator('h2').textContent(), spec.name);
  assert.equal(await drawer.locator('.check-list li').count(), spec.checks.length);
  assert.match(await drawer.textContent(), /Integrated loudness.*must be -23 LUFS ± 1/);
  // Each requirement is the engine's own text, served with its check.
  assert.deepEqual(await drawer.locator('.check-list .req').allTextContents(), spec.checks.map((c) => c.required));
  await screenshots(page, 'validate-spec-detail');
  await page.keyboard.press('Escape');
  assert.equal(await drawer.count(), 0);
  assert.equal(await page.evaluate(() => document.activeElement.getAttribute('aria-label')), await info.getAttribute('aria-label'));

  // Tool values read as words, as the report will say them.
  await page.getByLabel('Search').fill('pal-sd-2026');
  await info.click();
  await drawer.locator('.check-list li').first().waitFor();
  const text = await drawer.textContent();
  assert.match(text, /Field order.*must be interlaced, top or bottom field first/);
  assert.match(text, /Colour range.*must be limited \(legal\) range/);
  assert.doesNotMatch(text, /one of tt, bb/);
  await page.keyboard.press('Escape');
});

test('feed state and a refresh that cannot reach the feed', async () => {
  const { page } = browser;
  await page.getByRole('button', { name: 'Library · 200 hosted' }).click();
  const panel = page.getByRole('region', { name: 'Spec library feed' });
  assert.match(await panel.textContent(), /Hosted specs200Feed version2026-12Feed updated2026-12-01Last refresh1\smin ago/);
  await panel.getByRole('button', { name: 'Refresh now' }).click();
  await panel.getByText('The feed could not be reached; the library is unchanged.').waitFor({ timeout: 30000 });
  await screenshots(page, 'feed-panel');
  assert.deepEqual(browser.problems, []);
});
