// Two exports of one cut: the history groups them, compares them check by
// check, renames and deletes with confirmation, and shows a certificate.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startServer, startBrowser, screenshots, fixture, tempDir, validateViaApi, settledCount, stopAll } from './harness.mjs';

let server;
let browser;
let media;
let v1;
let v2;

// 1920×240 splits the two fixtures: the 1920×1080 export has the width and
// not the height, the 320×240 one the other way round.
const body = (file) => ({ path: file, compose: [{ resolution: 'custom', platform: 'none', width: 1920, height: 240 }] });

before(async () => {
  media = tempDir('media');
  fs.copyFileSync(fixture('h264_aac.mp4'), path.join(media, 'Promo_v1.mp4'));
  fs.copyFileSync(fixture('black_freeze_silence.mp4'), path.join(media, 'Promo_v2.mp4'));
  server = await startServer();
  v1 = (await validateViaApi(server, body(path.join(media, 'Promo_v1.mp4')))).run_id;
  v2 = (await validateViaApi(server, body(path.join(media, 'Promo_v2.mp4')))).run_id;
  browser = await startBrowser();
});

after(() => stopAll({ browser, server, media }));

test('history: rename, compare, certificate, delete run and project', { timeout: 120000 }, async () => {
  const { page } = browser;
  await page.goto(`${server.url}/#/history`);
  const project = page.locator('.project-link', { hasText: 'Promo' });
  await project.waitFor();
  assert.match(await project.textContent(), /FAIL.*2 runs/);
  // The runs arrive by a request of their own, after the projects.
  const runs = page.locator('.run-row');
  assert.equal(await settledCount(runs, 2), 2);
  assert.match(await runs.first().textContent(), new RegExp(`Run #${v2}.*Custom 1920×240 · Format only.*Promo_v2\\.mp4`));
  await screenshots(page, 'history');

  // Esc leaves the name alone; Enter stores it; a blank name is refused.
  await page.getByRole('button', { name: 'Rename' }).click();
  await page.getByLabel('Project name').fill('Something else');
  await page.getByLabel('Project name').press('Escape');
  assert.equal(await page.locator('.project-title').textContent(), 'Promo');
  await page.getByRole('button', { name: 'Rename' }).click();
  await page.getByLabel('Project name').fill('   ');
  await page.getByLabel('Project name').press('Enter');
  await page.getByText('A project needs a name').waitFor();
  await page.getByLabel('Project name').fill('Promo spot 30s');
  await page.getByLabel('Project name').press('Enter');
  await page.locator('.project-title', { hasText: 'Promo spot 30s' }).waitFor();
  assert.equal(await page.locator('.project-link .project-name').textContent(), 'Promo spot 30s');
  assert.equal((await server.api('GET', '/api/history/projects')).body[0].name, 'Promo spot 30s');

  // Compare: ticking both runs puts the earlier one first. The comparison
  // carries the earlier run's texts; from a server whose comparison does not,
  // the later texts are all there is to show.
  const runReads = [];
  const onRequest = (r) => { if (new URL(r.url()).pathname === '/api/history/run') runReads.push(r.url()); };
  page.on('request', onRequest);
  const diff = (await server.api('GET', `/api/history/diff?a=${v1}&b=${v2}`)).body;
  const was = (text) => ('actual_before' in diff.changes[0] ? `${text} → ` : '');
  const compare = page.getByRole('button', { name: 'Compare' });
  assert.ok(await compare.isDisabled());
  await page.getByLabel(`Select run ${v2} for comparison`).check();
  await page.getByLabel(`Select run ${v1} for comparison`).check();
  await compare.click();
  await page.waitForURL(`**/#/compare/${v1}/${v2}`);
  await page.locator('.diff-row').first().waitFor();
  assert.deepEqual(await page.locator('.sum-chip').allTextContents(), ['1 regressed', '1 fixed']);
  const rows = page.locator('.diff-row:visible');
  assert.equal(await settledCount(rows, 2), 2);
  assert.deepEqual(await rows.nth(0).locator('td').allTextContents(),
    ['regressed', 'Width', '✓PASS → ✕FAIL', `${was('1920 px')}320 px`, 'must be 1920 px']);
  assert.deepEqual(await rows.nth(1).locator('td').allTextContents(),
    ['fixed', 'Height', '✕FAIL → ✓PASS', `${was('1080 px')}240 px`, 'must be 240 px']);
  await screenshots(page, 'compare');
  page.off('request', onRequest);
  assert.deepEqual(runReads, [], 'the comparison alone is read');

  // The earlier texts as the comparison gives them: a changed requirement
  // shows both, an added check only its own.
  const earlier = {
    Width: { actual_before: '1920 px', required_before: 'must be 1280 px' },
    Height: { actual_before: null, required_before: null },
  };
  await page.route('**/api/history/diff?*', (route) => route.fulfill({ contentType: 'application/json',
    body: JSON.stringify({ ...diff, changes: diff.changes.map((c) => ({ ...c, ...earlier[c.label] })) }) }));
  await page.reload();
  await page.locator('.diff-row').first().waitFor();
  assert.deepEqual(await rows.nth(0).locator('td').allTextContents(),
    ['regressed', 'Width', '✓PASS → ✕FAIL', '1920 px → 320 px', 'must be 1280 px → must be 1920 px']);
  assert.deepEqual(await rows.nth(1).locator('td').allTextContents(),
    ['fixed', 'Height', '✕FAIL → ✓PASS', '240 px', 'must be 240 px']);
  await page.unroute('**/api/history/diff?*');

  // The later run's results offer the same comparison.
  await page.goto(`${server.url}/#/run/${v2}`);
  await page.getByRole('link', { name: 'Compare with previous run' }).click();
  await page.waitForURL(`**/#/compare/${v1}/${v2}`);

  // Validate again hands the run's file to the Validate view, which is
  // already on the page with another path in it.
  await page.evaluate(() => { location.hash = '#/validate'; });
  await page.getByLabel('Media file').fill('/elsewhere/Other.mov');
  await page.evaluate((id) => { location.hash = `#/run/${id}`; }, v2);
  await page.getByRole('button', { name: 'Validate again' }).click();
  await page.waitForURL('**/#/validate');
  assert.equal(await page.getByLabel('Media file').inputValue(), path.join(media, 'Promo_v2.mp4'));

  // The certificate of the later run, in a frame that runs no script.
  await page.goto(`${server.url}/#/history`);
  await runs.first().getByRole('link', { name: `Certificate of run ${v2}` }).click();
  const frame = page.locator('iframe.cert-frame');
  await frame.waitFor();
  assert.equal(await frame.getAttribute('sandbox'), 'allow-same-origin allow-modals');
  await page.frameLocator('iframe.cert-frame').getByText('Promo_v2.mp4').first().waitFor();
  assert.equal(await page.getByRole('link', { name: 'Save' }).getAttribute('download'), `Promo_v2-certificate-run${v2}.html`);
  await screenshots(page, 'certificate');

  // Deleting asks first, and Cancel keeps the run.
  await page.goto(`${server.url}/#/history`);
  await page.getByRole('button', { name: `Delete run ${v1}` }).click();
  const dialog = page.getByRole('dialog');
  assert.match(await dialog.textContent(), /Delete run #\d+\?.*Promo_v1\.mp4/);
  await dialog.getByRole('button', { name: 'Cancel' }).click();
  assert.equal(await settledCount(runs, 2), 2);
  assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Delete', 'focus returns to the button');
  await page.getByRole('button', { name: `Delete run ${v1}` }).click();
  await dialog.getByRole('button', { name: 'Delete run' }).click();
  await page.waitForFunction(() => document.querySelectorAll('.run-row').length === 1);
  assert.equal((await server.api('GET', `/api/history/run?id=${v1}`)).status, 404);

  await page.getByRole('button', { name: 'Delete project' }).click();
  assert.match(await dialog.textContent(), /Delete project “Promo spot 30s”\?.*1 run/);
  await dialog.getByRole('button', { name: 'Delete project and 1 run' }).click();
  await page.getByRole('heading', { name: 'No runs yet' }).waitFor();
  assert.deepEqual((await server.api('GET', '/api/history/projects')).body, []);
  await screenshots(page, 'history-empty');

  assert.deepEqual(browser.problems, []);
});
