// Wrong input is answered in the server's own words, under the control that
// caused it, and nothing the user typed is lost. The server names the input
// at fault by a field; a server that does not is placed by its status.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useServerAndBrowser, screenshots, fixture, settledCount } from './harness.mjs';

const ui = useServerAndBrowser();

// `note` is where an answer with its field goes; `byStatus` where the same
// answer goes from a server that sends no field.
const CASES = [
  { name: 'missing file', path: '/nonexistent/drive/Master_v3.mov', library: ['youtube-1080-sdr-2026'], compose: [], note: '#path-error', byStatus: '#targets-error' },
  { name: 'no target', path: fixture('h264_aac.mp4'), library: [], compose: [], note: '#targets-error', byStatus: '#targets-error' },
  { name: 'bad composed size', path: fixture('h264_aac.mp4'), library: [],
    compose: [{ resolution: 'custom', platform: 'none', width: '0', height: '1080' }], note: '#compose-error', byStatus: '#targets-error' },
];

for (const c of CASES) {
  test(`${c.name}: the API's message beside the control`, { timeout: 60000 }, async () => {
    const { page } = ui.browser;
    await page.goto(`${ui.server.url}/`);
    await page.evaluate(({ library, compose }) => {
      localStorage.clear();
      localStorage.setItem('corvane.validate.v1', JSON.stringify({ library, compose, loudness: false }));
    }, c);
    await page.reload();
    await page.getByLabel('Media file').fill(c.path);
    await page.getByRole('button', { name: 'Run validation' }).click();

    const expected = await ui.server.api('POST', '/api/validate', { path: c.path, specs: [], compose: c.compose, library: c.library, loudness: false, qc: false });
    assert.ok(expected.status >= 400, `${c.name} answered ${expected.status}`);
    const place = typeof expected.body.field === 'string' ? c.note : c.byStatus;
    const note = page.locator(place);
    await note.waitFor();
    assert.equal(await note.textContent(), expected.body.error);
    assert.equal(await settledCount(page.locator('.field-error:visible'), 1), 1, 'one note, in one place');
    assert.equal(await page.getByLabel('Media file').inputValue(), c.path);
    if (place === '#path-error') assert.equal(await page.getByLabel('Media file').getAttribute('aria-invalid'), 'true');
    if (c.name === 'bad composed size') await screenshots(page, 'validate-error');
  });
}

// The answers as a server with codes gives them, their words swapped about
// so that only the code and the field can place them.
const CODED = [
  { answer: { error: 'Pick a target to validate against.', code: 'file_not_found', field: 'path' }, status: 404, note: '#path-error' },
  { answer: { error: 'File not found: /x.mov', code: 'unknown_library_spec', field: 'library' }, status: 400, note: '#targets-error' },
  { answer: { error: 'File not found: /x.mov', code: 'bad_target', field: 'compose' }, status: 400, note: '#compose-error' },
  { answer: { error: 'Custom width and height must be positive.', code: 'internal' }, status: 400, note: '#banner' },
  { answer: { error: 'Pick a target to validate against.', code: 'job_running' }, status: 409, note: '#banner' },
];

for (const c of CODED) {
  test(`${c.answer.code} (field ${c.answer.field ?? 'none'}) goes to ${c.note} whatever it says`, { timeout: 60000 }, async () => {
    const { page } = ui.browser;
    await page.goto(`${ui.server.url}/`);
    await page.evaluate(() => {
      localStorage.clear();
      localStorage.setItem('corvane.validate.v1', JSON.stringify({ library: ['youtube-1080-sdr-2026'], loudness: false }));
    });
    await page.reload();
    await page.route('**/api/validate', (route) => route.fulfill({ status: c.status, contentType: 'application/json', body: JSON.stringify(c.answer) }));
    try {
      await page.getByLabel('Media file').fill(fixture('h264_aac.mp4'));
      await page.getByRole('button', { name: 'Run validation' }).click();
      await page.locator(c.note === '#banner' ? '#banner .banner-text' : c.note).filter({ hasText: c.answer.error }).waitFor();
      assert.equal(await settledCount(page.locator('.field-error:visible'), c.note === '#banner' ? 0 : 1), c.note === '#banner' ? 0 : 1);
      if (c.note === '#compose-error') assert.equal(await page.getByRole('tab', { name: 'Compose' }).getAttribute('aria-selected'), 'true');
    } finally {
      await page.unroute('**/api/validate');
      await page.evaluate(() => document.querySelector('#banner .icon-btn')?.click());
    }
  });
}

