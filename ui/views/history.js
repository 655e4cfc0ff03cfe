import { el, replace, uid } from '../dom.js';
import { api } from '../api.js';
import { relative, dateTime, plural, bytes } from '../format.js';
import { pill, countsText } from '../components/status.js';
import { confirmDialog } from '../components/dialog.js';
import { showBanner } from '../banner.js';
import { pickRun, compareHash } from '../components/run_picker.js';
import { onFinished } from '../activity.js';

// The search outlives the view: opening another project rebuilds the view
// and keeps what was typed.
let searchText = '';

export function showHistory(container, key) {
  const view = el('section', { class: 'view view-history', 'aria-labelledby': 'history-h' });
  container.append(view);
  let alive = true;

  // A project that has gone takes the user to the history's start: the
  // router builds it when the address changes, and this view draws it again
  // when the address is that already, with the focus on its heading as the
  // router would put it.
  function toStart() {
    if (location.hash === '#/history') load({ focus: true });
    else location.hash = '#/history';
  }

  let timer = null;
  let asked = 0;
  const search = el('input', { type: 'search', class: 'input history-search', id: 'history-search', value: searchText,
    autocomplete: 'off', placeholder: 'Project or file name', 'aria-controls': 'history-projects',
    oninput: () => { clearTimeout(timer); timer = setTimeout(() => { searchText = search.value; load(); }, 200); } });
  const searchBox = el('div', { class: 'history-search-row', role: 'search' },
    el('label', { for: 'history-search', class: 'label' }, 'Search the history'), search);

  // `quiet` redraws with what is new, keeping the page as it stands until
  // the answers are in.
  async function load({ focus = false, quiet = false } = {}) {
    const ask = ++asked;
    const projectsBox = el('nav', { class: 'projects', id: 'history-projects', 'aria-label': 'Projects' }, el('p', { class: 'muted pad' }, 'Loading…'));
    const runsBox = el('div', { class: 'runs-pane' });
    const h1 = heading();
    if (!quiet) {
      const hadSearchFocus = document.activeElement === search;
      replace(view, h1, searchBox, el('div', { class: 'history-grid' }, projectsBox, runsBox));
      if (hadSearchFocus) search.focus();
    }
    if (focus) {
      h1.setAttribute('tabindex', '-1');
      h1.focus({ preventScroll: true });
    }
    let projects;
    try {
      projects = searchText.trim() ? await api.findProjects(searchText) : await api.projects();
    } catch (err) {
      if (quiet) return;
      replace(projectsBox, el('p', { class: 'field-error pad', role: 'alert' }, err.message));
      return;
    }
    if (!alive || ask !== asked) return;
    const inSearch = document.activeElement === search;
    const refocus = quiet && !inSearch ? focusedKey() : null;
    if (quiet) {
      replace(view, h1, searchBox, el('div', { class: 'history-grid' }, projectsBox, runsBox));
      if (inSearch) search.focus();
    }
    if (!projects.length && !searchText.trim()) {
      replace(view, h1, emptyHistory());
      return;
    }
    if (!projects.length) {
      replace(projectsBox, el('p', { class: 'muted pad', role: 'status' }, 'No project or file name holds that text.'));
      return;
    }
    const current = projects.find((p) => p.key === key) || projects[0];
    replace(projectsBox, projectList(projects, current));
    await projectPane(runsBox, current, { alive: () => alive && ask === asked, toStart });
    if (refocus) refocusOn(refocus);
  }

  // The link or button that had the focus, found again in the redrawn view.
  function focusedKey() {
    const active = document.activeElement;
    if (!view.contains(active) || active === view) return null;
    return { href: active.getAttribute('href'), label: active.getAttribute('aria-label'), text: active.textContent };
  }

  function refocusOn({ href, label, text }) {
    const candidates = [...view.querySelectorAll('a, button, input')];
    const match = candidates.find((n) => href != null && n.getAttribute('href') === href)
      || candidates.find((n) => label != null && n.getAttribute('aria-label') === label)
      || candidates.find((n) => n.textContent === text && text)
      || view.querySelector('h1');
    if (match === view.querySelector('h1')) match.setAttribute('tabindex', '-1');
    match.focus({ preventScroll: true });
  }

  load();
  // A run that finishes meanwhile, here or in another page, shows up. Not
  // in the middle of a rename or a dialog, which a redraw would sweep away:
  // the next finished run, or a return to the view, brings it then.
  const stopLive = onFinished(() => {
    if (!view.querySelector('.rename-form') && !document.querySelector('dialog[open]')) load({ quiet: true });
  });
  return () => { alive = false; clearTimeout(timer); stopLive(); };
}

const heading = () => el('h1', { id: 'history-h', class: 'view-title' }, 'History');

function emptyHistory() {
  return el('section', { class: 'card empty-start' },
    el('h2', {}, 'No runs yet'),
    el('p', {}, 'Every validation you run is kept here, grouped into projects by file name: Promo_v2.mov and a later Promo_final.mov land in one project, so you can see what an export fixed or broke.'),
    el('p', {}, el('a', { class: 'btn btn-primary', href: '#/validate' }, 'Validate a file')));
}

