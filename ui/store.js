// The page's shared state, in one place that panels listen to: every change
// is a `change` event whose detail names the keys that changed.
//
// Two kinds of state live here. The preferences are what the user chose on
// the Validate view; they survive reloads and restarts. They are kept twice:
// in localStorage, which is per origin, and on the server ("/api/prefs", a
// file in the data directory), which outlives the origin: the desktop window
// serves on a new port at every launch. A page whose localStorage holds
// choices starts from them; a new origin starts from the server's copy. When
// both are missing or refused (private windows, quotas, an older server) the
// choices simply live for this page only. The session state is what the
// server told this page (the library, the presets, the saved spec files, the
// feed); it is never stored.

const KEY = 'corvane.validate.v1';
const KEPT_ROUTE = '/api/prefs';
const KEEP_DELAY_MS = 300;

const DEFAULTS = {
  path: '',
  library: [],
  saved: [],
  compose: [],
  loudness: true,
  qc: false,
  audioLayout: 'auto',
  targetsTab: 'library',
  category: '',
  showAll: false,
};

const SESSION_DEFAULTS = {
  catalogue: null,
  presets: null,
  savedSpecs: null,
  feed: null,
};

// A subclass rather than CustomEvent, which older Node test runners lack.
class ChangeEvent extends Event {
  constructor(detail) {
    super('change');
    this.detail = detail;
  }
}

class Store extends EventTarget {
  constructor() {
    super();
    this.prefs = load(kept);
    this.session = { ...SESSION_DEFAULTS };
  }

  // Calls fn(detail) after each change that touches one of `keys`; returns
  // the function that stops it.
  watch(keys, fn) {
    const wanted = new Set(keys);
    const listener = (event) => {
      if (event.detail.keys.some((k) => wanted.has(k))) fn(event.detail);
    };
    this.addEventListener('change', listener);
    return () => this.removeEventListener('change', listener);
  }

  notify(keys) {
    if (keys.length) this.dispatchEvent(new ChangeEvent({ keys }));
  }
}

function load(keptCopy) {
  try {
    const raw = window.localStorage.getItem(KEY);
    const parsed = raw ? JSON.parse(raw) : keptCopy || {};
    return sanitize(parsed && typeof parsed === 'object' ? parsed : {});
  } catch {
    return sanitize(keptCopy || {});
  }
}

// Only a page its server serves can keep choices there (unit tests load
// the module without one).
const served = typeof location !== 'undefined' && /^https?:$/.test(location.protocol);

// The server's copy, read once before the store is made; null when the page
// is not served or the server keeps none or cannot answer.
async function fetchKept() {
  if (!served) return null;
  try {
    const res = await fetch(KEPT_ROUTE, { signal: AbortSignal.timeout(8000) });
    const body = res.ok ? await res.json() : null;
    return body && typeof body === 'object' && !Array.isArray(body) && Object.keys(body).length ? body : null;
  } catch {
    return null;
  }
}

const kept = await fetchKept();

// Writes to the server are coalesced: a burst of changes (typing a path)
// costs one request, and a page that goes away sends what is pending.
let keepTimer = null;

function keepNow() {
  clearTimeout(keepTimer);
  keepTimer = null;
  if (!served) return;
  fetch(KEPT_ROUTE, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(store.prefs),
    keepalive: true,
  }).catch(() => {
    // The server is gone or refuses: localStorage still has the choices.
  });
}

function keepSoon() {
  clearTimeout(keepTimer);
  keepTimer = setTimeout(keepNow, KEEP_DELAY_MS);
}

if (typeof window !== 'undefined' && typeof window.addEventListener === 'function') {
  window.addEventListener('pagehide', () => {
    if (keepTimer !== null) keepNow();
  });
}

function sanitize(s) {
  const out = { ...DEFAULTS };
  if (typeof s.path === 'string') out.path = s.path;
  if (Array.isArray(s.library)) out.library = s.library.filter((x) => typeof x === 'string');
  if (Array.isArray(s.saved)) out.saved = s.saved.filter((x) => typeof x === 'string');
  if (Array.isArray(s.compose)) out.compose = s.compose.filter((x) => x && typeof x === 'object' && typeof x.resolution === 'string');
  if (typeof s.loudness === 'boolean') out.loudness = s.loudness;
  if (typeof s.qc === 'boolean') out.qc = s.qc;
  if (isLayoutName(s.audioLayout)) out.audioLayout = s.audioLayout;
  if (['library', 'compose', 'saved'].includes(s.targetsTab)) out.targetsTab = s.targetsTab;
  if (typeof s.category === 'string') out.category = s.category;
  if (typeof s.showAll === 'boolean') out.showAll = s.showAll;
  return out;
}

// A layout the server takes as a name, as it checks one ("auto": recognised
// from the tracks).
export function isLayoutName(value) {
  return typeof value === 'string' && /^[0-9a-z.+()]{1,64}$/.test(value);
}

// Values here are plain JSON, so equal text is an equal value.
function same(a, b) {
  return a === b || JSON.stringify(a) === JSON.stringify(b);
}

function changedKeys(before, patch) {
  return Object.keys(patch).filter((k) => !same(before[k], patch[k]));
}

export const store = new Store();

export function prefs() {
  return store.prefs;
}

export function setPrefs(patch) {
  const keys = changedKeys(store.prefs, patch);
  store.prefs = { ...store.prefs, ...patch };
  try {
    window.localStorage.setItem(KEY, JSON.stringify(store.prefs));
  } catch {
    // Quota or privacy mode: keep the in-memory copy.
  }
  if (keys.length) keepSoon();
  store.notify(keys);
  return store.prefs;
}

export function session() {
  return store.session;
}

export function setSession(patch) {
  const keys = Object.keys(patch).filter((k) => store.session[k] !== patch[k]);
  store.session = { ...store.session, ...patch };
  store.notify(keys);
  return store.session;
}
