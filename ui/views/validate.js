import { el, replace, uid } from '../dom.js';
import { api } from '../api.js';
import { hasBridge, bridge } from '../bridge.js';
import { prefs, setPrefs } from '../store.js';
import { normalizePath, baseName, clock, titleWords, plural } from '../format.js';
import { requirementText, severityText } from '../checks.js';
import { openDialog } from '../components/dialog.js';
import { startValidation, cancelValidation, running, onRunner } from '../runner.js';
import { showBanner } from '../banner.js';

// The Validate view is built once and kept: switching to the history and
// back must not lose what was typed, chosen or running.
let root = null;
const ui = {};
let library = { categories: [], specs: [], byId: new Map(), rows: [] };
let presets = { resolutions: [], platforms: [] };
let saved = [];

const CATEGORY_NAMES = {
  SOCIAL: 'Social', YOUTUBE_WEB: 'YouTube & web', PROFESSIONAL_MASTER: 'Masters', BROADCAST: 'Broadcast',
  THEATRICAL: 'Theatrical', OTT_STREAMING: 'Streaming', AUDIO: 'Audio',
};
const STATUS_WORDS = { VERIFIED: 'Verified', BASELINE: 'Baseline', UNVERIFIED: 'Unverified' };

export function categoryName(c) {
  if (typeof c !== 'string' || !c) return 'Other';
  return CATEGORY_NAMES[c] || titleWords(c);
}

export function mountValidate(container) {
  if (!root) build();
  container.append(root);
  refreshEmptyState();
  return () => root.remove();
}

export function focusLibrarySearch() {
  if (!root || !root.isConnected) return false;
  selectTab('library');
  ui.search.focus();
  ui.search.select();
  return true;
}

export async function browse() {
  if (!hasBridge() || !root?.isConnected) return;
  try {
    const picked = await bridge.pickFile();
    if (typeof picked === 'string' && picked) setPath(picked);
  } catch (err) {
    showFieldError('path', String(err.message || err));
  }
  ui.path.focus();
}

export function usePath(path) {
  if (!root) build();
  setPath(path);
}

export function reloadLibrary() {
  if (root) loadLibrary();
}

