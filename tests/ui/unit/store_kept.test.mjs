// The choices kept on the server: a page whose localStorage is empty (a new
// origin, as each launch of the window is) starts from them, a page with
// its own choices keeps those, a server that cannot answer leaves the
// defaults, and a burst of changes is sent back once.
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';

const KEY = 'corvane.validate.v1';
let loads = 0;

async function loadStore({ stored = null, kept, status = 200 }) {
  const posts = [];
  globalThis.location = { protocol: 'http:' };
  globalThis.window = {
    localStorage: { getItem: (key) => (key === KEY ? stored : null), setItem() {} },
    addEventListener() {},
  };
  globalThis.fetch = async (url, options = {}) => {
    assert.equal(url, '/api/prefs');
    if (options.method === 'POST') {
      posts.push(JSON.parse(options.body));
      return { ok: true, json: async () => ({ ok: true }) };
    }
    if (kept instanceof Error) throw kept;
    return { ok: status === 200, json: async () => kept };
  };
  loads += 1;
  const store = await import(`../../../ui/store.js?kept=${loads}`);
  return { store, posts };
}

afterEach(() => {
  delete globalThis.window;
  delete globalThis.location;
  delete globalThis.fetch;
});

test('the server copy fills an empty localStorage, never one with choices', async () => {
  const kept = { path: '/m/kept.mov', qc: true, library: ['a', 5] };
  assert.equal((await loadStore({ kept })).store.prefs().path, '/m/kept.mov');
  assert.deepEqual((await loadStore({ kept })).store.prefs().library, ['a']);  // sanitized like local ones
  assert.equal((await loadStore({ stored: JSON.stringify({ path: '/m/local.mov' }), kept })).store.prefs().path, '/m/local.mov');
  assert.equal((await loadStore({ stored: '', kept })).store.prefs().qc, true);
});

test('a server that keeps nothing or cannot answer leaves the defaults', async () => {
  const answers = [[{}], [[]], ['text'], [null], [{ path: '/x' }, 500], [new TypeError('offline')]];
  for (const [kept, status] of answers) {
    const { store } = await loadStore({ kept, status });
    assert.equal(store.prefs().path, '', JSON.stringify(kept));
    assert.equal(store.prefs().qc, false, JSON.stringify(kept));
  }
});

test('a burst of changes reaches the server once, with the last choices', async () => {
  const { store, posts } = await loadStore({ kept: {} });
  for (const path of ['/m', '/m/a', '/m/a.mov']) store.setPrefs({ path });
  store.setPrefs({ path: '/m/a.mov' });  // no change: nothing more to send
  assert.deepEqual(posts, []);
  await new Promise((r) => setTimeout(r, 600));
  assert.equal(posts.length, 1);
  assert.equal(posts[0].path, '/m/a.mov');
});
