import { el, replace, uid } from '../dom.js';
import { api } from '../api.js';
import { relative, dateTime, plural, bytes } from '../format.js';
import { pill, countsText } from '../components/status.js';
import { confirmDialog } from '../components/dialog.js';
import { showBanner } from '../banner.js';

export function showHistory(container, key) {
  const projectsBox = el('nav', { class: 'projects', 'aria-label': 'Projects' }, el('p', { class: 'muted pad' }, 'Loading…'));
  const runsBox = el('div', { class: 'runs-pane' });
  const view = el('section', { class: 'view view-history', 'aria-labelledby': 'history-h' },
    el('h1', { id: 'history-h', class: 'view-title' }, 'History'),
    el('div', { class: 'history-grid' }, projectsBox, runsBox));
  container.append(view);
  let alive = true;

  (async () => {
    let projects;
    try {
      projects = await api.projects();
    } catch (err) {
      replace(projectsBox, el('p', { class: 'field-error pad', role: 'alert' }, err.message));
      return;
    }
    if (!alive) return;
    if (!projects.length) {
      replace(view, el('h1', { id: 'history-h', class: 'view-title' }, 'History'),
        el('section', { class: 'card empty-start' },
          el('h2', {}, 'No runs yet'),
          el('p', {}, 'Every validation you run is kept here, grouped into projects by file name: Promo_v2.mov and a later Promo_final.mov land in one project, so you can see what an export fixed or broke.'),
          el('p', {}, el('a', { class: 'btn btn-primary', href: '#/validate' }, 'Validate a file'))));
      return;
    }
    const current = projects.find((p) => p.key === key) || projects[0];
    replace(projectsBox, el('ul', { class: 'project-list' }, projects.map((p) => el('li', {},
      el('a', { href: `#/history/${encodeURIComponent(p.key)}`, class: 'project-link', 'aria-current': p.key === current.key ? 'true' : null },
        el('span', { class: 'project-name' }, String(p.name)),
        el('span', { class: 'project-meta' }, pill(p.last_verdict),
          el('span', { class: 'muted small' }, `${plural(p.runs, 'run')} · ${relative(p.last_ts)}`)))))));
    renderProject(runsBox, current, () => alive);
  })();
  return () => { alive = false; };
}