function build() {
  const p = prefs();
  ui.pathError = el('p', { class: 'field-error', id: 'path-error', role: 'alert', hidden: true });
  ui.path = el('input', {
    id: 'media-path', class: 'input mono path-input', type: 'text', value: p.path, spellcheck: 'false',
    autocomplete: 'off', autocapitalize: 'off', 'aria-describedby': 'path-hint path-error',
    placeholder: '/Volumes/Drive/Project/Master_v3.mov',
    oninput: () => { setPrefs({ path: ui.path.value }); hideFieldError('path'); },
    onchange: () => setPath(ui.path.value),
    onpaste: () => setTimeout(() => setPath(ui.path.value), 0),
  });
  ui.recentList = el('div', { class: 'popover recent-list', id: 'recent-list', hidden: true });
  ui.recentBtn = el('button', {
    type: 'button', class: 'btn', 'aria-expanded': 'false', 'aria-controls': 'recent-list',
    onclick: toggleRecent,
  }, 'Recent');
  const browseBtn = hasBridge()
    ? el('button', { type: 'button', class: 'btn', onclick: browse, title: 'Choose a file (Ctrl+O)' }, 'Browse…')
    : null;

  const fileForm = el('form', { class: 'file-form', onsubmit: (e) => { e.preventDefault(); run(); } },
    el('label', { for: 'media-path', class: 'label' }, 'Media file'),
    el('div', { class: 'path-row' }, ui.path, browseBtn, el('div', { class: 'recent-wrap' }, ui.recentBtn, ui.recentList)),
    el('p', { class: 'hint', id: 'path-hint' },
      'Type or paste the path of the master on its drive; quotes and file:// addresses are fine. Nothing is uploaded or copied. Enter runs.'),
    ui.pathError);

  ui.empty = el('section', { class: 'card empty-start', 'aria-labelledby': 'start-h', hidden: true },
    el('h2', { id: 'start-h' }, 'Check a master in three steps'),
    el('ol', { class: 'steps' },
      el('li', {}, el('strong', {}, 'Point at the file. '), 'Type or paste its path below — a master on an external drive is checked where it lies.'),
      el('li', {}, el('strong', {}, 'Pick delivery targets. '), 'From the library, a composed size and platform, or a saved spec file.'),
      el('li', {}, el('strong', {}, 'Run. '), 'Each check comes back PASS, WARN, FAIL or INFO with what to fix; every run is kept in History.')));

  // Targets: three tabs.
  ui.tabs = {};
  ui.panels = {};
  const tabDefs = [['library', 'Library'], ['compose', 'Compose'], ['saved', 'Saved specs']];
  const tablist = el('div', { class: 'tabs', role: 'tablist', 'aria-label': 'Where targets come from', onkeydown: tabKeys });
  for (const [key, label] of tabDefs) {
    ui.tabs[key] = el('button', {
      type: 'button', role: 'tab', id: `tab-${key}`, 'aria-controls': `panel-${key}`, class: 'tab',
      onclick: () => selectTab(key),
    }, label);
    tablist.append(ui.tabs[key]);
  }
  ui.panels.library = buildLibraryPanel();
  ui.panels.compose = buildComposePanel();
  ui.panels.saved = buildSavedPanel();

  const targetsCard = el('section', { class: 'card targets-card', 'aria-labelledby': 'targets-h' },
    el('h2', { id: 'targets-h' }, 'Targets'),
    tablist, ui.panels.library, ui.panels.compose, ui.panels.saved);

  // The side column: chosen targets, switches, Run.
  ui.chips = el('ul', { class: 'chips', 'aria-label': 'Chosen targets' });
  ui.targetsError = el('p', { class: 'field-error', id: 'targets-error', role: 'alert', hidden: true });
  ui.loudness = el('input', { type: 'checkbox', role: 'switch', id: 'opt-loudness', checked: p.loudness,
    'aria-describedby': 'opt-loudness-hint', onchange: () => { setPrefs({ loudness: ui.loudness.checked }); renderDock(); } });
  ui.qc = el('input', { type: 'checkbox', role: 'switch', id: 'opt-qc', checked: p.qc,
    'aria-describedby': 'opt-qc-hint', onchange: () => { setPrefs({ qc: ui.qc.checked }); renderDock(); } });
  ui.runBtn = el('button', { type: 'button', class: 'btn btn-primary btn-run', onclick: run }, 'Run validation');
  ui.runNote = el('p', { class: 'run-note small', role: 'status', hidden: true });
  ui.status = buildStatusCard();
  // Below the two-column width the side card ends up far down the page; a
  // slim bar at the bottom keeps Run in reach while targets are picked, and
  // the progress and Cancel while a validation runs.
  ui.dockSummary = el('span', { class: 'dock-summary' });
  ui.dockBar = el('span', { class: 'dock-bar', 'aria-hidden': 'true', hidden: true }, el('span'));
  ui.dockRun = el('button', { type: 'button', class: 'btn btn-primary', onclick: run }, 'Run validation');
  ui.dockCancel = el('button', { type: 'button', class: 'btn', hidden: true, onclick: cancelValidation }, 'Cancel');
  ui.dock = el('div', { class: 'run-dock', tabindex: '-1', onkeydown: escapeCancels }, ui.dockBar, ui.dockSummary, ui.dockRun, ui.dockCancel);

  const side = el('section', { class: 'card run-card', 'aria-labelledby': 'chosen-h' },
    el('h2', { id: 'chosen-h' }, 'Chosen targets'),
    ui.chips, ui.targetsError,
    el('fieldset', { class: 'options' },
      el('legend', { class: 'label' }, 'Analysis'),
      el('div', { class: 'switch-row' }, ui.loudness,
        el('label', { for: 'opt-loudness' }, 'Loudness'),
        el('p', { class: 'hint', id: 'opt-loudness-hint' }, 'Integrated loudness, true peak and range. Decodes the audio only.')),
      el('div', { class: 'switch-row' }, ui.qc,
        el('label', { for: 'opt-qc' }, 'Signal QC'),
        el('p', { class: 'hint', id: 'opt-qc-hint' },
          'Finds black, frozen and silent passages and clipping. Decodes the whole file: minutes for an HD file, about real time for 4K.'))),
    ui.runBtn, ui.runNote, ui.status);

  root = el('section', { class: 'view view-validate', 'aria-labelledby': 'validate-h' },
    el('h1', { id: 'validate-h', class: 'view-title', tabindex: '-1' }, 'Validate a master'),
    ui.empty,
    el('div', { class: 'validate-grid' },
      el('div', { class: 'col-main' },
        el('section', { class: 'card', 'aria-label': 'File' }, fileForm),
        targetsCard),
      el('div', { class: 'col-side' }, side)),
    ui.dock);

  selectTab(p.targetsTab);
  renderChips();
  loadLibrary();
  loadPresets();
  loadSaved();
  onRunner(runnerEvent);
  const now = running();
  if (now) showRunning(now);
}

// ---------- file ----------

function setPath(value) {
  const clean = normalizePath(value);
  ui.path.value = clean;
  setPrefs({ path: clean });
  hideFieldError('path');
}

