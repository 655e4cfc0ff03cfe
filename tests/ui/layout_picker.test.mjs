// Discrete tracks that make more than one programme: the layout picker of
// Validate and Batch, and each group's loudness on the results page.
import { test } from 'node:test';
import { spawnSync } from 'node:child_process';
import assert from 'node:assert/strict';
import { useServerAndBrowser, screenshots, fixture, validateViaApi } from './harness.mjs';

const ui = useServerAndBrowser();

const LAYOUTS = ['Recognise from the tracks', '2.0', '5.1', '5.1+2.0', '2.0+5.1', '2.0+2.0', '7.1'];

test('the picker is labelled, reached by keyboard, kept, shared by Batch and sent with both', { timeout: 60000 }, async () => {
  const { page, problems } = ui.browser;
  await page.goto(`${ui.server.url}/#/validate`);
  const picker = page.getByLabel('Audio layout');
  await picker.waitFor();
  assert.deepEqual(await picker.locator('option').allTextContents(), LAYOUTS);
  assert.equal(await picker.inputValue(), 'auto');

  // From the Signal QC switch the next stop is the picker, and the keys
  // choose in it as in any select.
  await page.getByRole('switch', { name: 'Signal QC' }).focus();
  await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'opt-layout');
  await picker.selectOption('5.1+2.0');
  assert.match(await page.locator('.dock-summary').textContent(), /audio 5\.1\+2\.0/);
  await screenshots(page, 'validate-layout-picker');

  // Kept across a reload, as the other choices are.
  await page.reload();
  await picker.waitFor();
  assert.equal(await page.getByLabel('Audio layout').inputValue(), '5.1+2.0');

  await page.getByLabel('Media file').fill(fixture('eight_mono_51_20.mov'));
  await page.getByRole('tab', { name: 'Library' }).click();
  await page.locator('#lib-search').fill('ebu r128');
  await page.locator('#panel-library .lib-row:visible input[type=checkbox]').first().check();
  // Only the request is looked at here; it goes no further.
  await page.route('**/api/validate', (route) => route.fulfill({ status: 400, contentType: 'application/json',
    body: JSON.stringify({ error: 'held by the test', code: 'bad_request' }) }));
  const sent = page.waitForRequest('**/api/validate');
  await page.getByRole('button', { name: 'Run validation' }).first().click();
  assert.equal((await sent).postDataJSON().audio_layout, '5.1+2.0');
  await page.unroute('**/api/validate');

  // The Batch view shows the same choice and sends it.
  await page.goto(`${ui.server.url}/#/batch`);
  const batchPicker = page.getByLabel('Audio layout');
  await batchPicker.waitFor();
  assert.equal(await batchPicker.inputValue(), '5.1+2.0');
  await batchPicker.selectOption('2.0+2.0');
  await page.route('**/api/batch', (route) => route.fulfill({ status: 400, contentType: 'application/json',
    body: JSON.stringify({ error: 'held by the test', code: 'bad_request' }) }));
  const batchSent = page.waitForRequest((r) => r.url().endsWith('/api/batch') && r.method() === 'POST');
  await page.getByLabel('Folder').fill(fixture('batch'));
  await page.getByRole('button', { name: 'Run batch' }).click();
  assert.equal((await batchSent).postDataJSON().audio_layout, '2.0+2.0');
  await page.unroute('**/api/batch');
  await page.goto(`${ui.server.url}/#/validate`);
  assert.equal(await page.getByLabel('Audio layout').inputValue(), '2.0+2.0');
  await page.getByLabel('Audio layout').selectOption('auto');
  assert.deepEqual(problems.filter((p) => !/held by the test/.test(p)), []);
});

// A stored run whose tracks made two programmes, and one whose made one:
// the groups' table is there only for the first, and a group's name stays
// text. "Validate again" asks with the layout the run was asked with.
test('a run with two programme groups shows each; one group shows the programme alone', { timeout: 60000 }, async () => {
  const { page, problems } = ui.browser;
  const named = await validateViaApi(ui.server, { path: fixture('h264_aac.mp4'), library: ['ebu-r128-2026'], loudness: true,
    audio_layout: '2.0' });
  const recognised = await validateViaApi(ui.server, { path: fixture('h264_aac.mp4'), library: ['ebu-r128-2026'], loudness: true });
  const groups = [
    { tracks: [0, 1, 2, 3, 4, 5], layout: '5.1', name: 'tracks 1-6 as 5.1', integrated_lufs: -23.04, true_peak_dbtp: -1.5,
      lra: 6.2, threshold_lufs: -33.4, momentary_max_lufs: -15.0, short_term_max_lufs: -18.0 },
    { tracks: [6, 7], layout: '2.0', name: 'tracks 7-8 as <b>M&E</b>', integrated_lufs: -17.1, true_peak_dbtp: null,
      lra: 0.0, threshold_lufs: -27.4, momentary_max_lufs: -16.0, short_term_max_lufs: -17.0 },
  ];
  await page.route(`**/api/history/run?id=${named.run_id}`, async (route) => {
    const run = await (await route.fetch()).json();
    run.properties.loudness.programmes = groups;
    await route.fulfill({ json: run });
  });
  await page.goto(`${ui.server.url}/#/run/${named.run_id}`);
  await page.getByRole('heading', { name: 'Loudness' }).waitFor();
  const table = page.locator('table.programme-loudness');
  await table.waitFor();
  assert.deepEqual(await table.locator('thead th').allTextContents(), ['Programme', 'Layout', 'Integrated', 'True peak', 'Range']);
  const rows = table.locator('tbody tr');
  assert.equal(await rows.count(), 2);
  assert.deepEqual(await rows.nth(0).locator('th, td').allTextContents(),
    ['tracks 1-6 as 5.1', '5.1', '-23.04\u00a0LUFS', '-1.5\u00a0dBTP', '6.2\u00a0LU']);
  assert.deepEqual(await rows.nth(1).locator('th, td').allTextContents(),
    ['tracks 7-8 as <b>M&E</b>', '2.0', '-17.1\u00a0LUFS', '—', '0\u00a0LU']);
  assert.equal(await rows.nth(1).locator('b').count(), 0);
  // The programme's own figures and its per-track table stay as they were.
  assert.equal(await page.locator('table.track-loudness').count(), 1);
  await screenshots(page, 'results-programme-groups', { fullPage: true });

  await page.getByRole('button', { name: 'Validate again' }).click();
  await page.getByLabel('Audio layout').waitFor();
  assert.equal(await page.getByLabel('Audio layout').inputValue(), '2.0');

  await page.goto(`${ui.server.url}/#/run/${recognised.run_id}`);
  await page.getByRole('heading', { name: 'Loudness' }).waitFor();
  await page.locator('table.track-loudness').waitFor();
  assert.equal(await page.locator('table.programme-loudness').count(), 0);
  await page.getByRole('button', { name: 'Validate again' }).click();
  await page.getByLabel('Audio layout').waitFor();
  assert.equal(await page.getByLabel('Audio layout').inputValue(), 'auto');
  await page.unroute(`**/api/history/run?id=${named.run_id}`);
  assert.deepEqual(problems, []);
});

