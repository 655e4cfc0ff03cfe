// What the user chose on the Validate view survives reloads and restarts.
// localStorage can be missing or full (private windows, quotas): then the
// choices simply live for this page only.

const KEY = 'corvane.validate.v1';

const DEFAULTS = {
  path: '',
  library: [],
  saved: [],
  compose: [],
  loudness: true,
  qc: false,
  targetsTab: 'library',
  category: '',
  showAll: false,
};

let state = load();

function load() {
  try {
    const raw = window.localStorage.getItem(KEY);
    const parsed = raw ? JSON.parse(raw) : {};
    return sanitize(parsed && typeof parsed === 'object' ? parsed : {});
  } catch {
    return { ...DEFAULTS };
  }
}

function sanitize(s) {
  const out = { ...DEFAULTS };
  if (typeof s.path === 'string') out.path = s.path;
  if (Array.isArray(s.library)) out.library = s.library.filter((x) => typeof x === 'string');
  if (Array.isArray(s.saved)) out.saved = s.saved.filter((x) => typeof x === 'string');
  if (Array.isArray(s.compose)) out.compose = s.compose.filter((x) => x && typeof x === 'object' && typeof x.resolution === 'string');
  if (typeof s.loudness === 'boolean') out.loudness = s.loudness;
  if (typeof s.qc === 'boolean') out.qc = s.qc;
  if (['library', 'compose', 'saved'].includes(s.targetsTab)) out.targetsTab = s.targetsTab;
  if (typeof s.category === 'string') out.category = s.category;
  if (typeof s.showAll === 'boolean') out.showAll = s.showAll;
  return out;
}

export function prefs() {
  return state;
}

export function setPrefs(patch) {
  state = { ...state, ...patch };
  try {
    window.localStorage.setItem(KEY, JSON.stringify(state));
  } catch {
    // Quota or privacy mode: keep the in-memory copy.
  }
  return state;
}
