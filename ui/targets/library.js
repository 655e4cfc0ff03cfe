import { el, replace, uid } from '../dom.js';
import { api } from '../api.js';
import { store, prefs, setPrefs, session } from '../store.js';
import { loadCatalogue } from '../catalogue.js';
import { titleWords, plural } from '../format.js';
import { severityText } from '../checks.js';
import { openDialog } from '../components/dialog.js';

const CATEGORY_NAMES = {
  SOCIAL: 'Social', YOUTUBE_WEB: 'YouTube & web', PROFESSIONAL_MASTER: 'Masters', BROADCAST: 'Broadcast',
  THEATRICAL: 'Theatrical', OTT_STREAMING: 'Streaming', AUDIO: 'Audio',
};
const STATUS_WORDS = { VERIFIED: 'Verified', BASELINE: 'Baseline', UNVERIFIED: 'Unverified' };

function categoryName(c) {
  if (typeof c !== 'string' || !c) return 'Other';
  return CATEGORY_NAMES[c] || titleWords(c);
}

// The library tab: categories, search, and a row per spec to tick.
export function build() {
  const categoryBar = el('div', { class: 'cat-bar', role: 'group', 'aria-label': 'Category' });
  const search = el('input', {
    id: 'lib-search', class: 'input', type: 'search', placeholder: 'Name or id — press / to search',
    autocomplete: 'off', spellcheck: 'false', oninput: filter,
    onkeydown: (e) => { if (e.key === 'Escape' && search.value) { e.stopPropagation(); search.value = ''; filter(); } },
  });
  const count = el('p', { class: 'muted small', id: 'lib-count', 'aria-live': 'polite' });
  const keys = el('p', { class: 'sr-only', id: 'lib-keys' },
    'Up and Down move between specs, Space or Enter ticks one, Right reaches its checks.');
  const list = el('ul', { class: 'lib-list', 'aria-label': 'Library specs', 'aria-describedby': 'lib-keys', onkeydown: listKeys });
  const error = el('div', { class: 'field-error', role: 'alert', hidden: true });
  const node = el('div', { role: 'tabpanel', id: 'panel-library', 'aria-labelledby': 'tab-library', class: 'panel' },
    categoryBar,
    el('div', { class: 'search-row' },
      el('label', { for: 'lib-search', class: 'label' }, 'Search'), search),
    count, error, keys, list);
  let rows = [];

  async function load() {
    if (!rows.length) replace(list, el('li', { class: 'muted pad' }, 'Loading the library…'));
    try {
      await loadCatalogue();
    } catch (err) {
      replace(list);
      replace(error, err.message, ' ', el('button', { type: 'button', class: 'btn btn-small', onclick: load }, 'Try again'));
      error.hidden = false;
    }
  }

  function render() {
    const library = session().catalogue;
    if (!library) return;
    error.hidden = true;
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
      onclick: () => setPrefs({ category: value }),
    }, label, el('span', { class: 'chip-count' }, String(n)));
    replace(categoryBar, chip('', 'All', library.specs.length),
      cats.filter((c) => counts.has(c)).map((c) => chip(c ?? '', categoryName(c), counts.get(c))));

    rows = library.specs.map((spec) => {
      const id = uid('lib');
      const box = el('input', { type: 'checkbox', id, checked: chosen.has(spec.id), tabindex: '-1',
        onchange: () => toggle(spec.id, box.checked), onfocus: () => setStop(row) });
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
          tabindex: '-1', onclick: () => showSpecDetail(spec), onfocus: () => setStop(row) }, 'i'));
      return { row, box, spec, hay: `${name} ${spec.id}`.toLowerCase() };
    });
    stop = null;
    replace(list, rows.map((r) => r.row));
    filter();
  }

  // The list is one tab stop, not one per spec: Tab reaches the row last
  // visited, the arrows move between rows (and to a row's checks button),
  // Space or Enter ticks it.
  let stop = null;
  function setStop(row) {
    if (stop === row) return;
    if (stop) for (const c of stop.querySelectorAll('[tabindex]')) c.tabIndex = -1;
    stop = row;
    if (row) row.querySelector('input').tabIndex = 0;
  }

  function listKeys(event) {
    if (event.altKey || event.ctrlKey || event.metaKey) return;
    const current = event.target.closest('.lib-row');
    if (!current || !list.contains(current)) return;
    const visible = rows.filter((r) => !r.row.hidden).map((r) => r.row);
    const i = visible.indexOf(current);
    const box = current.querySelector('input');
    let next = null;
    switch (event.key) {
      case 'ArrowDown': next = visible[Math.min(i + 1, visible.length - 1)]; break;
      case 'ArrowUp': next = visible[Math.max(i - 1, 0)]; break;
      case 'Home': next = visible[0]; break;
      case 'End': next = visible[visible.length - 1]; break;
      case 'ArrowRight': event.preventDefault(); current.querySelector('.info-btn').focus(); return;
      case 'ArrowLeft': event.preventDefault(); box.focus(); return;
      case 'Enter':
        if (event.target !== box) return;
        event.preventDefault();
        box.click();
        return;
      default: return;
    }
    event.preventDefault();
    if (next) next.querySelector('input').focus();
  }

  // Rows are built once; filtering only flips `hidden`, which keeps typing
  // smooth with hundreds of hosted specs.
  function filter() {
    const words = search.value.toLowerCase().split(/\s+/).filter(Boolean);
    const category = prefs().category;
    let shown = 0;
    let first = null;
    for (const r of rows) {
      const visible = (!category || r.spec.category === category) && words.every((w) => r.hay.includes(w));
      if (r.row.hidden === visible) r.row.hidden = !visible;
      if (visible) {
        shown += 1;
        first ??= r.row;
      }
    }
    // The tab stop stays on a row that can be seen.
    if (!stop || stop.hidden) setStop(first);
    count.textContent = shown === rows.length ? `${shown} specs` : `${shown} of ${rows.length} specs`;
    if (!shown && rows.length) count.textContent = 'No spec matches. Try part of a name, such as “prores”, or an id.';
  }

  function toggle(id, on) {
    const chosen = prefs().library.filter((x) => x !== id);
    if (on) chosen.push(id);
    setPrefs({ library: chosen });
  }

  store.watch(['catalogue'], render);
  store.watch(['category'], () => {
    const value = prefs().category;
    for (const b of categoryBar.children) b.setAttribute('aria-pressed', String(b.dataset.value === value));
    filter();
  });
  // A chip removed among the chosen targets unticks its row here.
  store.watch(['library'], () => {
    const chosen = new Set(prefs().library);
    for (const r of rows) r.box.checked = chosen.has(r.spec.id);
  });
  if (session().catalogue) render();
  load();

  return {
    node,
    focusSearch() {
      search.focus();
      search.select();
    },
    cleanup: () => {},
  };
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
        el('div', { class: 'req' }, String(c.required ?? '')),
        el('div', { class: 'mono muted small' }, String(c.field ?? '')),
        c.explain ? el('p', { class: 'small' }, String(c.explain)) : null))));
  } catch (err) {
    replace(body, el('p', { class: 'field-error', role: 'alert' }, err.message));
  }
}