// The integrated loudness ffmpeg's own meter gives the mono tracks `orders`
// of `file` joined into one programme of `layout`.
function ebur128Integrated(file, orders, layout) {
  const inputs = orders.map((o) => `[0:a:${o}]`).join('');
  const graph = `${inputs}join=inputs=${orders.length}:channel_layout=${layout},ebur128=peak=true`;
  const log = spawnSync('ffmpeg', ['-nostdin', '-hide_banner', '-nostats', '-i', file, '-filter_complex', graph, '-f', 'null', '-'],
    { encoding: 'utf8' }).stderr;
  const summary = log.slice(log.lastIndexOf('Summary:'));
  return Number(/I:\s+(-?[\d.]+) LUFS/.exec(summary)[1]);
}

test('5.1+2.0 picked for eight mono tracks: both groups measured, on the results page and the certificate', { timeout: 120000 }, async () => {
  const { page, problems } = ui.browser;
  const file = fixture('eight_mono_51_20.mov');
  await page.goto(`${ui.server.url}/#/validate`);
  await page.getByLabel('Media file').fill(file);
  await page.getByRole('tab', { name: 'Library' }).click();
  await page.locator('#lib-search').fill('ebu r128');
  await page.locator('#panel-library .lib-row:visible input[type=checkbox]').first().check();
  await page.getByRole('switch', { name: 'Loudness' }).check();
  await page.getByLabel('Audio layout').selectOption('5.1+2.0');
  const sent = page.waitForRequest('**/api/validate');
  await page.getByRole('button', { name: 'Run validation' }).first().click();
  assert.equal((await sent).postDataJSON().audio_layout, '5.1+2.0');
  await page.waitForURL(/#\/run\/[1-9]\d*$/, { timeout: 90000 });
  const id = Number(/#\/run\/(\d+)$/.exec(page.url())[1]);

  const run = (await ui.server.api('GET', `/api/history/run?id=${id}`)).body;
  const groups = run.properties.loudness.programmes;
  assert.deepEqual(groups.map((g) => [g.tracks, g.layout]), [[[0, 1, 2, 3, 4, 5], '5.1'], [[6, 7], '2.0']]);
  const truth = [ebur128Integrated(file, [0, 1, 2, 3, 4, 5], '5.1'), ebur128Integrated(file, [6, 7], 'stereo')];
  groups.forEach((g, i) => assert.ok(Math.abs(g.integrated_lufs - truth[i]) <= 0.1, `${g.name}: ${g.integrated_lufs} against ${truth[i]}`));
  assert.equal(run.properties.loudness.integrated_lufs, groups[0].integrated_lufs);

  const rows = page.locator('table.programme-loudness tbody tr');
  await rows.first().waitFor();
  assert.deepEqual(await rows.locator('th').allTextContents(), groups.map((g) => g.name));
  for (let i = 0; i < groups.length; i += 1) {
    const shown = `${String(Number(groups[i].integrated_lufs.toFixed(2)))}\u00a0LUFS`;
    assert.ok((await rows.nth(i).textContent()).includes(shown), shown);
  }
  await screenshots(page, 'results-eight-mono-51-20', { fullPage: true });

  await page.getByRole('link', { name: 'Certificate' }).click();
  const frame = page.frameLocator('iframe.cert-frame');
  const certRows = frame.locator('table.checks:has(th:text-is("Layout"))').locator('tbody tr');
  await certRows.first().waitFor();
  assert.deepEqual(await certRows.locator('td.c-label').allTextContents(), groups.map((g) => g.name));
  assert.deepEqual((await certRows.locator('td:nth-child(2)').allTextContents()), ['5.1', '2.0']);
  await screenshots(page, 'certificate-eight-mono-51-20', { fullPage: true });
  assert.deepEqual(problems, []);
});
