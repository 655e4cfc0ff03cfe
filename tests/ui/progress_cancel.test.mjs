// A long QC pass: the status card follows the server's progress, and Cancel
// stops the validation without losing what was chosen or recording a run.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, startBrowser, screenshots, tempDir, longMaster, pacedTools, stopAll, addComposedTarget } from './harness.mjs';

let server;
let browser;
let media;
let longFile;
const validateBodies = [];
const progressJobs = [];

before(async () => {
  media = tempDir('media');
  // Forty seconds of media decoded at its own pace: still running while the
  // card is read and cancelled, on any machine, and done well within the test.
  longFile = longMaster(media, 'Long_master.mp4', 2);
  server = await startServer({ env: { PATH: pacedTools(media) } });
  browser = await startBrowser();
  browser.page.on('request', (r) => {
    const u = new URL(r.url());
    if (u.pathname === '/api/validate') validateBodies.push(JSON.parse(r.postData()));
    if (u.pathname === '/api/progress') progressJobs.push(u.searchParams.get('job'));
  });
});

after(() => stopAll({ browser, server, media }));

async function chooseFileAndTarget(page) {
  await page.goto(server.url + '/#/validate');
  await page.getByLabel('Media file').fill(longFile);
  await page.getByRole('tab', { name: 'Compose' }).click();
  await page.getByLabel('Resolution', { exact: true }).selectOption('custom');
  await page.getByLabel('Width (px)').fill('1280');
  await page.getByLabel('Height (px)').fill('720');
  await page.getByLabel('Platform', { exact: true }).selectOption('none');
  await addComposedTarget(page, 'Custom 1280×720 · Format only');
  await page.getByRole('switch', { name: 'Signal QC' }).check();
}

// Every value the bar takes and every stage named, as the page shows them.
async function watchStatusCard(page) {
  await page.evaluate(() => {
    const seen = { values: [], stages: [] };
    window.seenProgress = seen;
    const bar = document.querySelector('.run-status [role=progressbar]');
    const stage = document.querySelector('.run-status .stage');
    new MutationObserver(() => {
      const v = bar.getAttribute('aria-valuenow');
      if (v !== null && seen.values.at(-1) !== Number(v)) seen.values.push(Number(v));
    }).observe(bar, { attributes: true, attributeFilter: ['aria-valuenow'] });
    new MutationObserver(() => {
      if (seen.stages.at(-1) !== stage.textContent) seen.stages.push(stage.textContent);
    }).observe(stage, { childList: true, characterData: true, subtree: true });
  });
}

