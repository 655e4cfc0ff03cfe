// File names and spec names are outside input: markup in them must show as
// the characters it is made of and never run.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import crypto from 'node:crypto';
import { startServer, startBrowser, screenshots, fixture, tempDir, SPECS_DIR, stopAll } from './harness.mjs';

const FILE_NAME = '<img src=x onerror=alert(1)>.mp4';
const SPEC_NAME = '<b>Bold</b> <img src=x onerror=alert(2)> & "quotes"';

let server;
let browser;
let media;
// Saved specs are read from the program's own specs directory, which the
// server offers no way to add to; the file gets a unique name and goes
// again whatever happens.
const specFile = path.join(SPECS_DIR, `zz-ui-test-${crypto.randomBytes(4).toString('hex')}.json`);
// Two saved files whose names are not UTF-8 and display alike, as "é" and
// "è" in Latin-1 both show as U+FFFD.
const latinStem = `zz-ui-latin-${crypto.randomBytes(4).toString('hex')}-`;
const latinFiles = [0xe9, 0xe8].map((byte) => Buffer.concat([
  Buffer.from(path.join(SPECS_DIR, latinStem)), Buffer.from([byte]), Buffer.from('.json')]));
const LATIN_NAMES = ['Latin acute', 'Latin grave'];

before(async () => {
  media = tempDir('hostile');
  fs.copyFileSync(fixture('video_only.mp4'), path.join(media, FILE_NAME));
  fs.writeFileSync(specFile, JSON.stringify({
    name: SPEC_NAME,
    description: '<script>alert(3)</script>',
    checks: [{ field: 'video.codec', label: '<i>Codec</i>', rule: 'exact', value: 'prores', fix: '<a href=javascript:alert(4)>fix</a>' }],
  }));
  latinFiles.forEach((file, i) => fs.writeFileSync(file, JSON.stringify({
    name: LATIN_NAMES[i], checks: [{ field: 'video.codec', rule: 'exact', value: 'h264' }],
  })));
  server = await startServer();
  browser = await startBrowser();
});

after(async () => {
  fs.rmSync(specFile, { force: true });
  for (const file of latinFiles) fs.rmSync(file, { force: true });
  await stopAll({ browser, server, media });
});

test('markup in a file name and a saved spec shows as text', { timeout: 90000 }, async () => {
  const { page } = browser;
  await page.goto(`${server.url}/`);
  await page.getByLabel('Media file').fill(path.join(media, FILE_NAME));
  await page.getByRole('tab', { name: 'Saved specs' }).click();
  await page.getByLabel(new RegExp(path.basename(specFile))).check();
  assert.equal(await page.locator('.tc-label').textContent(), SPEC_NAME);
  await page.getByRole('switch', { name: 'Loudness' }).uncheck();
  await page.getByRole('button', { name: 'Run validation' }).click();
  await page.locator('.verdict').waitFor({ timeout: 60000 });

  assert.equal(await page.locator('.verdict-file').textContent(), FILE_NAME);
  const card = page.locator('.spec-card');
  assert.equal(await card.locator('h3').textContent(), SPEC_NAME);
  assert.equal(await card.locator('.spec-desc').textContent(), '<script>alert(3)</script>');
  await card.getByRole('button', { name: '<i>Codec</i>' }).click();
  assert.match(await card.locator('.check-detail').textContent(), /Fix: <a href=javascript:alert\(4\)>fix<\/a>/);
  await screenshots(page, 'results-hostile-names');

  await page.getByRole('link', { name: 'History' }).click();
  await page.locator('.run-row').waitFor();
  assert.match(await page.locator('.run-row').textContent(), /<b>Bold<\/b> <img src=x onerror=alert\(2\)>.*<img src=x onerror=alert\(1\)>\.mp4/);

  // Nothing became an element, and nothing ran.
  assert.equal(await page.locator('img[src="x"], b, i, script:not([src])').count(), 0);
  assert.deepEqual(browser.dialogs, []);
  assert.deepEqual(browser.problems, []);
});

test('a saved spec whose file name is not UTF-8 is the one that runs', { timeout: 90000 }, async () => {
  const { page } = browser;
  await page.goto(`${server.url}/`);
  await page.getByLabel('Media file').fill(fixture('video_only.mp4'));
  await page.getByRole('tab', { name: 'Saved specs' }).click();
  const row = page.locator('.saved-list .lib-row', { hasText: LATIN_NAMES[1] });
  assert.equal(await row.locator('.id').textContent(), `${latinStem}\ufffd.json`);
  await row.getByRole('checkbox').check();
  await page.getByRole('switch', { name: 'Loudness' }).uncheck();
  await page.getByRole('button', { name: 'Run validation' }).click();
  // A refused target shows under the chosen targets instead of a verdict.
  await page.locator('.verdict, .field-error:visible').first().waitFor({ timeout: 60000 });
  assert.deepEqual(await page.locator('.field-error:visible').allTextContents(), []);

  const titles = await page.locator('.spec-card h3').allTextContents();
  assert.ok(titles.includes(LATIN_NAMES[1]), titles.join(' | '));
  assert.ok(!titles.includes(LATIN_NAMES[0]), titles.join(' | '));
  assert.deepEqual(browser.problems, []);
});
