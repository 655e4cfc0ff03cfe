// The signal analyses in the results: a lane per finding type that ran,
// each finding reachable by keyboard and named with its figure, the flash
// rate against its limit, and the Signal QC rows of the analyses.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useServerAndBrowser, screenshots, fixture, validateViaApi, addComposedTarget } from './harness.mjs';
import { axeViolations } from './axe.mjs';

const ui = useServerAndBrowser();

// Resolves once the image has a picture: told by the page, not guessed.
const loaded = (img) => img.evaluate((n) => (n.complete && n.naturalWidth > 0) || new Promise((resolve, reject) => {
  n.addEventListener('load', () => resolve(true), { once: true });
  n.addEventListener('error', () => reject(new Error(`no frame from ${n.src}`)), { once: true });
}));

test('the signal analyses: a lane per finding, the flash rate against its limit, and their rows', { timeout: 120000 }, async () => {
  const { page, problems } = ui.browser;
  // Illegal whites, a flashing patch and a stretch of inverted phase, held
  // to a broadcast target that checks levels and flashing; the other
  // analyses asked for by name.
  const run = await validateViaApi(ui.server, {
    path: fixture('signal_ui.mov'), qc: true, qc_checks: 'all', library: ['ebu-r103-pse-2026'],
  });
  const record = (await ui.server.api('GET', `/api/history/run?id=${run.run_id}`)).body.properties.qc;

  await page.goto(`${ui.server.url}/#/run/${run.run_id}`);
  const timeline = page.getByRole('group', { name: /^Events over the/ });
  await timeline.waitFor();
  assert.deepEqual(await timeline.locator('.tl-lanes .tl-lane-label').evaluateAll((n) => n.map((x) => x.firstChild.textContent)),
    ['Black', 'Freeze', 'Silence', 'Out of range', 'Out of gamut', 'Flashing', 'Red flashing', 'Patterns', 'Flashes / s',
      'Active picture', 'Phase']);

  // Every finding of the analyses is a button in its lane, reached by Tab
  // in time order within its lane, named with its kind, time and figure.
  const names = {
    out_of_range: (e) => new RegExp(`^Out of range from ${at(e.start)} to ${at(e.end)}, .*, worst ${e.worst_pct} % of the picture$`),
    out_of_gamut: (e) => new RegExp(`^Out of gamut from ${at(e.start)} .*, worst ${e.worst_pct} % of the picture$`),
    flash: (e) => new RegExp(`^Flashing from ${at(e.start)} .*, ${e.flashes} flashes in one second at most$`),
    red_flash: (e) => new RegExp(`^Red flashing from ${at(e.start)} .*, ${e.flashes} flashes in one second at most$`),
    pattern: (e) => new RegExp(`^Pattern from ${at(e.start)} `),
    active_picture: (e) => new RegExp(`^Active picture from ${at(e.start)} .*, active picture ${e.width} × ${e.height} \\(`),
    out_of_phase: (e) => new RegExp(`^Out of phase from ${at(e.start)} .*, track ${e.track}$`),
  };
  const findings = record.events.filter((e) => names[e.type]);
  assert.ok(findings.length >= 3, JSON.stringify(record.events));
  await timeline.locator('.tl-ev').first().focus();
  const reached = [];
  for (let i = 0; i < record.events.length; i++) {
    reached.push(await page.evaluate(() => document.activeElement.getAttribute('aria-label')));
    await page.keyboard.press('Tab');
  }
  for (const e of findings) assert.ok(reached.some((n) => names[e.type](e).test(n)), `${JSON.stringify(e)} in ${JSON.stringify(reached)}`);

  // Focus shows the tip with the event's own frame.
  const flash = findings.find((e) => e.type === 'flash');
  await timeline.getByRole('button', { name: names.flash(flash) }).focus();
  const tip = timeline.locator('.tl-tip');
  await tip.waitFor();
  assert.match(await tip.textContent(), /^Flashing/);
  const frame = tip.locator('img');
  assert.ok(await loaded(frame));
  assert.equal(new URL(await frame.evaluate((n) => n.src)).searchParams.get('t'), String(flash.preview_t));
  await screenshots(page, 'signal-checks-tip');

  // The flash rate: a bar per second that flashed, those over the limit
  // marked, and the figures in words.
  const rate = page.getByRole('img', { name: /^Most flashes in one second/ });
  const worst = record.pse.flash_seconds.reduce((a, b) => (b[1] > a[1] ? b : a));
  const over = record.pse.flash_seconds.filter(([, n]) => n > 3).length;
  assert.ok(over > 0, JSON.stringify(record.pse));
  assert.equal(await rate.getAttribute('aria-label'), `Most flashes in one second: ${worst[1]} at ${hms(worst[0])}; ` +
    `the limit is 3 a second, exceeded in ${over} second${over === 1 ? '' : 's'}`);
  assert.equal(await rate.locator('.tl-bar').count(), record.pse.flash_seconds.length);
  assert.equal(await rate.locator('.tl-bar.over').count(), over);

  // The failed flashing row says it is a screening, and its long measured
  // text wraps inside the table instead of widening it.
  const card = page.locator('.spec-card', { has: page.locator('h3', { hasText: 'Broadcast signal (EBU R 103 + PSE)' }) });
  const row = card.locator('.check-row', { hasText: 'Flashing (PSE)' }).first();
  assert.equal(await row.locator('.c-note').textContent(), record.pse.note);
  assert.match(await row.locator('.c-status').textContent(), /FAIL/);
  for (const cell of await page.locator('.checks td').all()) {
    assert.ok(await cell.evaluate((n) => n.scrollWidth <= n.clientWidth + 1), await cell.textContent());
  }
  await row.getByRole('button').click();
  await page.locator('.check-detail:visible', { hasText: 'Fix: ' }).waitFor();
  await screenshots(page, 'results-signal-checks', { fullPage: true, sizes: [[1000, 800], [760, 600], [380, 600]] });
  assert.deepEqual(await axeViolations(page), []);

  // A pass with none of the analyses: today's lanes, and no more.
  const target = [{ resolution: 'custom', platform: 'none', width: 320, height: 240 }];
  const plain = await validateViaApi(ui.server, { path: fixture('black_freeze_silence.mp4'), qc: true, compose: target });
  await page.goto(`${ui.server.url}/#/run/${plain.run_id}`);
  await timeline.waitFor();
  assert.deepEqual(await timeline.locator('.tl-lanes .tl-lane-label').evaluateAll((n) => n.map((x) => x.firstChild.textContent)),
    ['Black', 'Freeze', 'Silence']);
  assert.equal(await page.locator('.c-note, .qc-pse-note').count(), 0);
  assert.deepEqual(problems, []);
});