test('progress: the bar rises, the stage is named, the time left shows; the result arrives as before', { timeout: 180000 }, async () => {
  const { page } = browser;
  await chooseFileAndTarget(page);
  await watchStatusCard(page);
  const answer = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/validate', { timeout: 150000 });
  await page.getByRole('button', { name: 'Run validation' }).click();

  await page.getByRole('progressbar', { name: 'Validation progress' }).waitFor();
  await page.waitForFunction(() => window.seenProgress.values.some((v) => v >= 5), null, { timeout: 60000 });
  const card = page.locator('.run-status');
  // Read together: the next poll may move the bar between two reads.
  const shown = await page.evaluate(() => ({
    now: document.querySelector('.run-status [role=progressbar]').getAttribute('aria-valuenow'),
    percent: document.querySelector('.run-status .percent').textContent,
  }));
  assert.equal(shown.percent, `${shown.now}\u00a0%`);
  assert.match(await card.locator('.stage').textContent(), /^(Reading the file’s properties|Measuring loudness|Decoding for signal QC|Loudness and signal QC)$/);
  await page.waitForFunction(() => /\d+:\d\d elapsed, about \d+:\d\d left/.test(document.querySelector('.run-status').textContent), null, { timeout: 30000 });
  await screenshots(page, 'validate-progress');

  // The narrow window's run bar carries the same essentials.
  await page.setViewportSize({ width: 760, height: 600 });
  const dock = page.locator('.run-dock');
  assert.match(await dock.textContent(), /Long_master\.mp4.*(properties|loudness|signal QC).*\d+\u00a0%.*elapsed.*Cancel/);
  assert.ok(await dock.getByRole('button', { name: 'Cancel' }).isVisible());
  assert.ok(!(await dock.getByRole('button', { name: 'Run validation' }).isVisible()));
  await page.setViewportSize({ width: 1000, height: 800 });

  assert.equal((await answer).status(), 200);
  await page.locator('.verdict').waitFor();
  assert.match(page.url(), /#\/run\/\d+$/);

  const seen = await page.evaluate(() => window.seenProgress);
  assert.ok(new Set(seen.values).size >= 2, `the bar never moved: ${seen.values}`);
  assert.deepEqual(seen.values, [...seen.values].sort((a, b) => a - b), 'the bar went backwards');
  assert.ok(seen.values.every((v) => v >= 0 && v <= 100), `${seen.values}`);
  const words = ['Reading the file’s properties', 'Measuring loudness', 'Decoding for signal QC', 'Loudness and signal QC', 'Checking the specs'];
  assert.ok(seen.stages.every((s) => s === 'Starting…' || words.includes(s)), `${seen.stages}`);
  assert.ok(seen.stages.some((s) => words.includes(s)), `${seen.stages}`);

  // The token names this validation, and the polls ask about it only.
  const { job } = validateBodies.at(-1);
  assert.match(job, /^[0-9a-f]{32}$/);
  assert.ok(progressJobs.length >= 2);
  assert.deepEqual([...new Set(progressJobs)], [job]);
  // Polling ends with the answer.
  const polls = progressJobs.length;
  await page.waitForTimeout(1500);
  assert.equal(progressJobs.length, polls);

  assert.deepEqual(browser.problems, []);
});

const CANCEL_WAYS = [
  { way: 'the Cancel button', width: 1000, height: 800,
    cancel: (page) => page.locator('.run-status').getByRole('button', { name: 'Cancel' }).click() },
  { way: 'Esc in the status card', width: 1000, height: 800,
    cancel: async (page) => {
      await page.locator('.run-status').getByRole('button', { name: 'Cancel' }).focus();
      await page.keyboard.press('Escape');
    } },
  { way: 'the narrow run bar', width: 760, height: 600,
    cancel: (page) => page.locator('.run-dock').getByRole('button', { name: 'Cancel' }).click() },
];

test('cancel: the request ends, the form comes back with its choices, and no run is recorded', { timeout: 180000 }, async () => {
  const { page } = browser;
  await chooseFileAndTarget(page);
  const runsBefore = await recordedRuns();
  const firstBody = validateBodies.length;
  const chips = page.getByRole('list', { name: 'Chosen targets' }).locator('.tc-label');
  const chosen = await chips.allTextContents();

  for (const { way, width, height, cancel } of CANCEL_WAYS) {
    await page.setViewportSize({ width, height });
    // The cancel is held on its way until the page has had a chance to
    // send it twice.
    let cancelPosts = 0;
    let release;
    const held = new Promise((resolve) => { release = resolve; });
    await page.route('**/api/cancel', async (route) => { cancelPosts += 1; await held; await route.continue(); });

    const answer = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/validate', { timeout: 60000 });
    await page.getByRole('button', { name: 'Run validation' }).click();
    await page.waitForFunction(() => document.querySelector('.run-status [role=progressbar]').hasAttribute('aria-valuenow'), null, { timeout: 30000 });
    await cancel(page);
    await page.waitForFunction(() => document.querySelector('.run-status .stage').textContent === 'Cancelling…');
    for (const button of await page.getByRole('button', { name: 'Cancel' }).all()) assert.ok(await button.isDisabled(), way);
    await page.keyboard.press('Escape');
    const sentAt = Date.now();
    release();
    const response = await answer;
    await page.unroute('**/api/cancel');
    assert.equal(cancelPosts, 1, way);
    assert.equal(response.status(), 409, way);
    assert.deepEqual(await response.json(), { error: 'Validation cancelled.', code: 'cancelled' });
    assert.ok(Date.now() - sentAt < 5000, `${way}: the validation took ${Date.now() - sentAt} ms to stop`);

    // Back to the form: a calm note, no error, everything still chosen.
    const note = page.locator('.run-note');
    await note.waitFor();
    assert.match(await note.textContent(), /^Validation cancelled\./, way);
    assert.equal(await page.locator('#banner').isVisible(), false, way);
    assert.equal(await page.locator('.run-status').isVisible(), false, way);
    assert.match(page.url(), /#\/validate$/);
    assert.equal(await page.getByLabel('Media file').inputValue(), longFile, way);
    assert.deepEqual(await chips.allTextContents(), chosen, way);
    assert.ok(await page.getByRole('switch', { name: 'Signal QC' }).isChecked(), way);
    assert.ok(await page.getByRole('switch', { name: 'Loudness' }).isChecked(), way);
    assert.equal(await page.evaluate(() => document.activeElement?.textContent), 'Run validation', `${way}: focus after cancel`);
    if (width < 900) assert.match(await page.locator('.run-dock').textContent(), /^Validation cancelled\./);
    else await screenshots(page, 'validate-cancelled');
  }
  await page.setViewportSize({ width: 1000, height: 800 });

  assert.equal(await recordedRuns(), runsBefore);
  const jobs = validateBodies.slice(firstBody).map((b) => b.job);
  assert.equal(jobs.length, CANCEL_WAYS.length);
  assert.equal(new Set(jobs).size, jobs.length, `a token was used twice: ${jobs}`);
  for (const job of jobs) assert.match(job, /^[0-9a-f]{32}$/);

  assert.deepEqual(browser.problems, []);
  assert.deepEqual(browser.dialogs, []);
});

async function recordedRuns() {
  const projects = await server.api('GET', '/api/history/projects');
  let n = 0;
  for (const p of projects.body) n += (await server.api('GET', `/api/history/runs?project=${encodeURIComponent(p.key)}`)).body.length;
  return n;
}
