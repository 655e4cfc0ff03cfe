// The delivery-day path: a path pasted with its quotes, two targets, QC on,
// and the answer read from the results.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useServerAndBrowser, screenshots, fixture, settledCount, addComposedTarget } from './harness.mjs';

const ui = useServerAndBrowser();

test('two targets with QC: verdict, failures first, timeline with thumbnails', { timeout: 120000 }, async () => {
  const { page } = ui.browser;
  await page.goto(ui.server.url + '/');
  await page.getByRole('heading', { name: 'Check a master in three steps' }).waitFor();
  await screenshots(page, 'validate-first-visit');

  // Pasted the way a file manager copies a path.
  await page.getByLabel('Media file').fill(`  "file://${fixture('black_freeze_silence.mp4')}"  `);
  await page.getByLabel('Media file').dispatchEvent('change');
  assert.equal(await page.getByLabel('Media file').inputValue(), fixture('black_freeze_silence.mp4'));

  // A library target found by search, and a composed one.
  await page.evaluate(() => document.activeElement.blur());
  await page.keyboard.press('/');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'lib-search');
  await page.keyboard.type('youtube 1080 sdr');
  assert.equal(await settledCount(page.locator('#panel-library .lib-row:visible'), 1), 1);
  await page.locator('#panel-library .lib-row:visible input[type=checkbox]').check();
  await page.getByRole('tab', { name: 'Compose' }).click();
  await page.getByLabel('Resolution').selectOption('custom');
  await page.getByLabel('Width (px)').fill('320');
  await page.getByLabel('Height (px)').fill('240');
  await page.getByLabel('Platform').selectOption('none');
  await addComposedTarget(page, 'Custom 320×240 · Format only');
  const chips = page.getByRole('list', { name: 'Chosen targets' }).locator('.tc-label');
  assert.deepEqual(await chips.allTextContents(), ['YouTube 1080 SDR', 'Custom 320×240 · Format only (skip platform checks)']);

  await page.getByRole('switch', { name: 'Signal QC' }).check();
  await screenshots(page, 'validate-ready');
  // The request is held until the user is in the history, so that the
  // validation surely ends there, however fast this machine decodes.
  let release;
  const held = new Promise((resolve) => { release = resolve; });
  await page.route('**/api/validate', async (route) => { await held; await route.continue(); });
  await page.getByLabel('Media file').press('Enter');
  await page.getByRole('status').filter({ hasText: 'Validating' }).waitFor();
  assert.match(await page.locator('.run-status').textContent(), /\d+:\d\d elapsed.*Cancel/);
  await screenshots(page, 'validate-running');

  // The history stays usable meanwhile, and the result is announced there.
  await page.getByRole('link', { name: 'History' }).click();
  await page.getByRole('heading', { name: 'History' }).waitFor();
  release();
  const notice = page.locator('#banner', { hasText: 'Validation of black_freeze_silence.mp4 finished: FAIL.' });
  await notice.waitFor({ timeout: 90000 });
  await notice.getByRole('link', { name: 'Show results' }).click();
  await page.locator('.verdict').waitFor();

  assert.equal(await page.locator('.verdict-word').textContent(), 'FAIL');
  assert.match(await page.locator('#announce').textContent(), /Validation finished: FAIL/);
  const cards = page.locator('.spec-card');
  assert.equal(await settledCount(cards, 3), 3);
  // What the QC pass found comes first: a black hole, a freeze and a silence.
  assert.equal(await cards.first().locator('h3').textContent(), 'Signal QC');
  assert.deepEqual(await cards.first().locator('.check-row:visible .c-label').allTextContents(),
    ['Black segments', 'Frozen picture', 'Silence']);
  // The YouTube card fails on size; passing rows stay hidden until asked for.
  const yt = cards.filter({ hasText: 'YouTube 1080 SDR' });
  const visible = await yt.locator('.check-row:visible .pill-word').allTextContents();
  assert.equal(visible[0], 'FAIL');
  assert.ok(!visible.includes('PASS'), `passing rows shown: ${visible}`);
  // The composed target matches the picture: every check passes.
  assert.match(await cards.filter({ hasText: 'Custom 320×240' }).textContent(), /All 2 checks pass/);

  await page.getByRole('switch', { name: 'Show passing checks' }).check();
  const all = await yt.locator('.check-row .pill-word').allTextContents();
  const rank = { FAIL: 0, WARN: 1, INFO: 2, PASS: 3 };
  assert.deepEqual(all, [...all].sort((a, b) => rank[a] - rank[b]), 'failures before warnings before passes');
  assert.ok(all.includes('PASS'));

  const widthRow = yt.locator('.check-row', { hasText: 'Width' });
  assert.deepEqual(await widthRow.locator('td').allTextContents(), ['✕FAIL', 'Width', 'must be 1920 px', '320 px', '1600 px under']);
  await widthRow.getByRole('button').click();
  assert.ok(await yt.locator('.check-detail:visible', { hasText: 'Fix:' }).count() > 0);

  // One event per detector, in its lane, each with a frame that loads.
  for (const lane of ['Black', 'Freeze', 'Silence']) {
    assert.equal(await settledCount(page.locator('.tl-lane', { hasText: lane }).locator('.tl-ev'), 1), 1, lane);
  }
  assert.equal(await page.locator('.ev-black').getAttribute('aria-label'), 'Black from 00:00:00.000 to 00:00:01.000, 1 seconds');
  const thumbs = page.locator('.thumbs img');
  assert.equal(await settledCount(thumbs, 3), 3);
  await thumbs.last().scrollIntoViewIfNeeded();
  await page.waitForFunction(() => [...document.querySelectorAll('.thumbs img')].every((i) => i.complete && i.naturalWidth > 0), null, { timeout: 30000 });
  await screenshots(page, 'results', { fullPage: true });
  await page.locator('.thumbs').scrollIntoViewIfNeeded();
  await screenshots(page, 'results-qc');

  // A reload shows the same run, and the form still holds what was chosen.
  const runUrl = page.url();
  assert.match(runUrl, /#\/run\/\d+$/);
  await page.reload();
  await page.locator('.verdict').waitFor();
  await page.getByRole('link', { name: 'Validate', exact: true }).click();
  assert.equal(await page.getByLabel('Media file').inputValue(), fixture('black_freeze_silence.mp4'));
  assert.equal(await settledCount(chips, 2), 2);
  assert.ok(await page.getByRole('switch', { name: 'Signal QC' }).isChecked());
  assert.equal(await page.getByRole('heading', { name: 'Check a master in three steps' }).isVisible(), false);

  // The file comes back from the history's recent paths.
  await page.getByLabel('Media file').fill('');
  await page.getByRole('button', { name: 'Recent' }).click();
  await page.getByRole('list', { name: 'Recent files' }).getByRole('button', { name: fixture('black_freeze_silence.mp4') }).click();
  assert.equal(await page.getByLabel('Media file').inputValue(), fixture('black_freeze_silence.mp4'));

  assert.deepEqual(ui.browser.problems, []);
  assert.deepEqual(ui.browser.dialogs, []);
});
