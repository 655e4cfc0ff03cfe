// What every browser test needs: a real `corvane serve 0` on throw-away
// state, Debian's Chromium through Playwright, and a record of anything the
// page should never do (script errors, policy violations, dialogs).
import { before, after } from 'node:test';
import { spawn, execFileSync } from 'node:child_process';
import { createRequire } from 'node:module';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';

function need(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set; run the UI tests through ctest (label ui)`);
  return value;
}

export const BIN = need('CORVANE_BIN');
export const FIXTURES = need('CORVANE_FIXTURES');
export const SPECS_DIR = need('CORVANE_SPECS_DIR');
const SCREENS = process.env.CORVANE_UI_SCREENS || '';
// playwright-core is installed into the build tree, not beside these files.
const require = createRequire(path.join(need('CORVANE_UI_DEPS'), 'package.json'));
const { chromium } = require('playwright-core');

export const fixture = (name) => path.join(FIXTURES, name);

export function tempDir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), `corvane-ui-${prefix}-`));
}

// `copies` copies of the 20-second fixture back to back as `dir/name`,
// without re-encoding: made in a moment, and long enough to decode that a
// QC pass can be watched, reloaded during or cancelled.
export function longMaster(dir, name, copies) {
  const file = path.join(dir, name);
  execFileSync('ffmpeg', ['-nostdin', '-v', 'error', '-y', '-stream_loop', String(copies - 1), '-i', fixture('twenty_seconds.mp4'),
    '-c', 'copy', file]);
  return file;
}

// A directory holding a stand-in ffmpeg that hands over to the real one with
// -re, reading the input at the pace of the media, and the PATH that puts
// it first: given to the server, every decode of N seconds of media lasts at
// least N seconds on any machine, so a test that needs a validation still
// running does not hang on the machine's speed. With `ended`, the stand-in
// appends a line to that file as each of its runs ends (see untilLine).
export function pacedTools(dir, { ended } = {}) {
  const real = execFileSync('sh', ['-c', 'command -v ffmpeg']).toString().trim();
  const tools = path.join(dir, 'paced-tools');
  fs.mkdirSync(tools, { recursive: true });
  const run = ended ? `'${real}' -re "$@"\nstatus=$?\necho ended >> '${ended}'\nexit $status\n` : `exec '${real}' -re "$@"\n`;
  fs.writeFileSync(path.join(tools, 'ffmpeg'), `#!/bin/sh\n${run}`, { mode: 0o755 });
  return `${tools}:${process.env.PATH}`;
}

// Resolves once `file` holds a line more than it held when called: told by
// the file system, not by looking again and again.
export function untilLine(file) {
  if (!fs.existsSync(file)) fs.writeFileSync(file, '');
  const lines = () => fs.readFileSync(file, 'utf8').split('\n').length;
  const before = lines();
  return new Promise((resolve) => {
    const watcher = fs.watch(file, () => {
      if (lines() > before) {
        watcher.close();
        resolve();
      }
    });
  });
}

