// A run without QC: the catalogue's signal QC rows were not checked. They
// show a muted "Not checked" chip, stay in view, count on their own and
// never make "All checks pass"; the certificate says why.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useServerAndBrowser, screenshots, fixture, validateViaApi } from './harness.mjs';

const ui = useServerAndBrowser();
const QC_ROWS = ['Freeze frames', 'Audio clipping', 'Longest black segment', 'Silence segments'];

test('a run without QC shows its QC rows as not checked, a run with QC as checked', { timeout: 120000 }, async () => {
  const body = { path: fixture('prores_hq.mov'), library: ['web-prores-master-2026'] };
  const plain = await validateViaApi(ui.server, body);
  const withQc = await validateViaApi(ui.server, { ...body, qc: true });
  const { page } = ui.browser;

  for (const scheme of ['dark', 'light']) {
    await page.emulateMedia({ colorScheme: scheme });
    await page.goto(`${ui.server.url}/#/run/${plain.run_id}`);
    await page.locator('.verdict').waitFor();
    assert.match(await page.locator('.verdict-counts').textContent(), / · 4 not checked$/);
    const card = page.locator('.spec-card').first();
    assert.match(await card.locator('.spec-head').textContent(), / · 4 not checked$/);
    // In view without "Show passing checks", after every other status.
    const chips = card.locator('.check-row:visible .pill-unchecked');
    assert.equal(await chips.count(), 4);
    for (const label of QC_ROWS) {
      const cells = await card.locator('.check-row', { hasText: label }).locator('td').allTextContents();
      assert.equal(cells[0], '–Not checked', label);
      assert.equal(cells[3], 'not present', label);
    }
    assert.equal(await card.locator('.all-pass').count(), 0);
    await screenshots(page, `not-checked-${scheme}`, { fullPage: true });
  }
  await page.emulateMedia({ colorScheme: 'dark' });

  await page.goto(`${ui.server.url}/#/certificate/${plain.run_id}`);
  const frame = page.frameLocator('.cert-frame');
  await frame.locator('.qc-none').waitFor();
  for (const label of QC_ROWS)
    assert.equal(await frame.locator('table.checks tr', { hasText: label }).locator('.c-st').textContent(),
      'not checked (signal QC was not run)', label);
  assert.match(await frame.locator('.spec-counts').first().textContent(), / · 4 not checked$/);
  await screenshots(page, 'not-checked-certificate', { fullPage: true });

  // With QC the same rows were measured: no chip of its own, no count.
  await page.goto(`${ui.server.url}/#/run/${withQc.run_id}`);
  await page.locator('.verdict').waitFor();
  assert.doesNotMatch(await page.locator('.verdict-counts').textContent(), /not checked/);
  assert.equal(await page.locator('.pill-unchecked').count(), 0);
  assert.deepEqual(ui.browser.problems, []);
});
