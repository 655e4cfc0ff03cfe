// What the program read otherwise than FFmpeg states it is shown where a
// user signs the run: on the results page and on the certificate.
import { test } from 'node:test';
import { spawnSync } from 'node:child_process';
import assert from 'node:assert/strict';
import { useServerAndBrowser, screenshots, fixture, validateViaApi } from './harness.mjs';

const ui = useServerAndBrowser();

// The field order the container of `file` states, as ffprobe reads it.
function containerFieldOrder(file) {
  const r = spawnSync('ffprobe', ['-v', 'error', '-select_streams', 'v:0', '-show_entries', 'stream=field_order',
    '-of', 'default=nw=1:nk=1', file], { encoding: 'utf8' });
  return r.stdout.trim();
}

test('a field order read from the frames is said on the results page and the certificate, as text', { timeout: 90000 }, async () => {
  const { page, problems } = ui.browser;
  const file = fixture('prores_bff_labelled_tff.mov');
  const stated = containerFieldOrder(file);
  const run = await validateViaApi(ui.server, { path: file, library: ['hd-broadcast-2026'], loudness: false });
  const note = run.properties.reading_notes['video.field_order'];
  assert.ok(note && note.includes(stated), `the note names what the container says (${stated}): ${note}`);

  // A hostile note (a spec feed or a stored file could carry anything) stays text.
  await page.route(`**/api/history/run?id=${run.run_id}`, async (route) => {
    const stored = await (await route.fetch()).json();
    stored.properties.reading_notes['video.oddity'] = '<img src=x onerror="window.pwned=1">';
    await route.fulfill({ json: stored });
  });
  await page.goto(`${ui.server.url}/#/run/${run.run_id}`);
  const section = page.locator('section.prop-group:has(h3:text-is("How the file was read"))');
  await section.waitFor();
  assert.deepEqual(await section.locator('dt').allTextContents(), ['Field order', 'video.oddity']);
  assert.deepEqual(await section.locator('dd').allTextContents(), [note, '<img src=x onerror="window.pwned=1">']);
  assert.equal(await section.locator('img').count(), 0);
  await screenshots(page, 'results-reading-notes', { fullPage: true });
  await page.unroute(`**/api/history/run?id=${run.run_id}`);

  await page.goto(`${ui.server.url}/#/run/${run.run_id}`);
  await page.getByRole('link', { name: 'Certificate' }).click();
  const frame = page.frameLocator('iframe.cert-frame');
  const shown = frame.locator('.readnotes .rn');
  await shown.first().waitFor();
  assert.deepEqual(await shown.allTextContents(), [`Field order ${note}`]);
  assert.equal(await page.evaluate(() => window.pwned), undefined);
  assert.deepEqual(problems, []);
});

test('a run without reading notes shows no such section', { timeout: 60000 }, async () => {
  const { page, problems } = ui.browser;
  const run = await validateViaApi(ui.server, { path: fixture('h264_aac.mp4'), library: ['ebu-r128-2026'], loudness: false });
  assert.deepEqual(run.properties.reading_notes, {});
  await page.goto(`${ui.server.url}/#/run/${run.run_id}`);
  await page.locator('section.prop-group:has(h3:text-is("Master"))').waitFor();
  assert.equal(await page.locator('section.prop-group:has(h3:text-is("How the file was read"))').count(), 0);
  assert.deepEqual(problems, []);
});