async function toggleRecent() {
  const open = ui.recentList.hidden;
  ui.recentList.hidden = !open;
  ui.recentBtn.setAttribute('aria-expanded', String(open));
  if (!open) return;
  replace(ui.recentList, el('p', { class: 'muted pad' }, 'Loading recent files…'));
  document.addEventListener('click', closeRecentOutside, true);
  ui.recentList.addEventListener('keydown', recentKeys);
  try {
    const paths = await recentPaths();
    if (!paths.length) {
      replace(ui.recentList, el('p', { class: 'muted pad' }, 'No recent files yet. Files you validate appear here.'));
      return;
    }
    const items = paths.map((path) => el('li', {}, el('button', {
      type: 'button', class: 'recent-item mono', title: path,
      onclick: () => { setPath(path); closeRecent(); ui.path.focus(); },
    }, path)));
    replace(ui.recentList, el('ul', { 'aria-label': 'Recent files' }, items));
    items[0].querySelector('button').focus();
  } catch (err) {
    replace(ui.recentList, el('p', { class: 'field-error pad' }, err.message));
  }
}

function recentKeys(event) {
  const buttons = [...ui.recentList.querySelectorAll('button')];
  const i = buttons.indexOf(document.activeElement);
  if (event.key === 'Escape') { event.stopPropagation(); closeRecent(); ui.recentBtn.focus(); }
  else if (event.key === 'ArrowDown' && buttons.length) { event.preventDefault(); buttons[(i + 1) % buttons.length].focus(); }
  else if (event.key === 'ArrowUp' && buttons.length) { event.preventDefault(); buttons[(i - 1 + buttons.length) % buttons.length].focus(); }
}

function closeRecentOutside(event) {
  if (!ui.recentList.contains(event.target) && event.target !== ui.recentBtn) closeRecent();
}

function closeRecent() {
  ui.recentList.hidden = true;
  ui.recentBtn.setAttribute('aria-expanded', 'false');
  document.removeEventListener('click', closeRecentOutside, true);
}

// The history lists runs without their paths, so the newest run of each of
// the latest projects is read whole.
async function recentPaths() {
  const projects = (await api.projects()).slice(0, 8);
  const paths = await Promise.all(projects.map(async (project) => {
    const runs = await api.runs(project.key);
    if (!runs.length) return null;
    const runRecord = await api.run(runs[0].id);
    return runRecord.file_path || null;
  }));
  return [...new Set(paths.filter(Boolean))];
}

async function refreshEmptyState() {
  try {
    const projects = await api.projects();
    ui.empty.hidden = projects.length > 0;
  } catch {
    ui.empty.hidden = true;
  }
}

// ---------- target tabs ----------

function selectTab(key) {
  for (const [k, tab] of Object.entries(ui.tabs)) {
    const on = k === key;
    tab.setAttribute('aria-selected', String(on));
    tab.tabIndex = on ? 0 : -1;
    ui.panels[k].hidden = !on;
  }
  setPrefs({ targetsTab: key });
}

function tabKeys(event) {
  const keys = Object.keys(ui.tabs);
  const i = keys.indexOf(prefs().targetsTab);
  let next = null;
  if (event.key === 'ArrowRight') next = keys[(i + 1) % keys.length];
  else if (event.key === 'ArrowLeft') next = keys[(i - 1 + keys.length) % keys.length];
  else if (event.key === 'Home') next = keys[0];
  else if (event.key === 'End') next = keys[keys.length - 1];
  if (next) {
    event.preventDefault();
    selectTab(next);
    ui.tabs[next].focus();
  }
}

// ---------- library ----------

function buildLibraryPanel() {
  ui.categoryBar = el('div', { class: 'cat-bar', role: 'group', 'aria-label': 'Category' });
  ui.search = el('input', {
    id: 'lib-search', class: 'input', type: 'search', placeholder: 'Name or id — press / to search',
    autocomplete: 'off', spellcheck: 'false', oninput: filterLibrary,
    onkeydown: (e) => { if (e.key === 'Escape' && ui.search.value) { e.stopPropagation(); ui.search.value = ''; filterLibrary(); } },
  });
  ui.libCount = el('p', { class: 'muted small', id: 'lib-count', 'aria-live': 'polite' });
  ui.libList = el('ul', { class: 'lib-list', 'aria-label': 'Library specs' });
  ui.libError = el('div', { class: 'field-error', role: 'alert', hidden: true });
  return el('div', { role: 'tabpanel', id: 'panel-library', 'aria-labelledby': 'tab-library', class: 'panel' },
    ui.categoryBar,
    el('div', { class: 'search-row' },
      el('label', { for: 'lib-search', class: 'label' }, 'Search'), ui.search),
    ui.libCount, ui.libError, ui.libList);
}

