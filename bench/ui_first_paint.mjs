// Driven by ui_first_paint.sh: usage: node ui_first_paint.mjs ROUNDS BEFORE_URL AFTER_URL
import { createRequire } from 'node:module';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const require = createRequire(path.join(process.env.CORVANE_UI_DEPS, 'package.json'));
const { chromium } = require('playwright-core');
const [rounds, ...urls] = process.argv.slice(2);
const sides = ['before', 'after'];

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

async function firstPaint(page, url) {
  await page.goto(`${url}/?fresh=${Math.random()}#/validate`);
  return page.evaluate(() => new Promise((resolve) => {
    const read = () => {
      const e = performance.getEntriesByName('first-contentful-paint')[0];
      if (e) resolve(e.startTime); else setTimeout(read, 20);
    };
    read();
  }));
}

// Real key presses: from the keydown the page receives to the list updated
// (the count of shown specs is written last), and on to the frame after it.
async function keystrokes(page, url) {
  await page.goto(`${url}/?keys=${Math.random()}#/validate`);
  await page.locator('#panel-library .lib-row').nth(249).waitFor({ state: 'attached' });
  const search = page.locator('#lib-search');
  await search.fill('');
  await search.focus();
  const updated = [];
  const painted = [];
  for (const ch of 'feed-target-12') {
    // Armed before the key is sent, so that no keydown is missed.
    await page.evaluate(() => {
      window.benchKey = new Promise((resolve) => {
        let down = null;
        window.addEventListener('keydown', () => { down = performance.now(); }, { capture: true, once: true });
        const count = document.getElementById('lib-count');
        const watch = new MutationObserver(() => {
          watch.disconnect();
          const list = performance.now() - down;
          requestAnimationFrame(() => setTimeout(() => resolve([list, performance.now() - down]), 0));
        });
        watch.observe(count, { childList: true, characterData: true, subtree: true });
      });
    });
    await page.keyboard.press(ch);
    const [list, frame] = await page.evaluate(() => window.benchKey);
    updated.push(list);
    painted.push(frame);
  }
  return [median(updated), median(painted)];
}

const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'corvane-bench-'));
const context = await chromium.launchPersistentContext(profile, {
  executablePath: process.env.CORVANE_CHROMIUM || '/usr/lib/chromium/chromium', headless: true,
  viewport: { width: 1000, height: 800 },
  args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run'],
});
const page = context.pages()[0] || await context.newPage();
const paint = { before: [], after: [] };
const keys = { before: [], after: [] };
const frames = { before: [], after: [] };
try {
  for (const url of urls) {
    await firstPaint(page, url);
    await keystrokes(page, url);
  }
  for (let r = 0; r < Number(rounds); r += 1) {
    // Alternate which side goes first, so neither always meets a warm cache.
    const order = r % 2 ? [1, 0] : [0, 1];
    for (const i of order) {
      paint[sides[i]].push(await firstPaint(page, urls[i]));
      const [list, frame] = await keystrokes(page, urls[i]);
      keys[sides[i]].push(list);
      frames[sides[i]].push(frame);
    }
  }
} finally {
  await context.close();
  fs.rmSync(profile, { recursive: true, force: true });
}
const line = (name, m) => {
  const [b, a] = [median(m.before), median(m.after)];
  console.log(`${name.padEnd(52)} before ${b.toFixed(2).padStart(7)} ms   after ${a.toFixed(2).padStart(7)} ms   ratio after/before ${(a / b).toFixed(3)}`);
};
console.log(`${rounds} rounds, medians`);
line('first contentful paint, Validate view', paint);
line('library filter keystroke, keydown to list updated', keys);
// Includes waiting for the next frame, so it varies with where in the
// frame the key arrived.
line('library filter keystroke, keydown to next frame', frames);
