// Wrong input is answered in the server's own words, under the control that
// caused it, and nothing the user typed is lost.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, startBrowser, screenshots, fixture, settledCount } from './harness.mjs';

let server;
let browser;

before(async () => {
  server = await startServer();
  browser = await startBrowser();
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

const CASES = [
  { name: 'missing file', path: '/nonexistent/drive/Master_v3.mov', library: ['youtube-1080-sdr-2026'], compose: [], note: '#path-error' },
  { name: 'no target', path: fixture('h264_aac.mp4'), library: [], compose: [], note: '#targets-error' },
  { name: 'bad composed size', path: fixture('h264_aac.mp4'), library: [],
    compose: [{ resolution: 'custom', platform: 'none', width: '0', height: '1080' }], note: '#compose-error' },
];

for (const c of CASES) {
  test(`${c.name}: the API's message beside the control`, { timeout: 60000 }, async () => {
    const { page } = browser;
    await page.goto(`${server.url}/`);
    await page.evaluate(({ library, compose }) => {
      localStorage.clear();
      localStorage.setItem('corvane.validate.v1', JSON.stringify({ library, compose, loudness: false }));
    }, c);
    await page.reload();
    await page.getByLabel('Media file').fill(c.path);
    await page.getByRole('button', { name: 'Run validation' }).click();

    const expected = await server.api('POST', '/api/validate', { path: c.path, specs: [], compose: c.compose, library: c.library, loudness: false, qc: false });
    assert.ok(expected.status >= 400, `${c.name} answered ${expected.status}`);
    const note = page.locator(c.note);
    await note.waitFor();
    assert.equal(await note.textContent(), expected.body.error);
    assert.equal(await settledCount(page.locator('.field-error:visible'), 1), 1, 'one note, in one place');
    assert.equal(await page.getByLabel('Media file').inputValue(), c.path);
    if (c.note === '#path-error') assert.equal(await page.getByLabel('Media file').getAttribute('aria-invalid'), 'true');
    if (c.name === 'bad composed size') await screenshots(page, 'validate-error');
  });
}

test('the page made no errors of its own', () => {
  assert.deepEqual(browser.problems, []);
});