async function loadLibrary() {
  if (!library.rows.length) replace(ui.libList, el('li', { class: 'muted pad' }, 'Loading the library…'));
  try {
    const data = await api.library();
    library.categories = Array.isArray(data.categories) ? data.categories : [];
    library.specs = Array.isArray(data.specs) ? data.specs : [];
    library.byId = new Map(library.specs.map((s) => [s.id, s]));
    ui.libError.hidden = true;
    renderLibrary();
    renderChips();
    document.dispatchEvent(new CustomEvent('corvane:feed', { detail: data.feed }));
  } catch (err) {
    replace(ui.libList);
    replace(ui.libError, err.message, ' ', el('button', { type: 'button', class: 'btn btn-small', onclick: loadLibrary }, 'Try again'));
    ui.libError.hidden = false;
  }
}

function renderLibrary() {
  const chosen = new Set(prefs().library);
  const counts = new Map();
  for (const s of library.specs) counts.set(s.category, (counts.get(s.category) || 0) + 1);
  const cats = [...library.categories];
  // Hosted rows whose category is not a listed one still need a chip.
  for (const c of counts.keys()) if (!cats.includes(c)) cats.push(c);
  let current = prefs().category;
  if (current && !counts.has(current)) current = '';
  const chip = (value, label, n) => el('button', {
    type: 'button', class: 'chip-toggle', 'aria-pressed': String(value === current), dataset: { value },
    onclick: () => { setPrefs({ category: value }); for (const b of ui.categoryBar.children) b.setAttribute('aria-pressed', String(b.dataset.value === value)); filterLibrary(); },
  }, label, el('span', { class: 'chip-count' }, String(n)));
  replace(ui.categoryBar, chip('', 'All', library.specs.length),
    cats.filter((c) => counts.has(c)).map((c) => chip(c ?? '', categoryName(c), counts.get(c))));

  library.rows = library.specs.map((spec) => {
    const id = uid('lib');
    const box = el('input', { type: 'checkbox', id, checked: chosen.has(spec.id),
      onchange: () => toggleLibrary(spec.id, box.checked) });
    const name = spec.name == null ? String(spec.id) : String(spec.name);
    const row = el('li', { class: 'lib-row' },
      box,
      el('label', { for: id, class: 'lib-name' },
        el('span', { class: 'name' }, name),
        el('span', { class: 'mono muted id' }, String(spec.id))),
      el('span', { class: 'badges' },
        spec.status ? el('span', { class: ['badge', `badge-${String(spec.status).toLowerCase()}`] }, STATUS_WORDS[spec.status] || String(spec.status)) : null,
        spec.hosted ? el('span', { class: 'badge badge-hosted', title: spec.updated ? 'Updated by the hosted feed' : 'Added by the hosted feed' }, spec.updated ? 'hosted · updated' : 'hosted') : null),
      el('span', { class: 'muted small nowrap' }, plural(Number(spec.check_count) || 0, 'check')),
      el('button', { type: 'button', class: 'icon-btn info-btn', 'aria-label': `Checks of ${name}`, title: 'Show the checks',
        onclick: () => showSpecDetail(spec) }, 'i'));
    return { row, box, spec, hay: `${name} ${spec.id}`.toLowerCase() };
  });
  replace(ui.libList, library.rows.map((r) => r.row));
  filterLibrary();
}

// Rows are built once; filtering only flips `hidden`, which keeps typing
// smooth with hundreds of hosted specs.
function filterLibrary() {
  const words = ui.search.value.toLowerCase().split(/\s+/).filter(Boolean);
  const category = prefs().category;
  let shown = 0;
  for (const r of library.rows) {
    const visible = (!category || r.spec.category === category) && words.every((w) => r.hay.includes(w));
    if (r.row.hidden === visible) r.row.hidden = !visible;
    if (visible) shown += 1;
  }
  ui.libCount.textContent = shown === library.rows.length ? `${shown} specs` : `${shown} of ${library.rows.length} specs`;
  if (!shown && library.rows.length) ui.libCount.textContent = 'No spec matches. Try part of a name, such as “prores”, or an id.';
}

function toggleLibrary(id, on) {
  const list = prefs().library.filter((x) => x !== id);
  if (on) list.push(id);
  setPrefs({ library: list });
  hideFieldError('targets');
  renderChips();
}