function projectList(projects, current) {
  return el('ul', { class: 'project-list' }, projects.map((p) => el('li', {},
    el('a', { href: `#/history/${encodeURIComponent(p.key)}`, class: 'project-link', 'aria-current': p.key === current.key ? 'true' : null },
      el('span', { class: 'project-name' }, String(p.name)),
      el('span', { class: 'project-meta' }, pill(p.last_verdict),
        el('span', { class: 'muted small' }, `${plural(p.runs, 'run')} · ${relative(p.last_ts)}`))))));
}

// One project: its name (renamed in place), its runs, two of which can be
// compared, and the deletes.
async function projectPane(box, project, { alive, toStart }) {
  let runs = [];
  const header = projectHeader(project, { onDelete: deleteProject });
  const picker = comparePicker(() => runs);
  const list = el('ul', { class: 'run-list', 'aria-label': `Runs of ${project.name}` }, el('li', { class: 'muted pad' }, 'Loading runs…'));
  replace(box, header.node, header.error, picker.node, list);

  try {
    runs = await api.runs(project.key);
  } catch (err) {
    replace(list, el('li', { class: 'field-error pad' }, err.message));
    return;
  }
  if (!alive()) return;
  drawRuns();

  function drawRuns() {
    replace(list, runs.map((r) => runRow(r, picker, deleteRun)));
    picker.update();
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
    picker.selected.delete(r.id);
    // The last run takes its project with it.
    if (!runs.length) {
      toStart();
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
    toStart();
  }
}

// The project's name with Rename and Delete; Rename swaps in a small form.
function projectHeader(project, { onDelete }) {
  const title = el('h2', { class: 'project-title' }, String(project.name));
  const renameBtn = el('button', { type: 'button', class: 'btn btn-small', onclick: startRename }, 'Rename');
  const deleteBtn = el('button', { type: 'button', class: 'btn btn-small btn-danger-quiet', onclick: onDelete }, 'Delete project');
  const node = el('div', { class: 'project-head' }, title, el('div', { class: 'row-actions' }, renameBtn, deleteBtn));
  const error = el('p', { class: 'field-error', role: 'alert', hidden: true });

  function startRename() {
    const input = el('input', { class: 'input', type: 'text', value: String(project.name), 'aria-label': 'Project name', 'aria-describedby': 'rename-hint' });
    const form = el('form', { class: 'rename-form', onsubmit: (e) => { e.preventDefault(); save(); } },
      input,
      el('button', { type: 'submit', class: 'btn btn-primary btn-small' }, 'Save'),
      el('button', { type: 'button', class: 'btn btn-small', onclick: cancel }, 'Cancel'),
      el('span', { class: 'muted small', id: 'rename-hint' }, 'Enter saves, Esc cancels.'));
    input.addEventListener('keydown', (e) => { if (e.key === 'Escape') { e.preventDefault(); e.stopPropagation(); cancel(); } });
    node.replaceWith(form);
    input.focus();
    input.select();
    function cancel() {
      form.replaceWith(node);
      error.hidden = true;
      renameBtn.focus();
    }
    async function save() {
      try {
        const answer = await api.rename(project.key, input.value);
        if (!answer || answer.ok !== true) {
          error.textContent = 'A project needs a name: type at least one character.';
          error.hidden = false;
          input.focus();
          return;
        }
        project.name = input.value.trim();
        title.textContent = project.name;
        const link = document.querySelector(`.project-link[aria-current="true"] .project-name`);
        if (link) link.textContent = project.name;
        error.hidden = true;
        form.replaceWith(node);
        renameBtn.focus();
      } catch (err) {
        error.textContent = err.message;
        error.hidden = false;
      }
    }
  }

  return { node, error };
}

// Compare is offered once exactly two runs are ticked; the earlier run goes
// on the left.
function comparePicker(runs) {
  const selected = new Set();
  const button = el('button', { type: 'button', class: 'btn btn-primary btn-small', disabled: true, onclick: compare }, 'Compare');
  // The other run may lie in any project; its name avoids "Compare" so
  // that the one Compare button stays the one.
  const anyRun = el('button', { type: 'button', class: 'btn btn-small', hidden: true, onclick: pickOther }, 'With a run of any project…');
  const hint = el('span', { class: 'muted small' }, 'Tick two runs to compare them.');

  function update() {
    button.disabled = selected.size !== 2;
    anyRun.hidden = selected.size !== 1;
    hint.textContent = selected.size === 2 ? 'Earlier run on the left, later on the right.'
      : selected.size > 2 ? 'Tick exactly two runs.' : 'Tick two runs to compare them.';
  }

  async function pickOther() {
    const mine = runs().find((r) => selected.has(r.id));
    if (!mine) return;
    const other = await pickRun({ title: `Compare run #${mine.id} with…`, exclude: mine.id });
    if (other) location.hash = compareHash(mine, other);
  }

  function compare() {
    const pair = runs().filter((r) => selected.has(r.id));
    if (pair.length === 2) location.hash = compareHash(...pair);
  }

  function toggle(id, on) {
    if (on) selected.add(id);
    else selected.delete(id);
    update();
  }

  return { node: el('div', { class: 'compare-bar' }, button, anyRun, hint), selected, toggle, update };
}

function runRow(r, picker, onDelete) {
  const id = uid('run');
  const box = el('input', { type: 'checkbox', id, checked: picker.selected.has(r.id),
    onchange: () => picker.toggle(r.id, box.checked) });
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
      el('button', { type: 'button', class: 'btn btn-small btn-danger-quiet', 'aria-label': `Delete run ${r.id}`, onclick: () => onDelete(r) }, 'Delete')));
}
