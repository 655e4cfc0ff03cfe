// Inside the desktop window the page borrows native dialogs through the
// bridge; a stand-in bridge records what the page asks of it.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, startBrowser, fixture, validateViaApi, stopAll } from './harness.mjs';

let server;
let browser;
let runId;

before(async () => {
  server = await startServer();
  runId = (await validateViaApi(server, { path: fixture('h264_aac.mp4'), library: ['youtube-1080-sdr-2026'] })).run_id;
  browser = await startBrowser();
  await browser.context.addInitScript((picked) => {
    window.bridgeCalls = [];
    const record = (op, result) => (...args) => { window.bridgeCalls.push([op, ...args]); return Promise.resolve(result); };
    window.corvaneBridge = {
      pick_file: record('pick_file', picked),
      open_external: record('open_external', true),
      save_text: record('save_text', '/home/editor/certificate.html'),
      save_file: record('save_file', null),
    };
  }, fixture('h264_aac.mp4'));
});

after(() => stopAll({ browser, server }));

test('Browse and Ctrl+O pick a file; Save writes the certificate through the bridge', { timeout: 60000 }, async () => {
  const { page } = browser;
  await page.goto(`${server.url}/`);
  await page.getByRole('button', { name: 'Browse…' }).click();
  assert.equal(await page.getByLabel('Media file').inputValue(), fixture('h264_aac.mp4'));
  await page.getByLabel('Media file').fill('');
  await page.keyboard.press('Control+o');
  await page.waitForFunction(() => document.getElementById('media-path').value !== '');
  assert.equal(await page.getByLabel('Media file').inputValue(), fixture('h264_aac.mp4'));

  await page.goto(`${server.url}/#/certificate/${runId}`);
  await page.getByRole('button', { name: 'Save…' }).click();
  await page.getByText('Saved to /home/editor/certificate.html').waitFor();
  const calls = await page.evaluate(() => window.bridgeCalls);
  const save = calls.find((c) => c[0] === 'save_text');
  assert.equal(save[2], `h264_aac-certificate-run${runId}.html`);
  assert.equal(save[1], (await server.api('GET', `/api/certificate?run=${runId}&form=saved`)).body);
  assert.deepEqual(calls.map((c) => c[0]), ['pick_file', 'pick_file', 'save_text']);
  assert.deepEqual(browser.problems, []);
});
