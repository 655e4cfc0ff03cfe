import { el, replace, focusHeadingIfIdle } from '../dom.js';
import { api } from '../api.js';
import { dateTime, plural } from '../format.js';
import { pill } from '../components/status.js';

const KINDS = [
  ['regressed', 'regressed', 'st-fail'],
  ['worsened', 'worsened', 'st-fail'],
  ['removed', 'removed', 'st-none'],
  ['added', 'added', 'st-info'],
  ['changed', 'changed', 'st-info'],
  ['improved', 'improved', 'st-warn'],
  ['fixed', 'fixed', 'st-pass'],
  ['unchanged', 'unchanged', 'st-none'],
];
const RANK = Object.fromEntries(KINDS.map(([k], i) => [k, i]));

export function showCompare(container, a, b) {
  const view = el('section', { class: 'view view-compare', 'aria-labelledby': 'compare-h' },
    el('h1', { id: 'compare-h', class: 'view-title' }, 'Compare runs'),
    el('p', { class: 'muted' }, 'Loading…'));
  container.append(view);
  let alive = true;
  api.diff(a, b).then((diff) => {
    if (!alive) return;
    render(view, diff);
    focusHeadingIfIdle(view);
  }).catch((err) => {
    if (!alive) return;
    replace(view, el('h1', { id: 'compare-h', class: 'view-title' }, 'Compare runs'),
      el('p', { class: 'field-error', role: 'alert' }, err.status === 404 ? 'One of these runs is not in the history any more.' : err.message),
      el('p', {}, el('a', { href: '#/history' }, 'Back to the history')));
  });
  return () => { alive = false; };
}

function render(view, diff) {
  const changes = Array.isArray(diff.changes) ? diff.changes : [];
  const summary = diff.summary || {};
  const unchangedCount = summary.unchanged || 0;
  const showUnchanged = el('input', { type: 'checkbox', role: 'switch', id: 'show-unchanged',
    onchange: () => view.classList.toggle('show-unchanged', showUnchanged.checked) });

  const specs = new Map();
  for (const c of changes) {
    const key = String(c.spec ?? '');
    if (!specs.has(key)) specs.set(key, []);
    specs.get(key).push(c);
  }
  const groups = [...specs.entries()]
    .map(([spec, list]) => ({ spec, list: list.slice().sort((x, y) => (RANK[x.kind] ?? 9) - (RANK[y.kind] ?? 9)) }))
    .sort((x, y) => (RANK[x.list[0].kind] ?? 9) - (RANK[y.list[0].kind] ?? 9));

  const runCard = (h, side) => el('div', { class: 'card run-head' },
    el('span', { class: 'muted small' }, side),
    el('div', { class: 'run-line' }, pill(h.verdict), el('a', { href: `#/run/${h.id}` }, `Run #${h.id}`)),
    el('div', { class: 'mono small wrap' }, String(h.file_name)),
    el('div', { class: 'muted small' }, dateTime(h.ts)));

  replace(view,
    el('h1', { id: 'compare-h', class: 'view-title' }, 'Compare runs'),
    el('div', { class: 'compare-heads' }, runCard(diff.a, 'Before'), el('span', { class: 'arrow', 'aria-hidden': 'true' }, '→'), runCard(diff.b, 'After')),
    el('ul', { class: 'summary-chips', 'aria-label': 'Summary' }, KINDS.filter(([k]) => summary[k]).map(([k, word, cls]) =>
      el('li', { class: ['sum-chip', cls] }, el('strong', {}, String(summary[k])), ` ${word}`))),
    unchangedCount ? el('div', { class: 'switch-row inline' }, showUnchanged, el('label', { for: 'show-unchanged' }, `Show unchanged checks (${unchangedCount})`)) : null,
    groups.map(({ spec, list }) => {
      const changed = list.filter((c) => c.kind !== 'unchanged').length;
      return el('section', { class: 'card diff-card' },
        el('header', { class: 'spec-head' }, el('h2', {}, spec), el('span', { class: 'muted small' }, changed ? plural(changed, 'change') : 'no changes')),
        el('table', { class: 'checks diff' },
          el('thead', {}, el('tr', {},
            el('th', { scope: 'col' }, 'Change'), el('th', { scope: 'col' }, 'Check'), el('th', { scope: 'col' }, 'Status'),
            el('th', { scope: 'col' }, 'Measured'), el('th', { scope: 'col' }, 'Required'))),
          el('tbody', {}, list.map(changeRow))),
        !changed ? el('p', { class: 'muted small only-hidden' }, 'Every check of this target gave the same status.') : null);
    }));
}

// A text that differs between the runs shows both; the earlier text is null
// for an added check, and absent from an older server's comparison, which
// names the later run's texts only.
function beforeAfter(before, after) {
  if (before == null || before === after) return String(after ?? '');
  return [el('span', { class: 'before' }, String(before)), el('span', { class: 'arrow', 'aria-label': 'became' }, ' → '), String(after ?? '')];
}

function changeRow(c) {
  const kind = KINDS.find(([k]) => k === c.kind);
  const measured = c.kind === 'removed' ? String(c.actual ?? '') : beforeAfter(c.actual_before, c.actual);
  const required = c.kind === 'removed' ? String(c.required ?? '') : beforeAfter(c.required_before, c.required);
  return el('tr', { class: ['diff-row', c.kind === 'unchanged' && 'is-unchanged'] },
    el('td', {}, el('span', { class: ['kind', kind ? kind[2] : 'st-none'] }, String(c.kind))),
    el('td', {}, String(c.label ?? c.field ?? '')),
    el('td', { class: 'nowrap' }, c.from ? pill(c.from) : el('span', { class: 'muted' }, 'new'),
      el('span', { class: 'arrow', 'aria-label': 'to' }, ' → '), c.to ? pill(c.to) : el('span', { class: 'muted' }, 'gone')),
    el('td', {}, measured),
    el('td', { class: 'muted' }, required));
}