// The page's timecode of a time in seconds, and the same as a pattern.
const at = (t) => hms(t).replace('.', '\\.');
function hms(t) {
  const ms = Math.round(t * 1000);
  const p = (n, w = 2) => String(n).padStart(w, '0');
  return `${p(Math.floor(ms / 3600000))}:${p(Math.floor(ms / 60000) % 60)}:${p(Math.floor(ms / 1000) % 60)}.${p(ms % 1000, 3)}`;
}

test('a composed target can be HDR, and says so on its chip', { timeout: 60000 }, async () => {
  const { page, problems } = ui.browser;
  await page.goto(ui.server.url);
  await page.getByRole('tab', { name: 'Compose' }).click();
  await page.getByLabel('Platform').selectOption('none');
  await page.getByLabel('Dynamic range').selectOption({ label: 'HDR10 (PQ)' });
  await addComposedTarget(page, 'HDR10 (PQ)');
  const chips = page.getByRole('list', { name: 'Chosen targets' }).locator('.tc-label');
  assert.match((await chips.allTextContents()).join('|'), / · HDR10 \(PQ\)/);
  const stored = await page.evaluate(() => JSON.stringify(localStorage));
  assert.match(stored, /\\"hdr\\":\\"pq\\"/);
  assert.deepEqual(problems, []);
});