async function showSpecDetail(entry) {
  const body = el('div', { class: 'spec-detail' }, el('p', { class: 'muted' }, 'Loading the checks…'));
  const name = entry.name == null ? String(entry.id) : String(entry.name);
  openDialog({ title: name, body, className: 'drawer' });
  try {
    const spec = await api.librarySpec(entry.id);
    const checks = Array.isArray(spec.checks) ? spec.checks : [];
    const src = spec.source && typeof spec.source === 'object' ? spec.source : null;
    replace(body,
      el('p', { class: 'mono muted' }, String(entry.id)),
      spec.description ? el('p', {}, String(spec.description)) : null,
      el('dl', { class: 'facts' },
        el('dt', {}, 'Category'), el('dd', {}, categoryName(spec.category)),
        el('dt', {}, 'Status'), el('dd', {}, STATUS_WORDS[spec.status] || String(spec.status ?? '—')),
        src ? [el('dt', {}, 'Source'), el('dd', {}, [src.organization, src.version && `version ${src.version}`, src.last_verified && `checked ${src.last_verified}`].filter(Boolean).map(String).join(' · '))] : null,
        src?.url ? [el('dt', {}, 'Published at'), el('dd', { class: 'mono small wrap' }, String(src.url))] : null),
      el('h3', {}, plural(checks.length, 'check')),
      el('ol', { class: 'check-list' }, checks.map((c) => el('li', {},
        el('div', { class: 'check-head' },
          el('span', { class: 'check-label' }, String(c.label ?? c.field ?? '?')),
          el('span', { class: 'badge' }, severityText(c))),
        el('div', { class: 'req' }, requirementText(c)),
        el('div', { class: 'mono muted small' }, String(c.field ?? '')),
        c.explain ? el('p', { class: 'small' }, String(c.explain)) : null))));
  } catch (err) {
    replace(body, el('p', { class: 'field-error', role: 'alert' }, err.message));
  }
}

// ---------- compose ----------

function buildComposePanel() {
  ui.resSelect = el('select', { id: 'cmp-res', class: 'input', onchange: updateCompose });
  ui.platSelect = el('select', { id: 'cmp-plat', class: 'input', onchange: updateCompose, 'aria-describedby': 'cmp-note' });
  ui.platNote = el('p', { class: 'hint', id: 'cmp-note' });
  ui.width = el('input', { id: 'cmp-w', class: 'input mono', type: 'text', inputmode: 'numeric', autocomplete: 'off', placeholder: '1920' });
  ui.height = el('input', { id: 'cmp-h', class: 'input mono', type: 'text', inputmode: 'numeric', autocomplete: 'off', placeholder: '1080' });
  ui.customRow = el('div', { class: 'form-row custom-size', hidden: true },
    el('div', { class: 'field' }, el('label', { for: 'cmp-w', class: 'label' }, 'Width (px)'), ui.width),
    el('span', { class: 'times', 'aria-hidden': 'true' }, '×'),
    el('div', { class: 'field' }, el('label', { for: 'cmp-h', class: 'label' }, 'Height (px)'), ui.height));
  ui.lufs = el('input', { id: 'cmp-lufs', class: 'input mono', type: 'text', inputmode: 'decimal', autocomplete: 'off',
    placeholder: 'platform default', 'aria-describedby': 'cmp-lufs-hint' });
  ui.composeError = el('p', { class: 'field-error', id: 'compose-error', role: 'alert', hidden: true });
  const form = el('form', { class: 'compose-form', onsubmit: (e) => { e.preventDefault(); addComposed(); } },
    el('div', { class: 'form-row' },
      el('div', { class: 'field grow' }, el('label', { for: 'cmp-res', class: 'label' }, 'Resolution'), ui.resSelect),
      el('div', { class: 'field grow' }, el('label', { for: 'cmp-plat', class: 'label' }, 'Platform'), ui.platSelect)),
    ui.platNote,
    ui.customRow,
    el('div', { class: 'form-row' },
      el('div', { class: 'field' }, el('label', { for: 'cmp-lufs', class: 'label' }, 'Loudness target (LUFS, optional)'), ui.lufs)),
    el('p', { class: 'hint', id: 'cmp-lufs-hint' }, 'Replaces the platform’s loudness check with your target ± 1 LU for this target only.'),
    el('div', { class: 'form-row' }, el('button', { type: 'submit', class: 'btn' }, 'Add target')),
    ui.composeError);
  return el('div', { role: 'tabpanel', id: 'panel-compose', 'aria-labelledby': 'tab-compose', class: 'panel' }, form);
}

async function loadPresets() {
  try {
    const data = await api.presets();
    presets = { resolutions: data.resolutions || [], platforms: data.platforms || [] };
    replace(ui.resSelect, presets.resolutions.map((r) => el('option', { value: r.id }, String(r.label))));
    replace(ui.platSelect, presets.platforms.map((p) => el('option', { value: p.id }, String(p.label))));
    const def = presets.resolutions.find((r) => r.id === 'uhd-2k-hd');
    if (def) ui.resSelect.value = def.id;
    updateCompose();
    renderChips();
  } catch (err) {
    showFieldError('compose', err.message);
  }
}