test('a cancelled answer is the note under Run, neither a banner nor a field note', { timeout: 60000 }, async () => {
  const { page } = ui.browser;
  await page.goto(`${ui.server.url}/`);
  await page.route('**/api/validate', (route) => route.fulfill({ status: 409, contentType: 'application/json',
    body: JSON.stringify({ error: 'File not found: /x.mov', code: 'cancelled' }) }));
  try {
    await page.getByLabel('Media file').fill(fixture('h264_aac.mp4'));
    await page.getByRole('button', { name: 'Run validation' }).click();
    await page.getByText('Validation cancelled. Nothing was recorded; your choices are kept.').waitFor();
    assert.equal(await page.locator('#banner').isVisible(), false);
    assert.equal(await settledCount(page.locator('.field-error:visible'), 0), 0);
  } finally {
    await page.unroute('**/api/validate');
  }
});

test('the page made no errors of its own', () => {
  assert.deepEqual(ui.browser.problems, []);
});

// A bad value in the compose form is refused when the target is added, in
// the words a validation would give, and never becomes a chosen target.
test('compose: a bad value is refused at once and adds no target', { timeout: 60000 }, async () => {
  const { page } = ui.browser;
  await page.goto(`${ui.server.url}/`);
  await page.evaluate(() => localStorage.clear());
  await page.reload();
  await page.getByRole('tab', { name: 'Compose' }).click();
  const chosen = () => page.evaluate(() => JSON.parse(localStorage.getItem('corvane.validate.v1') || '{}').compose || []);
  const cases = [
    { resolution: 'custom', width: '?', height: '1080' },
    { resolution: 'uhd-2k-hd', lufs: 'loud' },
  ];
  for (const c of cases) {
    await page.locator('#cmp-res').selectOption(c.resolution);
    if (c.width != null) {
      await page.locator('#cmp-w').fill(c.width);
      await page.locator('#cmp-h').fill(c.height);
    }
    await page.locator('#cmp-lufs').fill(c.lufs ?? '');
    const platform = await page.locator('#cmp-plat').inputValue();
    const body = { resolution: c.resolution, platform };
    if (c.width != null) Object.assign(body, { width: c.width, height: c.height });
    if (c.lufs) body.loudness_target = c.lufs;
    const expected = await ui.server.api('POST', '/api/validate', { path: fixture('h264_aac.mp4'), compose: [body], loudness: false });
    assert.equal(expected.status, 400);
    await page.getByRole('button', { name: 'Add target' }).click();
    // The note of the case before may still show: wait for this answer's text.
    const note = page.locator('#compose-error');
    await page.waitForFunction((text) => document.querySelector('#compose-error')?.textContent === text,
      expected.body.error, { timeout: 10000 }).catch(() => {});
    assert.ok(await note.isVisible(), JSON.stringify(c));
    assert.equal(await note.textContent(), expected.body.error, JSON.stringify(c));
    assert.deepEqual(await chosen(), [], JSON.stringify(c));
  }
  // A good value clears the note and is added.
  await page.locator('#cmp-lufs').fill('-16');
  await page.getByRole('button', { name: 'Add target' }).click();
  await page.locator('#compose-error').waitFor({ state: 'hidden' });
  assert.equal((await chosen()).length, 1);
});
