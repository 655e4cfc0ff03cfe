// The interface from the keyboard and at 200 % zoom: the library list is one
// tab stop with arrow keys inside, "/" searches, Esc cancels right after
// Run, no focused control hides under a sticky bar, and a zoomed window
// stacks its tables and never scrolls sideways.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, startBrowser, screenshots, fixture, tempDir, validateViaApi, longMaster, stopAll } from './harness.mjs';

let server;
let browser;
let media;
let longFile;

before(async () => {
  // Long enough to decode that the run is still going when Esc is pressed.
  media = tempDir('media');
  longFile = longMaster(media, 'Long_master.mp4', 10);
  server = await startServer();
  browser = await startBrowser();
});

after(() => stopAll({ browser, server, media }));

const focused = (page) => page.evaluate(() => {
  const a = document.activeElement;
  return { id: a.id, label: a.getAttribute('aria-label'), text: a.textContent, inList: !!a.closest('.lib-list'),
    row: a.closest('.lib-row')?.querySelector('.id')?.textContent ?? null };
});
const visibleIds = (page) => page.locator('#panel-library .lib-row:visible .id').allTextContents();

async function freshValidate(page) {
  await page.goto(`${server.url}/?t=${Date.now()}#/validate`);
  await page.locator('#panel-library .lib-row').first().waitFor();
}

test('the library list is one tab stop; arrows move in it, Space and Enter tick', async () => {
  const { page } = browser;
  await freshValidate(page);
  const ids = await visibleIds(page);
  assert.ok(ids.length > 20);

  // From the path field to Run: the list costs one stop, not one per spec.
  await page.getByLabel('Media file').focus();
  let stops = 0;
  let listStops = 0;
  while ((await focused(page)).text !== 'Run validation' && stops < 60) {
    await page.keyboard.press('Tab');
    stops += 1;
    if ((await focused(page)).inList) listStops += 1;
  }
  assert.equal(listStops, 1);
  assert.ok(stops < 25, `${stops} tab stops from the path field to Run`);

  await page.getByLabel('Search').focus();
  await page.keyboard.press('Tab');
  assert.equal((await focused(page)).row, ids[0]);
  for (const [key, row] of [['ArrowDown', 1], ['ArrowDown', 2], ['ArrowUp', 1], ['End', ids.length - 1], ['ArrowDown', ids.length - 1], ['Home', 0], ['ArrowUp', 0]]) {
    await page.keyboard.press(key);
    assert.equal((await focused(page)).row, ids[row], key);
  }
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('ArrowRight');
  assert.equal((await focused(page)).label, await page.locator('#panel-library .info-btn').nth(1).getAttribute('aria-label'));
  await page.keyboard.press('ArrowLeft');
  assert.equal((await focused(page)).row, ids[1]);

  const chips = page.getByRole('list', { name: 'Chosen targets' }).locator('.target-chip');
  await page.keyboard.press('Space');
  assert.equal(await chips.count(), 1);
  await page.keyboard.press('Enter');
  assert.equal(await chips.count(), 0);
  await page.keyboard.press('Enter');
  assert.equal(await chips.count(), 1);

  // Leaving and coming back lands on the row last visited.
  await page.keyboard.press('Tab');
  assert.equal((await focused(page)).inList, false);
  await page.keyboard.press('Shift+Tab');
  assert.equal((await focused(page)).row, ids[1]);

  // A filter that hides that row moves the stop to the first row shown.
  await page.getByLabel('Search').fill('ebu');
  const shown = await visibleIds(page);
  assert.ok(shown.length > 0 && !shown.includes(ids[1]));
  await page.getByLabel('Search').focus();
  await page.keyboard.press('Tab');
  assert.equal((await focused(page)).row, shown[0]);
  await page.keyboard.press('End');
  assert.equal((await focused(page)).row, shown.at(-1));
  assert.equal(await page.locator('.lib-list [tabindex="0"]').count(), 1);
  assert.deepEqual(browser.problems, []);
});