function updateCompose() {
  const res = presets.resolutions.find((r) => r.id === ui.resSelect.value);
  ui.customRow.hidden = !res || res.kind !== 'custom';
  const plat = presets.platforms.find((p) => p.id === ui.platSelect.value);
  ui.platNote.textContent = plat?.note ? String(plat.note) : '';
}

function addComposed() {
  const res = presets.resolutions.find((r) => r.id === ui.resSelect.value);
  if (!res) return;
  const target = { resolution: res.id, platform: ui.platSelect.value };
  if (res.kind === 'custom') {
    target.width = ui.width.value.trim() || null;
    target.height = ui.height.value.trim() || null;
  }
  const lufs = ui.lufs.value.trim();
  if (lufs) target.loudness_target = lufs;
  const key = JSON.stringify(target);
  const list = prefs().compose.filter((t) => JSON.stringify(t) !== key);
  list.push(target);
  setPrefs({ compose: list });
  hideFieldError('compose');
  hideFieldError('targets');
  renderChips();
}

function composedLabel(t) {
  const res = presets.resolutions.find((r) => r.id === t.resolution);
  const plat = presets.platforms.find((p) => p.id === t.platform);
  const resLabel = res?.kind === 'custom' ? `Custom ${t.width ?? '?'}×${t.height ?? '?'}` : (res ? String(res.label) : String(t.resolution));
  const platLabel = plat ? String(plat.label) : String(t.platform);
  return `${resLabel} · ${platLabel}${t.loudness_target != null ? ` · ${t.loudness_target} LUFS` : ''}`;
}

// ---------- saved ----------

function buildSavedPanel() {
  ui.savedList = el('ul', { class: 'lib-list saved-list', 'aria-label': 'Saved spec files' });
  return el('div', { role: 'tabpanel', id: 'panel-saved', 'aria-labelledby': 'tab-saved', class: 'panel' },
    el('p', { class: 'hint' }, 'Spec files kept in the specs folder beside Corvane.'),
    ui.savedList);
}

async function loadSaved() {
  try {
    saved = await api.savedSpecs();
    if (!Array.isArray(saved)) saved = [];
    const chosen = new Set(prefs().saved);
    ui.savedBoxes = new Map();
    if (!saved.length) {
      replace(ui.savedList, el('li', { class: 'muted pad' }, 'No saved spec files yet. Put a spec JSON file in the specs folder and it appears here.'));
    } else {
      replace(ui.savedList, saved.map((s) => {
        const id = uid('saved');
        const file = savedId(s);
        const box = el('input', { type: 'checkbox', id, checked: chosen.has(file), onchange: () => toggleSaved(file, box.checked) });
        ui.savedBoxes.set(file, box);
        return el('li', { class: 'lib-row' }, box,
          el('label', { for: id, class: 'lib-name' },
            el('span', { class: 'name' }, String(s.name)),
            el('span', { class: 'mono muted id' }, String(s.file)),
            s.description ? el('span', { class: 'muted small desc' }, String(s.description)) : null),
          el('span', { class: 'muted small nowrap' }, plural(Number(s.check_count) || 0, 'check')));
      }));
    }
    renderChips();
  } catch (err) {
    replace(ui.savedList, el('li', { class: 'field-error pad' }, err.message));
  }
}

// A saved file is chosen, remembered and sent by its exact bytes in escaped
// form: the displayed name shows bytes that are not UTF-8 as U+FFFD, and two
// files can display alike. An entry without file_raw goes by its name.
function savedId(s) {
  return typeof s.file_raw === 'string' ? s.file_raw : String(s.file);
}

function toggleSaved(file, on) {
  const list = prefs().saved.filter((x) => x !== file);
  if (on) list.push(file);
  setPrefs({ saved: list });
  hideFieldError('targets');
  renderChips();
}

// ---------- chosen targets ----------

