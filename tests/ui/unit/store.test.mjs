// The Validate view's remembered choices: whatever localStorage holds, the
// store starts from well-typed preferences, and it keeps working when the
// storage refuses to read or write.
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';

const KEY = 'corvane.validate.v1';
const DEFAULTS = {
  path: '', library: [], saved: [], compose: [], loudness: true, qc: false, audioLayout: 'auto', targetsTab: 'library',
  category: '', showAll: false,
};

let loads = 0;

// A fresh instance of the module over a storage holding `stored` under its
// key; the store reads the storage once, when it is imported.
async function loadStore(stored, { failRead = false, failWrite = false } = {}) {
  const written = [];
  globalThis.window = {
    localStorage: {
      getItem(key) {
        if (failRead) throw new Error('SecurityError');
        return key === KEY ? stored : null;
      },
      setItem(key, value) {
        if (failWrite) throw new Error('QuotaExceededError');
        written.push([key, value]);
      },
    },
  };
  loads += 1;
  const store = await import(`../../../ui/store.js?instance=${loads}`);
  return { store, written };
}

afterEach(() => {
  delete globalThis.window;
});

test('stored text that is no preferences object gives the defaults', async () => {
  for (const stored of [null, '', 'not json{', 'null', '5', '"text"', '[]', 'true']) {
    const { store } = await loadStore(stored);
    assert.deepEqual(store.prefs(), DEFAULTS, String(stored));
  }
});

test('each preference keeps a value of its own type and drops the rest', async () => {
  const rows = [
    [{ path: '/m/a.mov' }, { path: '/m/a.mov' }],
    [{ path: 5 }, {}],
    [{ library: ['a', 1, null, 'b', {}] }, { library: ['a', 'b'] }],
    [{ saved: 'x.json' }, {}],
    [{ saved: ['x.json', 2] }, { saved: ['x.json'] }],
    [{ compose: [{ resolution: 'uhd-4k', platform: 'youtube' }, { resolution: 5 }, null, 'uhd-4k', { platform: 'web' }] },
      { compose: [{ resolution: 'uhd-4k', platform: 'youtube' }] }],
    [{ loudness: false, qc: true, showAll: true }, { loudness: false, qc: true, showAll: true }],
    [{ loudness: 'no', qc: 1, showAll: 'true' }, {}],
    [{ targetsTab: 'compose' }, { targetsTab: 'compose' }],
    [{ targetsTab: 'saved' }, { targetsTab: 'saved' }],
    [{ targetsTab: 'history' }, {}],
    [{ category: 'AUDIO' }, { category: 'AUDIO' }],
    [{ category: null }, {}],
    [{ extra: 1 }, {}],
    // A layout is kept as the server would take it, whether the picker offers it or not.
    [{ audioLayout: '5.1+2.0' }, { audioLayout: '5.1+2.0' }],
    [{ audioLayout: '5.1(side)+stereo' }, { audioLayout: '5.1(side)+stereo' }],
    [{ audioLayout: '5.1 + 2.0' }, {}],
    [{ audioLayout: '' }, {}],
    [{ audioLayout: 'x'.repeat(65) }, {}],
    [{ audioLayout: 51 }, {}],
  ];
  for (const [stored, changed] of rows) {
    const { store } = await loadStore(JSON.stringify(stored));
    assert.deepEqual(store.prefs(), { ...DEFAULTS, ...changed }, JSON.stringify(stored));
  }
});

test('an own __proto__ key in the stored text changes neither the preferences nor Object.prototype', async () => {
  const { store } = await loadStore('{"__proto__": {"qc": true, "polluted": 1}}');
  assert.deepEqual(store.prefs(), DEFAULTS);
  assert.equal({}.polluted, undefined);
});

test('setPrefs merges, keeps the result and writes it under the key', async () => {
  const { store, written } = await loadStore(JSON.stringify({ path: '/a.mov', qc: true }));
  const next = store.setPrefs({ library: ['ebu-r128-2026'] });
  assert.deepEqual(next, { ...DEFAULTS, path: '/a.mov', qc: true, library: ['ebu-r128-2026'] });
  assert.deepEqual(store.prefs(), next);
  assert.deepEqual(written, [[KEY, JSON.stringify(next)]]);
});

test('a storage that refuses to read or write leaves the preferences in memory', async () => {
  const unreadable = await loadStore('{"qc": true}', { failRead: true });
  assert.deepEqual(unreadable.store.prefs(), DEFAULTS);

  const full = await loadStore('{"qc": true}', { failWrite: true });
  assert.deepEqual(full.store.setPrefs({ path: '/b.mov' }), { ...DEFAULTS, qc: true, path: '/b.mov' });
  assert.equal(full.store.prefs().path, '/b.mov');
  assert.deepEqual(full.written, []);
});

test('without any window the store still works, for this page only', async () => {
  loads += 1;
  const store = await import(`../../../ui/store.js?instance=${loads}`);
  assert.deepEqual(store.prefs(), DEFAULTS);
  assert.equal(store.setPrefs({ qc: true }).qc, true);
});

test('a change is announced once, naming only the keys whose values changed', async () => {
  const { store } = await loadStore(JSON.stringify({ path: '/a.mov', library: ['x'] }));
  const seen = [];
  store.store.addEventListener('change', (event) => seen.push(event.detail.keys));
  store.setPrefs({ path: '/a.mov', library: ['x'], qc: true });
  store.setPrefs({ library: ['x', 'y'], compose: [] });
  store.setPrefs({ path: '/a.mov' });
  store.setSession({ feed: { count: 2 } });
  assert.deepEqual(seen, [['qc'], ['library'], ['feed']]);
});

test('watch calls back for its own keys only, until it is stopped', async () => {
  const { store } = await loadStore(null);
  const calls = [];
  const stop = store.store.watch(['library', 'catalogue'], (detail) => calls.push(detail.keys));
  store.setPrefs({ qc: true });
  store.setPrefs({ library: ['a'], qc: false });
  store.setSession({ catalogue: { specs: [] } });
  stop();
  store.setPrefs({ library: [] });
  assert.deepEqual(calls, [['library', 'qc'], ['catalogue']]);
  // Session state is the page's own: it is never written to the storage.
  assert.deepEqual(store.session().catalogue, { specs: [] });
});