test('"/" searches from anywhere but a text field', async () => {
  const { page } = browser;
  await freshValidate(page);
  await page.locator('#panel-library input[type=checkbox]').first().focus();
  await page.keyboard.press('/');
  assert.equal((await focused(page)).id, 'lib-search');
  assert.equal(await page.getByLabel('Search').inputValue(), '');

  await page.getByLabel('Media file').fill('');
  await page.getByLabel('Media file').focus();
  await page.keyboard.type('/tmp/x');
  assert.equal(await page.getByLabel('Media file').inputValue(), '/tmp/x');

  await page.getByRole('tab', { name: 'Compose' }).click();
  await page.keyboard.press('/');
  assert.equal((await focused(page)).id, 'lib-search');
  assert.equal(await page.getByRole('tab', { name: 'Library' }).getAttribute('aria-selected'), 'true');

  // An empty history has no search of its own: "/" goes to the library's.
  // Until the projects are in, the view shows its search box.
  await page.goto(`${server.url}/#/history`);
  await page.getByRole('heading', { name: 'No runs yet' }).waitFor();
  await page.keyboard.press('/');
  await page.waitForFunction(() => document.activeElement?.id === 'lib-search');
  assert.match(page.url(), /#\/validate$/);
  assert.deepEqual(browser.problems, []);
});

test('after Run the status card has the focus, so Esc cancels at once', { timeout: 120000 }, async () => {
  const { page } = browser;
  for (const [width, height, holder] of [[1000, 800, 'run-status'], [760, 600, 'run-dock']]) {
    await page.setViewportSize({ width, height });
    await freshValidate(page);
    await page.getByLabel('Media file').fill(longFile);
    await page.getByRole('switch', { name: 'Signal QC' }).check();
    if (!await page.getByRole('list', { name: 'Chosen targets' }).locator('.target-chip').count()) {
      await page.locator('#panel-library input[type=checkbox]').first().check();
    }
    await page.getByLabel('Media file').focus();
    await page.keyboard.press('Enter');
    await page.locator('.run-status').waitFor();
    assert.equal(await page.evaluate(() => document.activeElement.className), holder);
    await page.keyboard.press('Escape');
    await page.locator('.run-note', { hasText: 'Validation cancelled.' }).waitFor({ timeout: 30000 });
    assert.equal((await focused(page)).text, 'Run validation');
  }
  await page.setViewportSize({ width: 1000, height: 800 });
  assert.deepEqual(browser.problems, []);
});

// Every focus stop of the Validate view, and of a results page, clear of
// the top bar and of the run bar at the bottom.
async function hiddenStops(page) {
  return page.evaluate(async () => {
    const bars = [...document.querySelectorAll('.topbar, .run-dock')].filter((b) => {
      const s = getComputedStyle(b);
      return s.display !== 'none' && (s.position === 'sticky' || s.position === 'fixed');
    });
    const top = bars.filter((b) => b.classList.contains('topbar')).map((b) => b.getBoundingClientRect().bottom)[0] ?? 0;
    const bottom = bars.filter((b) => b.classList.contains('run-dock')).map((b) => b.getBoundingClientRect().top)[0] ?? innerHeight;
    const stops = [...document.querySelectorAll('a[href], button, input, select, [tabindex="0"]')]
      .filter((e) => !e.disabled && e.tabIndex >= 0 && e.getClientRects().length && !e.closest('.topbar, .run-dock, .skip-link'));
    const hidden = [];
    for (const e of stops) {
      e.focus();
      await new Promise(requestAnimationFrame);
      const r = e.getBoundingClientRect();
      if (r.top < top - 1 || r.bottom > bottom + 1) hidden.push(`${e.tagName} ${e.textContent || e.getAttribute('aria-label') || e.id}: ${Math.round(r.top)}..${Math.round(r.bottom)} outside ${Math.round(top)}..${Math.round(bottom)}`);
    }
    return hidden;
  });
}

test('no focused control hides under the top bar or the run bar', { timeout: 120000 }, async () => {
  const run = await validateViaApi(server, { path: fixture('damaged_cluster.mkv'), specs: ['web-1080p25.json'] });
  const { page } = browser;
  for (const [width, height] of [[1000, 800], [760, 600], [380, 300]]) {
    await page.setViewportSize({ width, height });
    await freshValidate(page);
    assert.deepEqual(await hiddenStops(page), [], `validate at ${width}×${height}`);
    await page.goto(`${server.url}/#/run/${run.run_id}`);
    await page.locator('.verdict').waitFor();
    assert.deepEqual(await hiddenStops(page), [], `results at ${width}×${height}`);
  }
  await page.setViewportSize({ width: 1000, height: 800 });
});

test('at 200 % zoom tables stack and nothing scrolls sideways', { timeout: 180000 }, async () => {
  const body = (file) => ({ path: fixture(file), qc: true, specs: ['web-1080p25.json'] });
  const a = await validateViaApi(server, body('damaged_cluster.mkv'));
  const b = await validateViaApi(server, body('damaged_cluster.mkv'));
  const events = await validateViaApi(server, body('black_freeze_silence.mp4'));
  const tracks = await validateViaApi(server, { path: fixture('three_audio.mkv'), specs: ['web-1080p25.json'] });
  const views = [
    ['validate', '#/validate', '#panel-library .lib-row'],
    ['results', `#/run/${a.run_id}`, '.checks'],
    ['results-events', `#/run/${events.run_id}`, '.thumb-btn'],
    ['results-tracks', `#/run/${tracks.run_id}`, '.data'],
    ['history', '#/history/damaged_cluster', '.run-row'],
    ['compare', `#/compare/${a.run_id}/${b.run_id}`, '.compare-heads'],
    ['certificate', `#/certificate/${a.run_id}`, '.cert-frame'],
  ];
  for (const [width, height] of [[500, 400], [380, 300]]) {
    const zoomed = await startBrowser({ width, height, deviceScaleFactor: 2 });
    try {
      const { page } = zoomed;
      for (const [name, hash, ready] of views) {
        await page.goto(`${server.url}/?v=${name}${hash}`);
        await page.locator(ready).first().waitFor();
        const showAll = page.getByRole('switch', { name: /^Show (passing|unchanged) checks/ });
        if (await showAll.count()) await showAll.check();
        if (name === 'certificate') await page.waitForFunction(() => document.querySelector('.cert-frame').contentDocument?.querySelector('.foot'));
        // The certificate's frame is a page of its own, with its own width,
        // and its sheet clips what overflows it: a table must fit as well.
        const wide = await page.evaluate(() => [document, document.querySelector('.cert-frame')?.contentDocument]
          .filter(Boolean).flatMap((d) => [d.scrollingElement, ...d.querySelectorAll('table')]
            .filter((e) => e.scrollWidth > e.clientWidth + 1 || e.getBoundingClientRect().right > d.documentElement.clientWidth + 1)
            .map((e) => `${e.tagName}.${e.className}: ${e.scrollWidth} > ${e.clientWidth}`))[0] ?? null);
        assert.equal(wide, null, `${name} at ${width}×${height} scrolls sideways`);
        // Stacked: each cell takes the table's width and names its column.
        const cells = await page.evaluate(() => [...document.querySelectorAll('main td[data-label]')]
          .filter((td) => td.getClientRects().length)
          .map((td) => ({ wide: td.getBoundingClientRect().width >= td.closest('table').getBoundingClientRect().width - 1,
            named: getComputedStyle(td, '::before').content.startsWith(`"${td.dataset.label}`) })));
        if (['results', 'results-tracks', 'compare'].includes(name)) assert.ok(cells.length > 4, name);
        assert.deepEqual(cells.filter((c) => !c.wide || !c.named), [], `${name} at ${width}×${height}`);
        await screenshots(page, `zoom-${width}-${name}`, { sizes: [[width, height]], fullPage: true });
      }
      assert.deepEqual(zoomed.problems, []);
    } finally {
      await zoomed.close();
    }
  }
});
