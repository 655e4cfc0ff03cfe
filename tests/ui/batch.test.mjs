// The Batch view against a real server: a folder checked file by file with
// the table filling in, the link to each run, a reload that finds the batch,
// the exports, a cancel, files handed over by a drop, and the server's
// refusals placed under the folder field.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startServer, startBrowser, screenshots, fixture, tempDir, pacedTools, untilLine, stopAll } from './harness.mjs';

let server;
let browser;
let media;
let delivery;
let long;
let decodesEnded;
const batchBodies = [];

before(async () => {
  media = tempDir('batch');
  delivery = path.join(media, 'Delivery');
  fs.mkdirSync(path.join(delivery, 'ep01'), { recursive: true });
  fs.copyFileSync(fixture('h264_aac.mp4'), path.join(delivery, 'ep01', 'Show_ep01.mp4'));
  fs.copyFileSync(fixture('video_only.mp4'), path.join(delivery, 'Show_ep02.mp4'));
  fs.copyFileSync(fixture('audio.wav'), path.join(delivery, '=cmd|calc.wav'));
  fs.writeFileSync(path.join(delivery, 'broken.mov'), 'this is no movie');
  // Long enough with Signal QC that a cancel meets files in work and waiting.
  long = path.join(media, 'Long');
  fs.mkdirSync(long);
  for (let i = 0; i < 10; i += 1) fs.copyFileSync(fixture('twenty_seconds.mp4'), path.join(long, `part${i}.mp4`));
  // Decodes at the pace of the media: the long folder is still in work
  // when the cancel comes, however fast the machine.
  decodesEnded = path.join(media, 'decodes-ended');
  server = await startServer({ env: { PATH: pacedTools(media, { ended: decodesEnded }) } });
  browser = await startBrowser();
  browser.page.on('request', (r) => {
    if (new URL(r.url()).pathname === '/api/batch' && r.method() === 'POST') batchBodies.push(JSON.parse(r.postData()));
  });
});

after(() => stopAll({ browser, server, media }));

async function openBatch(page) {
  await page.goto(server.url + '/#/batch');
  await page.getByRole('heading', { name: 'Check a delivery' }).waitFor();
}

async function pickTarget(page, { qc = false } = {}) {
  await page.getByRole('tab', { name: 'Library' }).click();
  await page.getByLabel('Search').fill('website-h264-2026');
  await page.locator('#panel-library .lib-row:visible input[type=checkbox]').first().check();
  await page.getByRole('switch', { name: 'Loudness' }).setChecked(false);
  await page.getByRole('switch', { name: 'Signal QC' }).setChecked(qc);
}

const rows = (page) => page.locator('.batch-table tbody tr');

