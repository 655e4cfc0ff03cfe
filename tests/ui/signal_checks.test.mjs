// The signal analyses in the results: a lane per finding type that ran,
// each finding reachable by keyboard and named with its figure, the flash
// rate against its limit, and the Signal QC rows of the analyses.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { useServerAndBrowser, screenshots, fixture, validateViaApi } from './harness.mjs';
import { axeViolations } from './axe.mjs';

const ui = useServerAndBrowser();

// The pass runs every analysis, but its analysers still give empty figures:
// until they measure, the findings of planted faults are written into the
// stored run as the pass will record them. The assertions below read the
// record, so they hold for the pass's own figures once this goes.
function plant(server, id) {
  const db = path.join(server.dir, 'history.db');
  const row = JSON.parse(execFileSync('sqlite3', ['-json', db, `SELECT properties, reports FROM runs WHERE id=${id}`]).toString())[0];
  const props = JSON.parse(row.properties);
  const reports = JSON.parse(row.reports);
  const qc = props.qc;
  Object.assign(qc, {
    options: { levels: true, pse: true, interlace: true, active_picture: true, audio_checks: true, hdr: false, display_white_nits: 200 },
    levels: { mode: 'sdr', range: 'limited', matrix: 'bt709', frames: 175, worst_out_of_range_pct: 12.5, worst_out_of_range_t: 3.04,
      worst_out_of_gamut_pct: 0.0, worst_out_of_gamut_t: null, frames_out_of_range: 50, frames_out_of_gamut: 0, first_t: 2.0,
      limit_pct: 1.0, luma_min_pct: -7.3, luma_max_pct: 108.2 },
    pse: { display_white_nits: 200, transfer: 'sdr', flash_count: 12, red_flash_count: 0, max_flashes_per_s: 5, max_red_flashes_per_s: 0,
      worst_second_t: 4.0, pattern_count: 0, flash_seconds: [[3, 2], [4, 5], [5, 5]],
      note: 'A screening check for flashing and regular patterns, not a certified test.' },
    interlace: { tff: 0, bff: 0, progressive: 175, undetermined: 0, repeated_fields: 0, declared: 'progressive', detected: 'progressive', verdict: 'ok', consistent: true },
    active_picture: { frame_width: 320, frame_height: 240, width: 320, height: 180, aspect: 1.778, share: 1.0, bars: 'letterbox', changes: 0 },
    audio_checks: [
      { track: 1, channels: 2, layout: 'stereo', out_of_phase_s: 1.5, out_of_phase_segments: 1, dual_mono: false, difference_db: -3.2,
        silent_channels: [], dc_offset_max_pct: 0.0, dc_offset_pct: [0.0, 0.0], lfe_above_120hz_db: null, lfe_full_band: null },
    ],
    audio_check_counts: { out_of_phase_tracks: 1, dual_mono_tracks: 0, silent_channels: 0, dc_offset_max_pct: 0.0, lfe_full_band_tracks: 0 },
  });
  qc.events.push(
    { type: 'out_of_range', start: 2.0, end: 4.0, duration: 2.0, preview_t: 2.04, worst_pct: 12.5 },
    { type: 'flash', start: 4.0, end: 6.0, duration: 2.0, preview_t: 4.04, flashes: 5 },
    { type: 'out_of_phase', start: 5.0, end: 6.5, duration: 1.5, preview_t: 5.0, track: 1 },
  );
  qc.events.sort((a, b) => a.start - b.start);
  reports[0].results.push({ field: 'qc.pse.max_flashes_per_s', label: 'No flashing over 3 a second', status: 'FAIL',
    required: 'at most 3 flashes in any one second',
    actual: '5 flashes in one second at 00:00:04:00 (12 flashes from 00:00:03:00); a long measured text that has to wrap inside its cell',
    delta: '+2', fix: 'Slow the flashing down to at most 3 a second, or lower its contrast, in the edit before you export again.',
    explanation: 'Flashing over 3 a second can trigger seizures.', severity: 'HARD' });
  fs.writeFileSync(path.join(server.dir, 'p.json'), JSON.stringify(props));
  fs.writeFileSync(path.join(server.dir, 'r.json'), JSON.stringify(reports));
  execFileSync('sqlite3', [db, `UPDATE runs SET properties=CAST(readfile('${server.dir}/p.json') AS TEXT), reports=CAST(readfile('${server.dir}/r.json') AS TEXT) WHERE id=${id}`]);
}

// Resolves once the image has a picture: told by the page, not guessed.
const loaded = (img) => img.evaluate((n) => (n.complete && n.naturalWidth > 0) || new Promise((resolve, reject) => {
  n.addEventListener('load', () => resolve(true), { once: true });
  n.addEventListener('error', () => reject(new Error(`no frame from ${n.src}`)), { once: true });
}));

test('the signal analyses: a lane per finding, the flash rate against its limit, and their rows', { timeout: 120000 }, async () => {
  const { page, problems } = ui.browser;
  const target = [{ resolution: 'custom', platform: 'none', width: 320, height: 240 }];
  const run = await validateViaApi(ui.server, { path: fixture('black_freeze_silence.mp4'), qc: true, qc_checks: 'all', compose: target });
  assert.equal((await ui.server.api('GET', `/api/history/run?id=${run.run_id}`)).body.properties.qc.options.pse, true);
  plant(ui.server, run.run_id);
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
  const row = page.locator('.spec-card').first().locator('.check-row', { has: page.locator('.c-note') });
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
