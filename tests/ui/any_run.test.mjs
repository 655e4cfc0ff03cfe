// Finding and reusing what the history holds: a search over project and
// file names, two runs of different projects compared, a run asked again
// with its own targets and switches, named target sets, and files dropped
// on the page.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startServer, startBrowser, screenshots, fixture, tempDir, validateViaApi, settledCount, stopAll } from './harness.mjs';
import { axeViolations } from './axe.mjs';

let server;
let browser;
let media;
let v1;
let fixed;
let asked;

// 1920×240 splits the two fixtures, so the fix shows one check fixed and
// one regressed.
const wide = [{ resolution: 'custom', platform: 'none', width: 1920, height: 240 }];

before(async () => {
  media = tempDir('media');
  fs.copyFileSync(fixture('h264_aac.mp4'), path.join(media, 'Promo_v1.mp4'));
  fs.copyFileSync(fixture('black_freeze_silence.mp4'), path.join(media, 'Promo_v1_fixed.mp4'));
  server = await startServer();
  v1 = (await validateViaApi(server, { path: path.join(media, 'Promo_v1.mp4'), compose: wide })).run_id;
  fixed = (await validateViaApi(server, { path: path.join(media, 'Promo_v1_fixed.mp4'), compose: wide })).run_id;
  asked = (await validateViaApi(server, { path: path.join(media, 'Promo_v1.mp4'), library: ['youtube-1080-sdr-2026'],
    compose: [{ resolution: 'custom', platform: 'none', width: 320, height: 240 }], loudness: false, qc: true })).run_id;
  browser = await startBrowser();
});

after(() => stopAll({ browser, server, media }));

test('history search, and a fix in a project of its own compared with its run', { timeout: 120000 }, async () => {
  const { page, problems } = browser;
  await page.goto(`${server.url}/#/history`);
  const projects = page.locator('.project-link .project-name');
  assert.equal(await settledCount(projects, 2), 2);
  await page.getByLabel('Search the history').fill('FIXED');
  assert.equal(await settledCount(projects, 1), 1);
  assert.equal(await projects.textContent(), 'Promo V1 Fixed');
  await page.getByLabel('Search the history').fill('no such file');
  await page.getByText('No project or file name holds that text.').waitFor();
  await page.getByLabel('Search the history').fill('');
  assert.equal(await settledCount(projects, 2), 2);
  await screenshots(page, 'history-search');
  assert.deepEqual(await axeViolations(page), []);

  // From the run's own page: the picker finds the fix by its file name and
  // puts the earlier run on the left.
  await page.goto(`${server.url}/#/run/${v1}`);
  await page.getByRole('button', { name: 'Compare with…' }).click();
  const dialog = page.getByRole('dialog');
  await dialog.getByLabel('Find a run').fill('fixed');
  const found = dialog.locator('.run-pick');
  assert.equal(await settledCount(found, 1), 1);
  await screenshots(page, 'compare-picker');
  assert.deepEqual(await axeViolations(page), []);
  await found.click();
  await page.waitForURL(`**/#/compare/${v1}/${fixed}`);
  await page.locator('.diff-row').first().waitFor();
  assert.deepEqual(await page.locator('.sum-chip').allTextContents(), ['1 regressed', '1 fixed']);

  // From the history: one run ticked, the other picked from any project.
  await page.goto(`${server.url}/#/history/promo_v1_fixed`);
  await page.getByLabel(`Select run ${fixed} for comparison`).check();
  await page.getByRole('button', { name: 'With a run of any project…' }).click();
  await dialog.getByLabel('Find a run').fill('Promo_v1.mp4');
  await dialog.getByRole('button', { name: new RegExp(`Run #${v1} `) }).click();
  await page.waitForURL(`**/#/compare/${v1}/${fixed}`);
  assert.deepEqual(problems, []);
});

test('Validate again restores the targets and switches the run kept; an older run its path', { timeout: 60000 }, async () => {
  const { page } = browser;
  await page.goto(`${server.url}/#/validate`);
  await page.evaluate(() => { localStorage.clear(); });
  await page.reload();
  await page.getByLabel('Media file').fill('/elsewhere/Other.mov');
  await page.evaluate((id) => { location.hash = `#/run/${id}`; }, asked);
  await page.getByRole('button', { name: 'Validate again' }).click();
  await page.waitForURL('**/#/validate');
  assert.equal(await page.getByLabel('Media file').inputValue(), path.join(media, 'Promo_v1.mp4'));
  assert.equal(await page.locator('#opt-qc').isChecked(), true);
  assert.equal(await page.locator('#opt-loudness').isChecked(), false);
  const chips = page.locator('.target-chip .tc-kind');
  assert.deepEqual(await chips.allTextContents(), ['library', 'composed']);
  await screenshots(page, 'validate-again');

  // A run recorded before runs kept their request.
  await page.route('**/api/history/run?*', async (route) => {
    const response = await route.fetch();
    const run = await response.json();
    delete run.request;
    await route.fulfill({ response, json: run });
  });
  await page.evaluate((id) => { location.hash = `#/run/${id}`; }, fixed);
  await page.getByRole('button', { name: 'Validate again' }).click();
  await page.waitForURL('**/#/validate');
  assert.equal(await page.getByLabel('Media file').inputValue(), path.join(media, 'Promo_v1_fixed.mp4'));
  assert.deepEqual(await chips.allTextContents(), ['library', 'composed']);
  assert.equal(await page.locator('#opt-qc').isChecked(), true);
  await page.unroute('**/api/history/run?*');
});