function renderChips() {
  const p = prefs();
  const chips = [];
  const chip = (kind, label, detail, onRemove) => el('li', { class: ['target-chip', `tc-${kind}`] },
    el('span', { class: 'tc-kind' }, kind),
    el('span', { class: 'tc-label', title: detail || label }, label),
    el('button', { type: 'button', class: 'icon-btn', 'aria-label': `Remove ${label}`, onclick: onRemove }, '✕'));
  for (const id of p.library) {
    const spec = library.byId.get(id);
    chips.push(chip('library', spec?.name != null ? String(spec.name) : id, id, () => {
      toggleLibrary(id, false);
      const row = library.rows.find((r) => r.spec.id === id);
      if (row) row.box.checked = false;
    }));
  }
  for (const file of p.saved) {
    const s = saved.find((x) => savedId(x) === file);
    chips.push(chip('saved', s ? String(s.name) : file, s ? String(s.file) : file, () => {
      toggleSaved(file, false);
      const box = ui.savedBoxes?.get(file);
      if (box) box.checked = false;
    }));
  }
  p.compose.forEach((t, i) => {
    chips.push(chip('composed', composedLabel(t), null, () => {
      setPrefs({ compose: prefs().compose.filter((_, j) => j !== i) });
      hideFieldError('compose');
      renderChips();
    }));
  });
  if (!chips.length) chips.push(el('li', { class: 'muted small' }, 'None yet: tick specs in the library, compose one, or pick a saved spec.'));
  // Keep focus inside the list when a chip's own remove button vanished.
  const hadFocus = ui.chips.contains(document.activeElement);
  replace(ui.chips, chips);
  if (hadFocus) (ui.chips.querySelector('button') || ui.runBtn).focus();
  renderDock();
}

function renderDock() {
  if (!ui.dock) return;
  const p = prefs();
  const n = p.library.length + p.saved.length + p.compose.length;
  const now = running();
  if (now) {
    const pct = percentOf(now.progress);
    replace(ui.dockSummary, el('span', { class: 'spinner', 'aria-hidden': 'true' }),
      el('span', { class: 'dock-file' }, now.fileName || now.body.path),
      el('span', { class: 'dock-progress' }, [stageWords(now), pct == null ? null : `${pct}\u00a0%`,
        timesText(now)].filter(Boolean).join(' · ')));
    setBar(ui.dockBar, pct);
  } else {
    const summary = [n ? plural(n, 'target') : 'No target yet', ui.loudness?.checked && 'loudness', ui.qc?.checked && 'QC'];
    ui.dockSummary.textContent = `${cancelledNote ? 'Validation cancelled. ' : ''}${summary.filter(Boolean).join(' · ')}`;
  }
  ui.dockSummary.classList.toggle('is-running', !!now);
  ui.dockBar.hidden = !now;
  ui.dockRun.hidden = !!now;
  ui.dockCancel.hidden = !now;
  ui.dockCancel.disabled = !!now?.cancelling;
}

// ---------- running ----------

function run() {
  if (running()) return;
  setPath(ui.path.value);
  for (const k of ['path', 'targets', 'compose']) hideFieldError(k);
  const p = prefs();
  const body = {
    path: p.path,
    specs: p.saved,
    compose: p.compose,
    library: p.library,
    loudness: ui.loudness.checked,
    qc: ui.qc.checked,
  };
  startValidation(body, { fileName: baseName(p.path) });
}

const STAGE_WORDS = {
  probe: 'Reading the file’s properties',
  loudness: 'Measuring loudness',
  qc: 'Decoding for signal QC',
  specs: 'Checking the specs',
};

let ticker = null;
let cancelledNote = false;

function buildStatusCard() {
  ui.statusFile = el('span', { class: 'mono wrap' });
  ui.stage = el('p', { class: 'stage' });
  ui.bar = el('div', { class: 'bar', role: 'progressbar', 'aria-label': 'Validation progress',
    'aria-valuemin': '0', 'aria-valuemax': '100' }, el('span'));
  ui.percent = el('span', { class: 'percent' });
  ui.times = el('span');
  ui.cancelBtn = el('button', { type: 'button', class: 'btn btn-small', onclick: cancelValidation,
    title: 'Stop this validation (Esc); nothing is recorded' }, 'Cancel');
  // Only the file and the stage are announced: the percent and the clock
  // change too often to be read out.
  return el('div', { class: 'run-status', tabindex: '-1', hidden: true, onkeydown: escapeCancels },
    el('div', { role: 'status' },
      el('div', { class: 'status-line' }, el('span', { class: 'spinner', 'aria-hidden': 'true' }),
        el('strong', {}, 'Validating '), ui.statusFile),
      ui.stage),
    el('div', { class: 'progress-row' }, ui.bar, ui.percent),
    el('p', { class: 'small muted' }, ui.times),
    el('div', { class: 'status-foot' }, el('p', { class: 'hint' }, 'You can browse the history meanwhile.'), ui.cancelBtn));
}

function escapeCancels(event) {
  if (event.key !== 'Escape' || !running()) return;
  event.preventDefault();
  event.stopPropagation();
  cancelValidation();
}

function stageWords(run) {
  if (run.cancelling) return 'Cancelling…';
  if (!run.progress) return 'Starting…';
  return STAGE_WORDS[run.progress.stage] || 'Working…';
}

// Floored, so 100 % is never shown while the specs are still being checked.
function percentOf(progress) {
  return progress ? Math.min(100, Math.floor(progress.fraction * 100)) : null;
}

