// A damaged file whose declared properties match its target: the QC
// finding must reach the results and the certificate, and the verdict.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useServerAndBrowser, screenshots, fixture, validateViaApi } from './harness.mjs';

const ui = useServerAndBrowser();

test('a damaged file fails on its QC finding in the results and on the certificate', { timeout: 120000 }, async () => {
  const result = await validateViaApi(ui.server, {
    path: fixture('damaged_cluster.mkv'), qc: true,
    compose: [{ resolution: 'custom', platform: 'none', width: 320, height: 240 }],
  });
  assert.equal(result.verdict, 'FAIL');
  const { page } = ui.browser;

  await page.goto(`${ui.server.url}/#/run/${result.run_id}`);
  await page.locator('.verdict').waitFor();
  assert.equal(await page.locator('.verdict-word').textContent(), 'FAIL');
  assert.equal(await page.locator('.section-head h2').textContent(), 'Signal QC and 1 target');
  const cards = page.locator('.spec-card');
  const qc = cards.first();
  assert.equal(await qc.locator('h3').textContent(), 'Signal QC');
  const row = qc.locator('.check-row', { hasText: 'File decodes completely' });
  const cells = await row.locator('td').allTextContents();
  assert.equal(cells[0], '✕FAIL');
  assert.equal(cells[2], 'decodes to the end without errors');
  assert.match(cells[3], /^Decoding stopped at 5\.00 s of 10\.02 s for the picture \(125 of 251 frames\)\. .*FFmpeg reported \d+ decoding errors?, the first near \d+\.\d\d s\.$/);
  await row.getByRole('button').click();
  await qc.locator('.check-detail:visible', { hasText: 'Fix: Re-export the file, or re-transfer it' }).waitFor();
  // The composed target itself is met: only QC makes this a FAIL.
  assert.match(await cards.nth(1).textContent(), /All 2 checks pass/);
  await screenshots(page, 'results-damaged', { fullPage: true });

  await page.goto(`${ui.server.url}/#/certificate/${result.run_id}`);
  const frame = page.frameLocator('.cert-frame');
  await frame.locator('.qc h2').waitFor();
  assert.match(await frame.locator('.qc .qc-note').textContent(), /^Decoding stopped at 5\.00 s of 10\.02 s for the picture/);
  assert.match(await frame.locator('.qc').textContent(), /Decode errors\s*[1-9]/);
  const certRow = frame.locator('table.checks tr', { hasText: 'File decodes completely' });
  assert.match(await certRow.locator('.c-st').textContent(), /FAIL/);
  assert.match(await frame.locator('.fix-row').first().textContent(), /^Fix: Re-export the file/);
  assert.equal(await frame.locator('.vd').textContent(), 'FAIL');
  await screenshots(page, 'certificate-damaged', { fullPage: true });
  assert.deepEqual(ui.browser.problems, []);
});

test('a missing value shows what was expected, and anamorphic pictures their display aspect', { timeout: 60000 }, async () => {
  const result = await validateViaApi(ui.server, {
    path: fixture('anamorphic_pal.mp4'),
    compose: [{ resolution: 'uhd-2k-hd', platform: 'youtube' }],
  });
  const { page } = ui.browser;
  await page.goto(`${ui.server.url}/#/run/${result.run_id}`);
  await page.locator('.verdict').waitFor();
  const audio = page.locator('.check-row', { hasText: 'Audio codec' });
  assert.deepEqual((await audio.locator('.c-req').textContent()), 'value expectedmust be aac');
  assert.equal(await audio.locator('.c-exp').textContent(), 'must be aac');
  const size = page.locator('.facts dt', { hasText: 'Frame size' }).locator('xpath=following-sibling::dd[1]');
  assert.equal(await size.textContent(), '720 × 576 (16:9 display)');
  await page.goto(`${ui.server.url}/#/certificate/${result.run_id}`);
  const frame = page.frameLocator('.cert-frame');
  await frame.locator('.qc-none').waitFor();
  assert.match(await frame.locator('.filesum .s', { hasText: 'Resolution' }).textContent(), /720×576 · 16:9/);
  assert.deepEqual(ui.browser.problems, []);
});

test('the certificate lists every audio track', { timeout: 60000 }, async () => {
  const run = await validateViaApi(ui.server, {
    path: fixture('three_audio.mkv'), compose: [{ resolution: 'custom', platform: 'none', width: 320, height: 240 }],
  });
  const html = (await ui.server.api('GET', `/api/certificate?run=${run.run_id}`)).body;
  for (const row of [
    '<tr><td>1</td><td>pcm_s24le</td><td>2</td><td>48000 Hz</td><td>24-bit</td><td>eng</td></tr>',
    '<tr><td>2</td><td>aac</td><td>6 (5.1)</td><td>48000 Hz</td><td></td><td>fre</td></tr>',
    '<tr><td>3</td><td>pcm_s16le</td><td>1</td><td>44100 Hz</td><td>16-bit</td><td>ger</td></tr>',
  ]) assert.ok(html.includes(row), row);
});
