import { el, replace } from '../dom.js';
import { api } from '../api.js';
import { relative, dateTime } from '../format.js';
import { pill } from './status.js';
import { openDialog } from './dialog.js';

// Any run of any project, found by its project or file name: a fix saved
// as Promo_fixed.mov lands in a project of its own and is still one search
// away from the run it fixes.
export function pickRun({ title, exclude = null }) {
  return new Promise((resolve) => {
    let picked = null;
    let timer = null;
    let asked = 0;
    const search = el('input', { type: 'search', class: 'input', id: 'run-picker-search', autocomplete: 'off',
      placeholder: 'Project or file name', oninput: () => { clearTimeout(timer); timer = setTimeout(load, 200); },
      onkeydown: (e) => { if (e.key === 'ArrowDown') { e.preventDefault(); list.querySelector('button')?.focus(); } } });
    const list = el('ul', { class: 'run-picker-list', 'aria-label': 'Runs found', onkeydown: listKeys });
    const status = el('p', { class: 'muted small', role: 'status' });
    const body = el('div', { class: 'run-picker' },
      el('label', { for: 'run-picker-search', class: 'label' }, 'Find a run'),
      search, status, list);
    const handle = openDialog({ title, body, className: 'dialog-run-picker', initialFocus: search,
      onClose: () => { clearTimeout(timer); resolve(picked); } });

    async function load() {
      const ask = ++asked;
      let runs;
      try {
        runs = await api.findRuns(search.value);
      } catch (err) {
        if (ask === asked) replace(list, el('li', { class: 'field-error pad' }, err.message));
        return;
      }
      if (ask !== asked) return;
      runs = runs.filter((r) => r.id !== exclude);
      status.textContent = runs.length ? '' : 'No run has a project or file name with that text.';
      replace(list, runs.map((r) => el('li', {}, el('button', {
        type: 'button', class: 'run-pick', title: dateTime(r.ts),
        onclick: () => { picked = r; handle.close(); },
      }, pill(r.verdict), ` Run #${r.id} `,
      el('span', { class: 'mono small' }, String(r.file_name)),
      el('span', { class: 'muted small' }, ` · ${String(r.project_name)} · ${relative(r.ts)}`)))));
    }

    function listKeys(event) {
      const buttons = [...list.querySelectorAll('button')];
      const i = buttons.indexOf(document.activeElement);
      if (event.key === 'ArrowDown' && i < buttons.length - 1) { event.preventDefault(); buttons[i + 1].focus(); }
      else if (event.key === 'ArrowUp') { event.preventDefault(); (i > 0 ? buttons[i - 1] : search).focus(); }
    }

    load();
  });
}

// The comparison of two runs, the earlier on the left.
export function compareHash(x, y) {
  const [a, b] = [x, y].sort((p, q) => (p.ts < q.ts ? -1 : p.ts > q.ts ? 1 : p.id - q.id));
  return `#/compare/${a.id}/${b.id}`;
}