function timesText(run) {
  const elapsed = clock((Date.now() - run.startedAt) / 1000);
  const eta = run.progress?.etaS;
  return eta == null ? `${elapsed} elapsed` : `${elapsed} elapsed, about ${clock(Math.ceil(eta))} left`;
}

// Until the first report the bar only says that something is happening.
function setBar(bar, pct) {
  bar.classList.toggle('indeterminate', pct == null);
  bar.firstChild.style.width = pct == null ? '' : `${pct}%`;
  if (bar.getAttribute('role') !== 'progressbar') return;
  if (pct == null) bar.removeAttribute('aria-valuenow');
  else bar.setAttribute('aria-valuenow', String(pct));
}

function renderProgress(run) {
  const pct = percentOf(run.progress);
  ui.stage.textContent = stageWords(run);
  ui.percent.textContent = pct == null ? '' : `${pct}\u00a0%`;
  ui.times.textContent = timesText(run);
  setBar(ui.bar, pct);
  // A disabled button drops the focus; its card keeps it, so the keyboard
  // stays where it was.
  const active = document.activeElement;
  if (run.cancelling && (active === ui.cancelBtn || active === ui.dockCancel)) (active === ui.cancelBtn ? ui.status : ui.dock).focus({ preventScroll: true });
  ui.cancelBtn.disabled = run.cancelling;
  renderDock();
}

function showRunning(run) {
  cancelledNote = false;
  ui.runNote.hidden = true;
  ui.runBtn.hidden = true;
  ui.statusFile.textContent = run.fileName || run.body.path;
  ui.status.hidden = false;
  renderProgress(run);
  // In two columns the card takes Run's place, which may sit at the
  // window's lower edge; below that width the run bar shows the progress.
  if (getComputedStyle(ui.dock).display === 'none' && root.isConnected) ui.status.scrollIntoView({ block: 'nearest' });
  clearInterval(ticker);
  ticker = setInterval(() => renderProgress(run), 1000);
}

function stopRunning() {
  clearInterval(ticker);
  ticker = null;
  // The Cancel button the user pressed is about to vanish; Run takes the
  // focus rather than the page.
  const hadFocus = ui.status.contains(document.activeElement) || ui.dock.contains(document.activeElement);
  ui.status.hidden = true;
  ui.runBtn.hidden = false;
  renderDock();
  if (hadFocus && root?.isConnected) (getComputedStyle(ui.runBtn).display === 'none' ? ui.dockRun : ui.runBtn).focus();
}

function runnerEvent(event) {
  if (event.type === 'start') showRunning(event.run);
  else if (event.type === 'progress' || event.type === 'cancelling') renderProgress(event.run);
  else if (event.type === 'done') {
    stopRunning();
    ui.empty.hidden = true;
  } else if (event.type === 'cancelled') {
    cancelledNote = true;
    ui.runNote.textContent = 'Validation cancelled. Nothing was recorded; your choices are kept.';
    ui.runNote.hidden = false;
    stopRunning();
  } else if (event.type === 'error') {
    stopRunning();
    placeError(event.error);
  }
}

// The API's words go under the control they concern.
function placeError(error) {
  const msg = String(error.message || error);
  const status = error.status;
  if (/^No file path given/.test(msg) || /^File not found/.test(msg) || status === 422) showFieldError('path', msg);
  else if (/^Pick a target/.test(msg) || /^Unknown library spec/.test(msg)) showFieldError('targets', msg);
  else if (/^(Unknown resolution|Unknown platform|Custom |Loudness target)/.test(msg)) {
    selectTab('compose');
    showFieldError('compose', msg);
  } else if (status === 400 || status === 404) showFieldError('targets', msg);
  else showBanner(msg);
}

function showFieldError(which, msg) {
  const map = { path: [ui.pathError, ui.path], targets: [ui.targetsError, null], compose: [ui.composeError, null] };
  const [node, control] = map[which];
  node.textContent = msg;
  node.hidden = false;
  if (control) control.setAttribute('aria-invalid', 'true');
  // A composed target that the server refused sits among the chosen
  // targets, away from the form: mark it there too.
  if (which === 'compose') for (const chip of ui.chips.querySelectorAll('.tc-composed')) chip.classList.add('tc-error');
  if (root?.isConnected && which === 'path') ui.path.focus();
}

function hideFieldError(which) {
  const map = { path: [ui.pathError, ui.path], targets: [ui.targetsError, null], compose: [ui.composeError, null] };
  const [node, control] = map[which] || [];
  if (!node) return;
  node.hidden = true;
  node.textContent = '';
  if (control) control.removeAttribute('aria-invalid');
}