async function renderProject(box, project, alive) {
  const title = el('h2', { class: 'project-title' }, String(project.name));
  const renameBtn = el('button', { type: 'button', class: 'btn btn-small', onclick: startRename }, 'Rename');
  const deleteBtn = el('button', { type: 'button', class: 'btn btn-small btn-danger-quiet', onclick: deleteProject }, 'Delete project');
  const head = el('div', { class: 'project-head' }, title, el('div', { class: 'row-actions' }, renameBtn, deleteBtn));
  const renameError = el('p', { class: 'field-error', role: 'alert', hidden: true });
  const compareBtn = el('button', { type: 'button', class: 'btn btn-primary btn-small', disabled: true, onclick: compare }, 'Compare');
  const compareHint = el('span', { class: 'muted small' }, 'Tick two runs to compare them.');
  const list = el('ul', { class: 'run-list', 'aria-label': `Runs of ${project.name}` }, el('li', { class: 'muted pad' }, 'Loading runs…'));
  replace(box, head, renameError, el('div', { class: 'compare-bar' }, compareBtn, compareHint), list);

  let runs = [];
  const selected = new Set();
  try {
    runs = await api.runs(project.key);
  } catch (err) {
    replace(list, el('li', { class: 'field-error pad' }, err.message));
    return;
  }
  if (!alive()) return;
  drawRuns();

  function drawRuns() {
    replace(list, runs.map((r) => {
      const id = uid('run');
      const box = el('input', { type: 'checkbox', id, checked: selected.has(r.id),
        onchange: () => { if (box.checked) selected.add(r.id); else selected.delete(r.id); updateCompare(); } });
      return el('li', { class: 'run-row' },
        el('div', { class: 'run-select' }, box, el('label', { for: id, class: 'sr-only' }, `Select run ${r.id} for comparison`)),
        el('div', { class: 'run-main' },
          el('div', { class: 'run-line' },
            pill(r.verdict),
            el('a', { href: `#/run/${r.id}`, class: 'run-open' }, `Run #${r.id}`),
            el('span', { class: 'muted small', title: dateTime(r.ts) }, relative(r.ts)),
            el('span', { class: 'small' }, countsText({ PASS: r.n_pass, FAIL: r.n_fail, WARN: r.n_warn }))),
          el('div', { class: 'run-specs small' }, (Array.isArray(r.specs) ? r.specs : []).map(String).join(' · ')),
          el('div', { class: 'mono muted small wrap' }, String(r.file_name), r.file_size != null ? ` · ${bytes(r.file_size)}` : '')),
        el('div', { class: 'row-actions' },
          el('a', { class: 'btn btn-small', href: `#/certificate/${r.id}`, 'aria-label': `Certificate of run ${r.id}` }, 'Certificate'),
          el('button', { type: 'button', class: 'btn btn-small btn-danger-quiet', 'aria-label': `Delete run ${r.id}`, onclick: () => deleteRun(r) }, 'Delete')));
    }));
    updateCompare();
  }

  function updateCompare() {
    compareBtn.disabled = selected.size !== 2;
    compareHint.textContent = selected.size === 2 ? 'Earlier run on the left, later on the right.'
      : selected.size > 2 ? 'Tick exactly two runs.' : 'Tick two runs to compare them.';
  }

  function compare() {
    const pair = runs.filter((r) => selected.has(r.id)).sort((a, b) => (a.ts < b.ts ? -1 : a.ts > b.ts ? 1 : a.id - b.id));
    if (pair.length === 2) location.hash = `#/compare/${pair[0].id}/${pair[1].id}`;
  }

  function startRename() {
    const input = el('input', { class: 'input', type: 'text', value: String(project.name), 'aria-label': 'Project name', 'aria-describedby': 'rename-hint' });
    const form = el('form', { class: 'rename-form', onsubmit: (e) => { e.preventDefault(); save(); } },
      input,
      el('button', { type: 'submit', class: 'btn btn-primary btn-small' }, 'Save'),
      el('button', { type: 'button', class: 'btn btn-small', onclick: cancel }, 'Cancel'),
      el('span', { class: 'muted small', id: 'rename-hint' }, 'Enter saves, Esc cancels.'));
    input.addEventListener('keydown', (e) => { if (e.key === 'Escape') { e.preventDefault(); e.stopPropagation(); cancel(); } });
    head.replaceWith(form);
    input.focus();
    input.select();
    function cancel() {
      form.replaceWith(head);
      renameError.hidden = true;
      renameBtn.focus();
    }
    async function save() {
      try {
        const answer = await api.rename(project.key, input.value);
        if (!answer || answer.ok !== true) {
          renameError.textContent = 'A project needs a name: type at least one character.';
          renameError.hidden = false;
          input.focus();
          return;
        }
        project.name = input.value.trim();
        title.textContent = project.name;
        const link = document.querySelector(`.project-link[aria-current="true"] .project-name`);
        if (link) link.textContent = project.name;
        renameError.hidden = true;
        form.replaceWith(head);
        renameBtn.focus();
      } catch (err) {
        renameError.textContent = err.message;
        renameError.hidden = false;
      }
    }
  }

  async function deleteRun(r) {
    const ok = await confirmDialog({
      title: `Delete run #${r.id}?`,
      message: [`The run of `, el('span', { class: 'mono' }, String(r.file_name)), ` from ${dateTime(r.ts)} and its results leave the history. This cannot be undone.`],
      confirmLabel: 'Delete run', danger: true,
    });
    if (!ok) return;
    try {
      await api.deleteRun(r.id);
    } catch (err) {
      showBanner(err.message);
      return;
    }
    runs = runs.filter((x) => x.id !== r.id);
    selected.delete(r.id);
    if (!runs.length) {
      location.hash = '#/history';
      window.dispatchEvent(new HashChangeEvent('hashchange'));
      return;
    }
    drawRuns();
    list.querySelector('input')?.focus();
  }

  async function deleteProject() {
    const ok = await confirmDialog({
      title: `Delete project “${project.name}”?`,
      message: `The project and its ${plural(runs.length, 'run')} leave the history. This cannot be undone.`,
      confirmLabel: `Delete project and ${plural(runs.length, 'run')}`, danger: true,
    });
    if (!ok) return;
    try {
      await api.deleteProject(project.key);
    } catch (err) {
      showBanner(err.message);
      return;
    }
    if (location.hash === '#/history') window.dispatchEvent(new HashChangeEvent('hashchange'));
    else location.hash = '#/history';
  }
}
