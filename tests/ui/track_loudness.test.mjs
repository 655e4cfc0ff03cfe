// A multi-track master in the results: the loudness graph over time, the
// per-track table, per-track checks labelled with their track, and the
// silent track named by QC.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useServerAndBrowser, screenshots, fixture, validateViaApi } from './harness.mjs';

const ui = useServerAndBrowser();

test('four tracks, one silent: graph, per-track table and track labels', { timeout: 120000 }, async () => {
  const { page, problems } = ui.browser;
  const run = await validateViaApi(ui.server, { path: fixture('four_tracks_one_silent.mkv'), specs: ['broadcast-stems-48k-24bit.json'],
    library: ['ebu-r128-2026'], loudness: true, qc: true });
  await page.goto(`${ui.server.url}/#/run/${run.run_id}`);
  await page.getByRole('heading', { name: 'Loudness' }).waitFor();

  // One row per track; the silent one says so instead of a loudness.
  const rows = page.locator('table.track-loudness tbody tr');
  assert.equal(await rows.count(), 4);
  assert.deepEqual(await rows.locator('th').allTextContents(), ['Track 1', 'Track 2', 'Track 3', 'Track 4']);
  assert.match(await rows.nth(0).textContent(), /-26(\.\d+)?\sLUFS/);
  assert.match(await rows.nth(2).textContent(), /silent/);
  assert.equal(await rows.nth(0).locator('.meter-track .meter-band').count(), 1);

  // The graph: a line of the programme's short-term loudness, the target
  // band of the loudness check, the true peak, and its summary for readers.
  const graph = page.locator('svg.loudness-graph');
  assert.equal(await graph.count(), 1);
  assert.equal(await graph.locator('polyline.lg-line').count(), 1);
  assert.equal(await graph.locator('rect.lg-band').count(), 1);
  assert.match(await graph.locator('.lg-peak text').textContent(), /true peak -23(\.\d+)? dBTP/);
  assert.match(await graph.getAttribute('aria-label'), /over 0:04: from -2\d(\.\d)? to -23(\.\d)? LUFS/);
  assert.match(await page.locator('.lg-wrap').textContent(), /Programme: tracks 1-2 as stereo/);
  const box = await graph.boundingBox();
  assert.ok(box.width > 300 && box.height > 80, JSON.stringify(box));

  // The stems spec fails on the silent track, named in its measured text.
  const silentCheck = page.locator('tr.check-row', { hasText: 'No silent track' });
  assert.match(await silentCheck.locator('.track-tag').textContent(), /Every track/);
  assert.match(await silentCheck.textContent(), /track 3: silent/);
  assert.doesNotMatch(await silentCheck.textContent(), /True|False/);
  assert.match(await page.locator('.qc-silent-tracks').textContent(), /Silent throughout: track 3\./);
  assert.equal(await page.locator('.tl-lane-label', { hasText: 'Silence · track' }).count(), 4);
  await screenshots(page, 'results-track-loudness', { fullPage: true });
  assert.deepEqual(problems, []);
});
