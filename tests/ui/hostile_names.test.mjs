// File names and spec names are outside input: markup in them must show as
// the characters it is made of and never run.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import crypto from 'node:crypto';
import { startServer, startBrowser, screenshots, fixture, tempDir, SPECS_DIR } from './harness.mjs';

const FILE_NAME = '<img src=x onerror=alert(1)>.mp4';
const SPEC_NAME = '<b>Bold</b> <img src=x onerror=alert(2)> & "quotes"';

let server;
let browser;
let media;
// Saved specs are read from the program's own specs directory, which the
// server offers no way to add to; the file gets a unique name and goes
// again whatever happens.
const specFile = path.join(SPECS_DIR, `zz-ui-test-${crypto.randomBytes(4).toString('hex')}.json`);

before(async () => {
  media = tempDir('hostile');
  fs.copyFileSync(fixture('video_only.mp4'), path.join(media, FILE_NAME));
  fs.writeFileSync(specFile, JSON.stringify({
    name: SPEC_NAME,
    description: '<script>alert(3)</script>',
    checks: [{ field: 'video.codec', label: '<i>Codec</i>', rule: 'exact', value: 'prores', fix: '<a href=javascript:alert(4)>fix</a>' }],
  }));
  server = await startServer();
  browser = await startBrowser();
});

after(async () => {
  fs.rmSync(specFile, { force: true });
  await browser?.close();
  await server?.stop();
  if (media) fs.rmSync(media, { recursive: true, force: true });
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