// Starts the server; `setup(dir)` may write state files before it starts,
// and `env` adds to or overrides its environment.
export async function startServer({ setup, env: extra = {} } = {}) {
  const dir = tempDir('state');
  const env = {
    ...process.env,
    CORVANE_HISTORY_DB: path.join(dir, 'history.db'),
    CORVANE_SPEC_CACHE: path.join(dir, 'specs_cache.json'),
    XDG_DATA_HOME: path.join(dir, 'data'),
    CORVANE_SPEC_FEED_URL: 'https://127.0.0.1:9/specs.json',
    CORVANE_UPDATE_FEED_URL: 'https://127.0.0.1:9/latest.json',
    // Saved certificates import a web font; here it comes from nowhere.
    CORVANE_FONT_BASE_URL: 'https://127.0.0.1:9',
    ...extra,
  };
  if (setup) await setup(dir);
  const child = spawn(BIN, ['serve', '0'], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  const lines = readline.createInterface({ input: child.stdout });
  let timer;
  const first = await Promise.race([
    new Promise((resolve) => lines.once('line', resolve)),
    exited.then((code) => { throw new Error(`corvane serve exited (${code}) before it listened: ${stderr}`); }),
    new Promise((_, reject) => { timer = setTimeout(() => reject(new Error('corvane serve printed nothing within 15 s')), 15000); }),
  ]).finally(() => clearTimeout(timer));
  const match = /http:\/\/127\.0\.0\.1:(\d+)/.exec(first);
  if (!match) throw new Error(`unexpected first line from corvane serve: ${first}`);
  const url = `http://127.0.0.1:${match[1]}`;
  return {
    url,
    dir,
    async api(method, route, body) {
      const res = await fetch(url + route, {
        method,
        headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
        body: body === undefined ? undefined : JSON.stringify(body),
      });
      const type = res.headers.get('content-type') || '';
      return { status: res.status, body: type.includes('json') ? await res.json() : await res.text() };
    },
    async stop() {
      lines.close();
      if (child.exitCode === null) {
        process.kill(child.pid, 'SIGTERM');
        const timer = setTimeout(() => { if (child.exitCode === null) process.kill(child.pid, 'SIGKILL'); }, 5000);
        await exited;
        clearTimeout(timer);
      }
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

export async function startBrowser({ width = 1000, height = 800, colorScheme = 'dark', deviceScaleFactor = 1 } = {}) {
  const profile = tempDir('chromium');
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.CORVANE_CHROMIUM || '/usr/lib/chromium/chromium',
    headless: true,
    viewport: { width, height },
    deviceScaleFactor,
    colorScheme,
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
      '--disable-sync', '--no-first-run'],
  });
  const page = context.pages()[0] || await context.newPage();
  const problems = [];
  const dialogs = [];
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  page.on('console', (m) => {
    // A blocked inline style or script, or a failed fetch the page did not
    // expect, shows up here. A cancelled validation answers 409.
    if (m.type() === 'error' && !/status of 404|status of 400|status of 409|status of 422|ERR_CONNECTION_REFUSED|ERR_UNSAFE_PORT/.test(m.text())) problems.push(`console: ${m.text()}`);
  });
  page.on('dialog', (d) => { dialogs.push(d.message()); d.dismiss().catch(() => {}); });
  page.on('request', (r) => {
    const u = r.url();
    // Not even the certificate's web font: the interface shows the form
    // that uses local fonts.
    if (!u.startsWith('http://127.0.0.1:') && !u.startsWith('data:')) problems.push(`outside request: ${u}`);
  });
  return {
    context,
    page,
    problems,
    dialogs,
    async close() {
      await context.close();
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

// A server on temporary state and a browser, started before the file's tests
// and stopped after them; their fields are set once the tests run.
export function useServerAndBrowser() {
  const ui = { server: null, browser: null };
  before(async () => {
    ui.server = await startServer();
    ui.browser = await startBrowser();
  });
  after(() => stopAll(ui));
  return ui;
}

// Ends what a file's before() started, as far as it got: the browser, the
// server, and the folder of media the file made.
export async function stopAll({ browser, server, media }) {
  await browser?.close();
  await server?.stop();
  if (media) fs.rmSync(media, { recursive: true, force: true });
}

// Screenshots go to the build tree for people to look at; the two sizes
// are the window's first size and its minimum.
export async function screenshots(page, name, { fullPage = false, sizes = [[1000, 800], [760, 600]] } = {}) {
  if (!SCREENS) return;
  fs.mkdirSync(SCREENS, { recursive: true });
  const size = page.viewportSize();
  for (const [w, h] of sizes) {
    await page.setViewportSize({ width: w, height: h });
    await page.waitForTimeout(50);
    await page.screenshot({ path: path.join(SCREENS, `${name}-${w}x${h}.png`), fullPage });
  }
  await page.setViewportSize(size);
}

// The history needs runs; recording them through the API is quicker than
// clicking through the form each time.
export async function validateViaApi(server, body) {
  const res = await server.api('POST', '/api/validate', { loudness: false, ...body });
  if (res.status !== 200) throw new Error(`validate answered ${res.status}: ${JSON.stringify(res.body)}`);
  return res.body;
}

// The number of elements a locator finds once the page has settled: lists
// fill from requests of their own, so a count taken at once can be early.
export async function settledCount(locator, expected, timeout = 10000) {
  const deadline = Date.now() + timeout;
  let count = await locator.count();
  while (count !== expected && Date.now() < deadline) {
    await new Promise((resolve) => setTimeout(resolve, 50));
    count = await locator.count();
  }
  return count;
}

// Adds the composed target the form holds and waits for its chip, labelled
// `label`: the page checks the target with the server first, so the chip
// comes a request later (at once when that target was already chosen).
export async function addComposedTarget(page, label) {
  await page.getByRole('button', { name: 'Add target' }).click();
  await page.getByRole('list', { name: 'Chosen targets' }).locator('.tc-label', { hasText: label }).first().waitFor();
}
