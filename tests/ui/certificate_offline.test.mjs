// Looking at a certificate must not reach past this machine: the view shows
// it with local fonts under a policy that admits no outside origin, while
// the document that is saved for the client keeps its web-font import. The
// font service is given an outside address here, so that any request to it
// shows among the ones recorded.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { startServer, startBrowser, fixture, validateViaApi, stopAll } from './harness.mjs';

const FONT_BASE = 'https://fonts.corvane-test.invalid';
const IMPORT = `@import url('${FONT_BASE}/css2?family=IBM+Plex+Sans`;

let server;
let browser;
let runId;
const requests = [];

before(async () => {
  server = await startServer({ env: { CORVANE_FONT_BASE_URL: FONT_BASE } });
  runId = (await validateViaApi(server, { path: fixture('h264_aac.mp4'), library: ['youtube-1080-sdr-2026'] })).run_id;
  browser = await startBrowser();
  // The context sees what every page, frame and worker asks for.
  browser.context.on('request', (r) => requests.push(r.url()));
});

after(() => stopAll({ browser, server }));

const offMachine = () => requests.filter((u) => !u.startsWith(`${server.url}/`) && !u.startsWith('data:'));

// Opens the view and waits until the certificate's frame has loaded and
// laid out its text, which is when a font would be fetched.
async function showCertificate(page) {
  await page.goto('about:blank');  // a whole load, not a change of the hash
  const served = page.waitForResponse((r) => r.url().includes('/api/certificate?'));
  await page.goto(`${server.url}/#/certificate/${runId}`);
  const response = await served;
  await page.frameLocator('iframe.cert-frame').getByText('h264_aac.mp4').first().waitFor();
  const frame = page.frames().find((f) => f.url().includes('/api/certificate?'));
  await frame.waitForLoadState('load');
  await frame.evaluate(() => document.fonts.ready);
  return response;
}

test('the certificate view loads nothing from outside; Save downloads the form with the font link', { timeout: 60000 }, async () => {
  const { page } = browser;
  const response = await showCertificate(page);
  assert.ok(requests.some((u) => u.includes('/api/certificate?')), 'requests were recorded');
  assert.deepEqual(offMachine(), []);
  assert.equal(new URL(response.url()).search, `?run=${runId}`);
  const policy = response.headers()['content-security-policy'];
  assert.equal(policy, "default-src 'none'; style-src 'unsafe-inline'; img-src data:; base-uri 'none'; "
    + "form-action 'none'; frame-ancestors 'self'");
  assert.ok(!(await response.text()).includes(FONT_BASE));

  const save = page.getByRole('link', { name: 'Save' });
  assert.equal(await save.getAttribute('href'), `/api/certificate?run=${runId}&form=saved`);
  const [download] = await Promise.all([page.waitForEvent('download'), save.click()]);
  assert.equal(download.suggestedFilename(), `h264_aac-certificate-run${runId}.html`);
  const saved = fs.readFileSync(await download.path(), 'utf8');
  assert.ok(saved.startsWith('<!DOCTYPE html>'), saved.slice(0, 80));
  assert.ok(saved.includes(IMPORT), 'the saved certificate imports the web font');
  assert.deepEqual(offMachine(), []);
  assert.deepEqual(browser.problems, []);
});

test('in the window the view loads nothing from outside and the bridge saves the form with the font link', { timeout: 60000 }, async () => {
  const { page, context } = browser;
  await context.addInitScript(() => {
    window.savedTexts = [];
    window.corvaneBridge = {
      pick_file: () => Promise.resolve(null),
      open_external: () => Promise.resolve(false),
      save_text: (content) => { window.savedTexts.push(content); return Promise.resolve('/tmp/certificate.html'); },
      save_file: () => Promise.resolve(null),
    };
  });
  requests.length = 0;
  await showCertificate(page);
  assert.deepEqual(offMachine(), []);
  await page.getByRole('button', { name: 'Save…' }).click();
  await page.getByText('Saved to /tmp/certificate.html').waitFor();
  const [saved] = await page.evaluate(() => window.savedTexts);
  assert.ok(saved.includes(IMPORT), 'the saved certificate imports the web font');

  assert.ok(requests.some((u) => u.includes('form=saved')), 'the saved form was fetched');
  assert.deepEqual(offMachine(), []);
  assert.deepEqual(browser.problems, []);
});