test('a folder: the bar and the table fill, each row links to its run, a reload finds the batch, the exports', { timeout: 240000 }, async () => {
  const { page } = browser;
  await openBatch(page);
  assert.equal(await page.getByRole('link', { name: 'Batch' }).getAttribute('aria-current'), 'page');
  // No window, no folder dialog: the path is typed.
  assert.equal(await page.getByRole('button', { name: 'Choose folder…' }).count(), 0);
  await page.getByLabel('Folder').fill(`"${delivery}"`);
  await page.getByLabel('Folder').dispatchEvent('change');
  assert.equal(await page.getByLabel('Folder').inputValue(), delivery);
  await pickTarget(page);

  // Every value the bar takes, as the page shows it.
  await page.evaluate(() => {
    window.seenBar = [];
    const bar = document.querySelector('.batch-card [role=progressbar]');
    new MutationObserver(() => {
      const v = bar.getAttribute('aria-valuenow');
      if (v !== null && window.seenBar.at(-1) !== Number(v)) window.seenBar.push(Number(v));
    }).observe(bar, { attributes: true, attributeFilter: ['aria-valuenow'] });
  });
  await page.getByRole('button', { name: 'Run batch' }).click();
  const status = page.locator('.batch-status');
  await status.filter({ hasText: 'Finished: 4 files checked.' }).waitFor({ timeout: 200000 });

  const body = batchBodies.at(-1);
  assert.equal(body.folder, delivery);
  assert.deepEqual(body.library, ['website-h264-2026']);
  assert.equal(body.loudness, false);
  assert.equal(body.paths, undefined);
  const seen = await page.evaluate(() => window.seenBar);
  assert.equal(seen.at(-1), 100);
  assert.deepEqual(seen, [...seen].sort((a, b) => a - b), `the bar went backwards: ${seen}`);
  assert.equal(await rows(page).count(), 4);
  const broken = rows(page).filter({ hasText: 'broken.mov' });
  assert.match(await broken.textContent(), /Error/);
  assert.equal(await broken.getByRole('link').count(), 0);
  const summary = await page.getByRole('list', { name: 'Summary' }).textContent();
  assert.match(summary, /1 file not analysed/);
  assert.ok(!(await page.getByRole('button', { name: 'Cancel' }).isVisible()));
  await screenshots(page, 'batch-done-dark', { fullPage: true });
  await page.emulateMedia({ colorScheme: 'light' });
  await screenshots(page, 'batch-done-light', { fullPage: true });
  await page.emulateMedia({ colorScheme: 'dark' });

  // The narrow window: the table stays inside the page.
  await page.setViewportSize({ width: 760, height: 600 });
  const overflow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
  assert.ok(overflow <= 0, `the page scrolls sideways by ${overflow}px`);
  await page.setViewportSize({ width: 1000, height: 800 });

  // Exports are made in the page from the rows shown.
  const csvDownload = page.waitForEvent('download');
  await page.getByRole('button', { name: 'Export CSV' }).click();
  const csvFile = await csvDownload;
  assert.equal(csvFile.suggestedFilename(), 'batch-Delivery.csv');
  const csv = fs.readFileSync(await csvFile.path(), 'utf8').split('\r\n');
  assert.equal(csv[0], 'file,path,verdict,pass,warn,fail,info,first_failing_check,run_id,error,not_checked');
  assert.equal(csv.length, 6);  // the header, four rows and the final line end
  // A name that a spreadsheet would run as a formula stays text.
  assert.ok(csv.some((line) => line.startsWith(`'=cmd|calc.wav,${delivery}/=cmd|calc.wav,`)), csv.join('\n'));
  const jsonDownload = page.waitForEvent('download');
  await page.getByRole('button', { name: 'Export JSON' }).click();
  const exported = JSON.parse(fs.readFileSync(await (await jsonDownload).path(), 'utf8'));
  assert.equal(exported.state, 'done');
  assert.equal(exported.folder, delivery);
  assert.equal(exported.results.length, 4);
  assert.deepEqual(exported.results.map((r) => r.file_name).sort(), ['=cmd|calc.wav', 'Show_ep01.mp4', 'Show_ep02.mp4', 'broken.mov']);

  // The link opens the run of that file; coming back keeps the table.
  await rows(page).filter({ hasText: 'Show_ep01.mp4' }).getByRole('link', { name: 'Run of Show_ep01.mp4' }).click();
  await page.locator('.verdict').waitFor();
  assert.match(page.url(), /#\/run\/\d+$/);
  assert.match(await page.locator('main').textContent(), /Show_ep01\.mp4/);
  await page.goBack();
  await page.getByRole('heading', { name: 'Check a delivery' }).waitFor();
  assert.equal(await rows(page).count(), 4);

  // A reload asks the server, which still has the batch.
  await page.reload();
  await page.getByRole('heading', { name: 'Check a delivery' }).waitFor();
  await status.filter({ hasText: 'Finished: 4 files checked.' }).waitFor();
  assert.equal(await rows(page).count(), 4);
  assert.deepEqual(browser.problems, []);
});

test('Cancel stops what runs and what waits; the finished rows stay', { timeout: 240000 }, async () => {
  const { page } = browser;
  await openBatch(page);
  await page.getByLabel('Folder').fill(long);
  await pickTarget(page, { qc: true });
  await page.getByRole('button', { name: 'Run batch' }).click();
  const status = page.locator('.batch-status');
  await status.filter({ hasText: /in work/ }).waitFor({ timeout: 60000 });
  await page.waitForFunction(() => /elapsed/.test(document.querySelector('.batch-times').textContent));
  assert.ok(await page.getByRole('button', { name: 'Run batch' }).isDisabled());
  await screenshots(page, 'batch-running');
  await page.getByRole('button', { name: 'Cancel' }).click();
  await status.filter({ hasText: /^Cancelled: \d+ of 10 files done; the rest were not checked\.$/ }).waitFor({ timeout: 60000 });
  const done = Number(/Cancelled: (\d+)/.exec(await status.textContent())[1]);
  assert.ok(done < 10);
  assert.equal(await rows(page).count(), done);
  assert.ok(await page.getByRole('button', { name: 'Run batch' }).isEnabled());
  const state = await server.api('GET', '/api/batch');
  assert.equal(state.body.state, 'cancelled');
  assert.equal(state.body.done, done);
  assert.deepEqual(browser.problems, []);
});

test('dropped files are checked instead of the folder; refusals sit under the folder field', { timeout: 120000 }, async () => {
  const { page } = browser;
  await page.goto(server.url + '/#/history');
  const files = [path.join(delivery, 'Show_ep02.mp4'), path.join(delivery, 'broken.mov')];
  // The page's drop handler announces the files; the view takes them even
  // from another screen.
  await page.evaluate((paths) => window.dispatchEvent(new CustomEvent('corvane:batch-paths', { detail: { paths } })), files);
  await page.getByRole('heading', { name: 'Check a delivery' }).waitFor();
  const list = page.getByRole('list', { name: 'Dropped files' });
  assert.deepEqual(await list.locator('li').allTextContents(), files);
  assert.ok(await page.getByLabel('Folder').isDisabled());
  await pickTarget(page);
  await page.getByRole('button', { name: 'Run batch' }).click();
  await page.locator('.batch-status').filter({ hasText: 'Finished: 2 files checked.' }).waitFor({ timeout: 100000 });
  assert.deepEqual(batchBodies.at(-1).paths, files);
  assert.equal(batchBodies.at(-1).folder, undefined);

  await page.getByRole('button', { name: 'Use the folder instead' }).click();
  assert.ok(await page.getByLabel('Folder').isEnabled());
  const note = page.locator('#batch-folder-error');
  for (const [typed, words] of [
    [path.join(media, 'absent'), path.join(media, 'absent')],
    ['Delivery', 'lies in no folder'],
    [path.join(delivery, 'broken.mov'), 'not a folder'],
  ]) {
    await page.getByLabel('Folder').fill(typed);
    await page.getByRole('button', { name: 'Run batch' }).click();
    await note.filter({ hasText: words }).waitFor();
  }
  assert.equal(await page.getByLabel('Folder').getAttribute('aria-describedby'), 'batch-folder-hint batch-folder-error');
  await screenshots(page, 'batch-refused');
  assert.deepEqual(browser.problems, []);
});

// Run batch on the long folder with the start held at the browser until
// `release()`; `answered` is the server's answer once it comes.
async function heldStart(page) {
  await openBatch(page);
  await page.getByLabel('Folder').fill(long);
  await pickTarget(page, { qc: true });
  let reached;
  const asked = new Promise((resolve) => { reached = resolve; });
  let release;
  const held = new Promise((resolve) => { release = resolve; });
  await page.route('**/api/batch', async (route) => {
    if (route.request().method() !== 'POST') return route.continue();
    reached();
    await held;
    return route.continue();
  });
  await page.getByRole('button', { name: 'Run batch' }).click();
  await asked;
  const answered = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/batch' && r.request().method() === 'POST')
    .then((r) => r.json());
  return {
    answered,
    async release() {
      release();
      const answer = await answered;
      await page.unroute('**/api/batch');
      return answer;
    },
  };
}

async function toHistory(page) {
  await page.getByRole('link', { name: 'History' }).click();
  await page.locator('.view-history').waitFor();
}

test('a batch whose start answers after the view was left is not polled behind another view; coming back follows it', { timeout: 180000 }, async () => {
  const { page } = browser;
  const start = await heldStart(page);
  await toHistory(page);
  const polls = [];
  const onRequest = (r) => {
    if (new URL(r.url()).pathname === '/api/batch' && r.method() === 'GET') polls.push(r.url());
  };
  page.on('request', onRequest);
  // Every file decodes at the pace of its 20 seconds: by the end of the
  // first decode, a poll left behind would have asked many times over.
  const firstDecodeEnded = untilLine(decodesEnded);
  const { job } = await start.release();
  await firstDecodeEnded;
  page.off('request', onRequest);
  assert.deepEqual(polls, []);

  await server.api('POST', '/api/cancel', { job });
  await page.getByRole('link', { name: 'Batch' }).click();
  const status = page.locator('.batch-status');
  await status.filter({ hasText: /^Cancelled: \d+ of 10 files done; the rest were not checked\.$/ }).waitFor({ timeout: 60000 });
  const done = Number(/Cancelled: (\d+)/.exec(await status.textContent())[1]);
  assert.equal(await rows(page).count(), done);
  assert.ok(await page.getByRole('button', { name: 'Run batch' }).isEnabled());
  assert.deepEqual(browser.problems, []);
});

test('a batch whose start answers after leaving and coming back is shown and followed', { timeout: 180000 }, async () => {
  const { page } = browser;
  const start = await heldStart(page);
  await toHistory(page);
  // Back before the answer: the view asks for the current batch, which the
  // server does not have yet.
  const current = page.waitForResponse((r) => /^\/api\/batch\?job=&/.test(new URL(r.url()).pathname + new URL(r.url()).search));
  await page.getByRole('link', { name: 'Batch' }).click();
  await current;
  await start.release();
  const status = page.locator('.batch-status');
  await status.filter({ hasText: /in work/ }).waitFor({ timeout: 60000 });
  // The rows are this batch's, none of the one shown before.
  const shown = await page.evaluate(() => ({
    done: Number(/Checking: (\d+) of/.exec(document.querySelector('.batch-status').textContent)[1]),
    rows: document.querySelectorAll('.batch-table tbody tr').length,
  }));
  assert.equal(shown.rows, shown.done);
  assert.ok(await page.getByRole('button', { name: 'Run batch' }).isDisabled());
  await page.getByRole('button', { name: 'Cancel' }).click();
  await status.filter({ hasText: /^Cancelled: \d+ of 10 files done; the rest were not checked\.$/ }).waitFor({ timeout: 60000 });
  assert.ok(await page.getByRole('button', { name: 'Run batch' }).isEnabled());
  assert.deepEqual(browser.problems, []);
});
