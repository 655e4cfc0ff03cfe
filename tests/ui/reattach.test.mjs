// A validation belongs to the server, not to the page that asked for it: a
// reload finds it again and gets its result, another tab lists it and can
// follow or cancel it, and History shows a run the moment it is recorded.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startServer, startBrowser, screenshots, fixture, tempDir, validateViaApi, longMaster, pacedTools, stopAll, addComposedTarget } from './harness.mjs';

let server;
let browser;
let media;
let longFile;
const validatePosts = [];

before(async () => {
  // A QC pass long enough to reload during: forty seconds of media,
  // decoded at its own pace whatever the machine.
  media = tempDir('media');
  longFile = longMaster(media, 'Reel_master.mp4', 2);
  server = await startServer({ env: { CORVANE_REATTACH_SECONDS: '10', PATH: pacedTools(media) } });
  browser = await startBrowser();
  browser.context.on('request', (r) => {
    if (new URL(r.url()).pathname === '/api/validate') validatePosts.push(r);
  });
});

after(() => stopAll({ browser, server, media }));

async function runLongValidation(page) {
  await page.goto(server.url + '/#/validate');
  await page.getByLabel('Media file').fill(longFile);
  await page.getByRole('tab', { name: 'Compose' }).click();
  await page.getByLabel('Resolution', { exact: true }).selectOption('custom');
  await page.getByLabel('Width (px)').fill('320');
  await page.getByLabel('Height (px)').fill('240');
  await page.getByLabel('Platform', { exact: true }).selectOption('none');
  await addComposedTarget(page, 'Custom 320×240 · Format only');
  await page.getByRole('switch', { name: 'Signal QC' }).check();
  await page.getByRole('button', { name: 'Run validation' }).click();
  await page.waitForFunction(() => Number(document.querySelector('.run-status [role=progressbar]')?.getAttribute('aria-valuenow')) >= 1,
    null, { timeout: 60000 });
}

const recordedRuns = async () => (await server.api('GET', '/api/history/projects')).body.reduce((n, p) => n + p.runs, 0);

test('a reload during a validation reattaches to it and shows its result; the run is recorded once', { timeout: 180000 }, async () => {
  const { page } = browser;
  const before = await recordedRuns();
  await runLongValidation(page);
  const posts = validatePosts.length;

  await page.reload();
  const card = page.locator('.run-status');
  await card.waitFor({ state: 'visible', timeout: 10000 });
  assert.match(await card.textContent(), /Validating Reel_master\.mp4/);
  // It goes on from where it was, not from the start.
  await page.waitForFunction(() => Number(document.querySelector('.run-status [role=progressbar]')?.getAttribute('aria-valuenow')) >= 1,
    null, { timeout: 30000 });
  await screenshots(page, 'validate-reattached');

  await page.locator('.verdict').waitFor({ timeout: 150000 });
  const runId = Number(/#\/run\/(\d+)$/.exec(page.url())?.[1]);
  assert.ok(runId > 0, page.url());
  assert.equal(validatePosts.length, posts, 'the reloaded page sent the validation again');
  assert.equal(await recordedRuns(), before + 1);
  assert.equal((await server.api('GET', `/api/history/run?id=${runId}`)).status, 200);
  // Nothing left to resume: another reload stays on the results.
  await page.reload();
  await page.locator('.verdict').waitFor();
  assert.equal(await page.locator('.run-status').count(), 0);
  assert.deepEqual(browser.problems, []);
});

test('a second tab lists the running validation, follows it, and its cancel stops it in both', { timeout: 180000 }, async () => {
  const { page, context } = browser;
  const before = await recordedRuns();
  await runLongValidation(page);

  const other = await context.newPage();
  await other.goto(server.url + '/#/history');
  const chip = other.locator('.jobs-chip');
  await chip.waitFor({ state: 'visible', timeout: 10000 });
  assert.equal(await chip.textContent(), '1 running');
  await chip.click();
  const row = other.locator('.jobs-row');
  assert.match(await row.textContent(), /Reel_master\.mp4.*Custom 320×240/);
  await screenshots(other, 'jobs-panel');
  // The tab that started it knows it as its own; this one may follow it.
  await page.locator('.jobs-chip').click();
  assert.ok(await page.locator('.jobs-row').getByRole('link', { name: 'This page’s run' }).isVisible());

  await row.getByRole('button', { name: 'Follow here' }).click();
  await other.waitForURL(/#\/validate$/);
  const card = other.locator('.run-status');
  await card.waitFor({ state: 'visible' });
  assert.match(await card.textContent(), /Validating Reel_master\.mp4/);
  await card.getByRole('button', { name: 'Cancel' }).click();

  for (const tab of [other, page]) {
    await tab.locator('.run-note', { hasText: 'Validation cancelled.' }).waitFor({ timeout: 15000 });
    await tab.locator('.jobs-chip').waitFor({ state: 'hidden', timeout: 10000 });
  }
  assert.equal(await recordedRuns(), before);
  await other.close();
  assert.deepEqual(browser.problems, []);
});

test('History shows a run recorded while it is open, without a reload', { timeout: 60000 }, async () => {
  const { page } = browser;
  const earlier = path.join(media, 'Harbour.mp4');
  fs.copyFileSync(fixture('h264_aac.mp4'), earlier);
  await validateViaApi(server, { path: earlier, library: ['website-h264-2026'] });
  await page.goto(server.url + '/#/history');
  await page.locator('.project-link', { hasText: 'Harbour' }).waitFor();
  const fresh = path.join(media, 'Lighthouse.mp4');
  fs.copyFileSync(fixture('h264_aac.mp4'), fresh);
  const { run_id: runId } = await validateViaApi(server, { path: fresh, library: ['website-h264-2026'] });
  const project = page.locator('.project-link', { hasText: 'Lighthouse' });
  await project.waitFor({ timeout: 10000 });
  await project.click();
  await page.getByRole('link', { name: `Run #${runId}` }).waitFor();
  assert.deepEqual(browser.problems, []);
});