test('a named target set is saved, picked after a reload, and deleted', { timeout: 60000 }, async () => {
  const { page, problems } = browser;
  // The targets and switches of the last test are chosen.
  await page.goto(`${server.url}/#/validate`);
  const dialog = page.getByRole('dialog');
  await page.getByRole('button', { name: 'Save as a set…' }).click();
  await dialog.getByLabel('Set name').fill('  Client X: broadcast + web ');
  await dialog.getByRole('button', { name: 'Save set' }).click();
  const pick = page.getByRole('button', { name: 'Client X: broadcast + web', exact: true });
  await pick.waitFor();
  // A name taken is offered for replacing, in the server's words.
  await page.getByRole('button', { name: 'Save as a set…' }).click();
  await dialog.getByLabel('Set name').fill('client x: BROADCAST + web');
  await dialog.getByRole('button', { name: 'Save set' }).click();
  await dialog.getByText('A target set named "Client X: broadcast + web" exists already.').waitFor();
  assert.equal(await dialog.getByRole('button', { name: 'Replace it' }).count(), 1);
  assert.deepEqual(await axeViolations(page), []);
  await dialog.getByRole('button', { name: 'Cancel' }).click();
  await screenshots(page, 'target-sets');

  // Nothing chosen after a fresh start (the choices the server keeps are
  // cleared on a page of the same origin that does not run the app, so
  // nothing sends them again); one click
  // brings the set back.
  await page.goto(`${server.url}/api/version`);
  await server.api('POST', '/api/prefs', {});
  await page.evaluate(() => { localStorage.clear(); });
  await page.goto(`${server.url}/#/validate`);
  const chips = page.locator('.target-chip');
  assert.equal(await settledCount(chips, 0), 0);
  assert.equal(await page.locator('#opt-qc').isChecked(), false);
  await pick.click();
  assert.equal(await settledCount(chips, 2), 2);
  assert.equal(await page.locator('#opt-qc').isChecked(), true);
  assert.equal(await page.locator('#opt-loudness').isChecked(), false);

  await page.getByRole('button', { name: 'Delete target set Client X: broadcast + web' }).click();
  await dialog.getByRole('button', { name: 'Delete set' }).click();
  await page.getByText('None yet: choose targets').waitFor();
  assert.deepEqual(await axeViolations(page), []);
  assert.deepEqual((await server.api('GET', '/api/target-sets')).body, []);

  // The saved-specs tab names its folder.
  await page.getByRole('tab', { name: 'Saved specs' }).click();
  const folder = page.locator('.saved-folder');
  await page.waitForFunction(() => document.querySelector('.saved-folder')?.textContent);
  assert.ok(fs.statSync(await folder.textContent()).isDirectory());
  assert.deepEqual(problems, []);
});

test('files dropped on the page', { timeout: 60000 }, async () => {
  const { page } = browser;
  await page.goto(`${server.url}/#/history`);
  await page.locator('#history-h').waitFor();
  const drop = (what) => page.evaluate((w) => {
    const data = new DataTransfer();
    if (w.file) data.items.add(new File(['x'], w.file));
    if (w.uris) data.setData('text/uri-list', w.uris);
    const target = document.querySelector('h1');
    const over = new DragEvent('dragover', { bubbles: true, cancelable: true, dataTransfer: data });
    const event = new DragEvent('drop', { bubbles: true, cancelable: true, dataTransfer: data });
    target.dispatchEvent(over);
    target.dispatchEvent(event);
    return over.defaultPrevented && event.defaultPrevented;
  }, what);

  // A browser keeps a dropped file's path from the page: the page says so
  // and stays where it is.
  assert.equal(await drop({ file: 'Master_v3.mov' }), true);
  await page.getByText('A browser does not tell Corvane where a dropped file lies.', { exact: false }).waitFor();
  assert.match(page.url(), /#\/history$/);

  // A file address names the file.
  assert.equal(await drop({ uris: '# comment\r\nfile:///media/Master%20v3.mov' }), true);
  await page.waitForURL('**/#/validate');
  assert.equal(await page.getByLabel('Media file').inputValue(), '/media/Master v3.mov');

  // The window hands over paths.
  await page.evaluate(() => { location.hash = '#/history'; });
  await page.locator('#history-h').waitFor();
  await page.evaluate(() => window.dispatchEvent(new CustomEvent('corvane:drop', { detail: { paths: ['/Volumes/Drive/Spot.mxf'] } })));
  await page.waitForURL('**/#/validate');
  assert.equal(await page.getByLabel('Media file').inputValue(), '/Volumes/Drive/Spot.mxf');

  // Several files, or a folder, are for the Batch view, which lists them.
  const several = { paths: ['/m/a.mov', '/m/b.mov'] };
  await page.evaluate((d) => window.dispatchEvent(new CustomEvent('corvane:drop', { detail: d })), several);
  await page.waitForURL('**/#/batch');
  await page.getByText('2 dropped files', { exact: false }).waitFor();
  assert.deepEqual(await page.getByRole('list', { name: 'Dropped files' }).locator('li').allTextContents(), several.paths);
  await page.evaluate(() => { location.hash = '#/history'; });
  await page.locator('#history-h').waitFor();
  const handed = await page.evaluate((d) => new Promise((resolve) => {
    window.addEventListener('corvane:batch-paths', (e) => resolve({ paths: e.detail.paths, hash: location.hash }), { once: true });
    window.dispatchEvent(new CustomEvent('corvane:drop', { detail: d }));
  }), { paths: ['/m/folder/'] });
  assert.deepEqual(handed, { paths: ['/m/folder/'], hash: '#/batch' });
});
