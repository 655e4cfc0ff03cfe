// axe-core over every view and dialog, in the dark scheme and the light
// one: a run with PASS, WARN, FAIL and INFO rows and a QC failure, a run with
// QC events and their frames, a run without QC (its QC rows not checked), the history, a comparison and the certificate,
// in the app and as the document that is saved.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useServerAndBrowser, fixture, validateViaApi, screenshots } from './harness.mjs';
import { axeViolations } from './axe.mjs';

const ui = useServerAndBrowser();
let damaged;
let again;
let events;
let unchecked;

async function recordRuns() {
  if (events) return;
  const body = (file) => ({ path: fixture(file), qc: true, specs: ['web-1080p25.json'] });
  damaged = await validateViaApi(ui.server, body('damaged_cluster.mkv'));
  again = await validateViaApi(ui.server, body('damaged_cluster.mkv'));
  events = await validateViaApi(ui.server, body('black_freeze_silence.mp4'));
  unchecked = await validateViaApi(ui.server, { path: fixture('prores_hq.mov'), library: ['web-prores-master-2026'] });
}

// Each view as the user reaches it, settled; `open` leaves a dialog or a
// panel open over it.
function views() {
  // A fresh load each time: the Validate view outlives a change of route,
  // and so would a dialog left open on it.
  let loads = 0;
  const go = async (page, hash, ready) => {
    loads += 1;
    await page.goto(`${ui.server.url}/?load=${loads}${hash}`);
    await page.locator(ready).first().waitFor();
  };
  const tab = (name, ready) => async (page) => {
    await go(page, '#/validate', '.tabs');
    await page.getByRole('tab', { name }).click();
    await page.locator(ready).first().waitFor();
  };
  return [
    ['validate: library', tab('Library', '#panel-library .lib-row')],
    ['validate: compose', tab('Compose', '#panel-compose select')],
    ['validate: saved specs', tab('Saved specs', '#panel-saved .lib-row')],
    ['validate: the checks of a spec', async (page) => {
      await tab('Library', '#panel-library .lib-row')(page);
      await page.getByRole('button', { name: /^Checks of / }).first().click();
      await page.locator('dialog .check-list li').first().waitFor();
    }],
    ['validate: the feed panel', async (page) => {
      await go(page, '#/validate', '#panel-library .lib-row');
      await page.locator('.feed-chip').click();
      await page.locator('#feed-panel').waitFor();
    }],
    ['results: every status, passing rows shown, a row opened', async (page) => {
      await go(page, `#/run/${damaged.run_id}`, '.verdict');
      await page.getByRole('switch', { name: 'Show passing checks' }).check();
      await page.locator('.row-toggle').first().click();
    }],
    ['results: QC events', (page) => go(page, `#/run/${events.run_id}`, '.thumb-btn img')],
    ['results: QC rows not checked', (page) => go(page, `#/run/${unchecked.run_id}`, '.pill-unchecked')],
    ['results: a frame enlarged', async (page) => {
      await go(page, `#/run/${events.run_id}`, '.thumb-btn img');
      await page.locator('.thumb-btn').first().click();
      await page.locator('dialog .big-frame').waitFor();
    }],
    ['history', (page) => go(page, '#/history', '.project-link')],
    ['history: a project', async (page) => {
      await go(page, '#/history', '.project-link');
      await page.locator('.project-link').first().click();
      await page.locator('.run-row').first().waitFor();
    }],
    ['history: deleting a run', async (page) => {
      await go(page, '#/history', '.project-link');
      await page.locator('.project-link').first().click();
      await page.getByRole('button', { name: /^Delete run / }).first().click();
      await page.locator('dialog .btn-danger').waitFor();
    }],
    ['compare', async (page) => {
      await go(page, `#/compare/${damaged.run_id}/${again.run_id}`, '.compare-heads');
      await page.getByRole('switch', { name: /^Show unchanged checks/ }).check();
    }],
    ['batch', (page) => go(page, '#/batch', '#batch-folder')],
    ['certificate view', (page) => go(page, `#/certificate/${damaged.run_id}`, '.cert-frame')],
    ['certificate document', (page) => page.goto(`${ui.server.url}/api/certificate?run=${damaged.run_id}`)],
    ['certificate document with QC events', (page) => page.goto(`${ui.server.url}/api/certificate?run=${events.run_id}`)],
    ['certificate document without QC', (page) => page.goto(`${ui.server.url}/api/certificate?run=${unchecked.run_id}`)],
  ];
}

for (const scheme of ['dark', 'light']) {
  test(`no axe violation on any view, ${scheme} scheme`, { timeout: 240000 }, async () => {
    await recordRuns();
    const { page } = ui.browser;
    await page.emulateMedia({ colorScheme: scheme });
    const found = [];
    for (const [name, reach] of views()) {
      await reach(page);
      for (const v of await axeViolations(page)) found.push(`${name}: ${v}`);
      // The other browser tests leave the dark scheme's pictures.
      if (scheme === 'light') await screenshots(page, `light-${name.replace(/\W+/g, '-')}`);
    }
    assert.deepEqual(found, []);
    assert.deepEqual(ui.browser.problems, []);
  });
}
