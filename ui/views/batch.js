import { el, hideNote, replace, showNote } from '../dom.js';
import { api } from '../api.js';
import { hasBridge, bridge } from '../bridge.js';
import { prefs } from '../store.js';
import { baseName, clock, normalizePath, plural } from '../format.js';
import { pill, countsText } from '../components/status.js';
import { showBanner } from '../banner.js';
import { batchCsv, batchJson, batchFileStem } from '../batch_export.js';
import { choicesOf } from '../choices.js';
import * as tabsPanel from '../targets/tabs.js';
import * as libraryPanel from '../targets/library.js';
import * as composePanel from '../targets/compose.js';
import * as savedPanel from '../targets/saved.js';
import * as chipsPanel from '../targets/chips.js';
import * as switchesPanel from '../targets/switches.js';

const POLL_MS = 700;
const FOLDER_KEY = 'corvane.batch.folder';

// Files handed over by a drop on the page, kept until the view takes them:
// the drop may come while another view is showing.
let droppedPaths = null;
let view = null;

window.addEventListener('corvane:batch-paths', (event) => {
  const paths = Array.isArray(event.detail?.paths) ? event.detail.paths.filter((p) => typeof p === 'string' && p) : [];
  if (!paths.length) return;
  droppedPaths = paths;
  if (view) view.takePaths();
  if (location.hash !== '#/batch') location.hash = '#/batch';
});

// The Batch view is built once and kept, as Validate is: what was typed and
// picked stays while the user looks at a run. The batch itself lives on the
// server; the view asks for it whenever it is shown, so a reload finds it.
export function mountBatch(container) {
  if (!view) view = build();
  container.append(view.node);
  view.takePaths();
  view.resume();
  return view.cleanup;
}

function build() {
  // ---------- what to check ----------
  const folderError = el('p', { class: 'field-error', id: 'batch-folder-error', role: 'alert', hidden: true });
  const folder = el('input', {
    id: 'batch-folder', class: 'input mono path-input', type: 'text', spellcheck: 'false', autocomplete: 'off',
    autocapitalize: 'off', placeholder: '/Volumes/Drive/Delivery', value: storedFolder(),
    'aria-describedby': 'batch-folder-hint batch-folder-error',
    onchange: () => { folder.value = normalizePath(folder.value); storeFolder(folder.value); },
    oninput: () => hideNote(folderError),
  });
  const chooseBtn = hasBridge()
    ? el('button', { type: 'button', class: 'btn', onclick: chooseFolder }, 'Choose folder…')
    : null;
  const pathsBox = el('div', { class: 'batch-paths', hidden: true });
  let paths = [];

  const what = el('section', { class: 'card', 'aria-label': 'Files' },
    el('form', { class: 'file-form', onsubmit: (e) => { e.preventDefault(); run(); } },
      el('label', { for: 'batch-folder', class: 'label' }, 'Folder'),
      el('div', { class: 'path-row' }, folder, chooseBtn),
      el('p', { class: 'hint', id: 'batch-folder-hint' },
        'Every media file in the folder and its subfolders is checked where it lies; hidden files are skipped. Drop files on the page to check just those.'),
      folderError, pathsBox));

  function renderPaths() {
    pathsBox.hidden = !paths.length;
    folder.disabled = paths.length > 0;
    if (chooseBtn) chooseBtn.disabled = paths.length > 0;
    if (!paths.length) return;
    const shown = paths.slice(0, 5).map((p) => el('li', { class: 'mono wrap', title: p }, p));
    if (paths.length > 5) shown.push(el('li', { class: 'muted' }, `and ${plural(paths.length - 5, 'more file')}`));
    replace(pathsBox,
      el('p', { class: 'small' }, el('strong', {}, `${plural(paths.length, 'dropped file')} `), 'are checked instead of the folder.'),
      el('ul', { class: 'batch-path-list', 'aria-label': 'Dropped files' }, shown),
      el('button', { type: 'button', class: 'btn btn-small', onclick: () => { paths = []; renderPaths(); folder.focus(); } }, 'Use the folder instead'));
  }

  function takePaths() {
    if (!droppedPaths) return;
    paths = droppedPaths;
    droppedPaths = null;
    hideNote(folderError);
    renderPaths();
  }

  async function chooseFolder() {
    try {
      const picked = await bridge.pickFolder();
      if (typeof picked === 'string' && picked) {
        folder.value = picked;
        storeFolder(picked);
        hideNote(folderError);
      }
    } catch (err) {
      showNote(folderError, String(err.message || err));
    }
    folder.focus();
  }

  // ---------- targets and switches: the panels shared with Validate ----------
  const library = libraryPanel.build();
  const compose = composePanel.build();
  const saved = savedPanel.build();
  const tabs = tabsPanel.build({ panels: { library: library.node, compose: compose.node, saved: saved.node } });
  const runBtn = el('button', { type: 'button', class: 'btn btn-primary btn-run', onclick: run }, 'Run batch');
  const chips = chipsPanel.build({ focusElsewhere: () => runBtn.focus() });
  const switches = switchesPanel.build();
  const panels = [tabs, library, compose, saved, chips, switches];

  // ---------- the batch ----------
  const bar = el('div', { class: 'bar', role: 'progressbar', 'aria-label': 'Batch progress',
    'aria-valuemin': '0', 'aria-valuemax': '100' }, el('span'));
  const percent = el('span', { class: 'percent' });
  const statusLine = el('p', { class: 'batch-status', role: 'status' });
  const times = el('p', { class: 'small muted batch-times' });
  const cancelBtn = el('button', { type: 'button', class: 'btn btn-small', onclick: cancel,
    title: 'Stop the files in work and skip those waiting; finished files stay recorded' }, 'Cancel');
  const summary = el('ul', { class: 'batch-summary', 'aria-label': 'Summary' });
  const csvBtn = el('button', { type: 'button', class: 'btn btn-small', onclick: () => save('csv') }, 'Export CSV');
  const jsonBtn = el('button', { type: 'button', class: 'btn btn-small', onclick: () => save('json') }, 'Export JSON');
  const tbody = el('tbody');
  const table = el('div', { class: 'table-scroll' }, el('table', { class: 'data batch-table' },
    el('caption', { class: 'sr-only' }, 'Files of the batch, in the order they finished'),
    el('thead', {}, el('tr', {}, ['File', 'Verdict', 'Checks', 'First failing check', 'Run']
      .map((h) => el('th', { scope: 'col' }, h)))),
    tbody));
  const batchCard = el('section', { class: 'card batch-card', 'aria-labelledby': 'batch-run-h', tabindex: '-1', hidden: true },
    el('div', { class: 'section-head' },
      el('h2', { id: 'batch-run-h' }, 'This batch'),
      el('div', { class: 'batch-actions' }, cancelBtn, csvBtn, jsonBtn)),
    statusLine,
    el('div', { class: 'progress-row' }, bar, percent),
    times, summary, table);

  const node = el('section', { class: 'view view-batch', 'aria-labelledby': 'batch-h' },
    el('h1', { id: 'batch-h', class: 'view-title', tabindex: '-1' }, 'Check a delivery'),
    // The batch comes first: once it runs, it is what the user came to see.
    batchCard,
    el('div', { class: 'validate-grid' },
      el('div', { class: 'col-main' }, what, tabs.node),
      el('div', { class: 'col-side' },
        el('section', { class: 'card run-card', 'aria-labelledby': 'batch-chosen-h' },
          el('h2', { id: 'batch-chosen-h' }, 'Chosen targets'),
          chips.node,
          el('div', { class: 'run-controls' }, switches.node, runBtn)))));

  // The batch as this page knows it: the server's state and every row so far.
  let batch = null;
  let pollTimer = null;
  let ticker = null;
  // Each showing of the view has its own generation: a poll from an earlier
  // one that answers late stops there instead of polling twice.
  let generation = 0;

  async function run() {
    if (batch?.state === 'running') return;
    hideNote(folderError);
    chips.hideError();
    compose.hideError();
    const body = { ...choicesOf(prefs()), job: newJobToken() };
    if (paths.length) body.paths = paths;
    else {
      folder.value = normalizePath(folder.value);
      storeFolder(folder.value);
      body.folder = folder.value;
    }
    runBtn.disabled = true;
    try {
      const answer = await api.startBatch(body);
      batch = { job: answer.job, state: 'running', total: 0, done: 0, results: [] };
      tbody.replaceChildren();
      render();
      // Run is disabled now; the batch's card takes the focus it had.
      if (document.activeElement === runBtn || document.activeElement === document.body) batchCard.focus({ preventScroll: true });
      batchCard.scrollIntoView({ block: 'nearest' });
      poll(generation);
    } catch (err) {
      runBtn.disabled = false;
      placeError(err);
    }
  }

  function placeError(err) {
    const message = String(err.message || err);
    const field = err?.field;
    if (field === 'folder' || field === 'paths') {
      showNote(folderError, message);
      if (!paths.length) folder.focus();
    } else if (field === 'compose') compose.showError(message);
    else if (field === 'targets' || field === 'specs' || field === 'library') chips.showError(message);
    else showBanner(message);
  }

  // One request at a time; only the rows not yet seen come back.
  async function poll(gen) {
    clearTimeout(pollTimer);
    pollTimer = null;
    if (gen !== generation || !batch) return;
    const asked = batch;
    try {
      const answer = await api.batch(asked.job, asked.results.length);
      if (batch !== asked || gen !== generation) return;
      merge(answer);
    } catch (err) {
      if (batch !== asked || gen !== generation) return;
      if (err.status === 404) {
        // The server restarted: the batch is gone with it.
        batch = null;
        batchCard.hidden = true;
        showBanner('The batch is no longer known to Corvane; runs it finished are in History.', { kind: 'info' });
        return;
      }
    }
    if (batch && batch.state === 'running') pollTimer = setTimeout(() => poll(gen), POLL_MS);
    else stopTicker();
  }

  function merge(answer) {
    const fresh = Array.isArray(answer.results) ? answer.results : [];
    const since = Number(answer.since) || 0;
    // Rows from where this page stands on; a repeat of rows already shown
    // (a retried request) is skipped.
    const add = fresh.slice(Math.max(0, batch.results.length - since));
    batch = { ...batch, ...answer, results: batch.results.concat(add) };
    tbody.append(...add.map(resultRow));
    render();
  }

  // A reload, or coming back from a run: the server says which batch is
  // current (another page may have started one) and how far it got.
  async function resume() {
    generation += 1;
    const gen = generation;
    let current = null;
    try {
      current = await api.batch('', 0);
    } catch {
      // No batch yet, or none the server still knows.
    }
    if (gen !== generation) return;
    if (current && current.job !== batch?.job) {
      batch = { job: current.job, results: [] };
      tbody.replaceChildren();
      merge(current);
    }
    if (batch?.state === 'running') poll(gen);
  }

  async function cancel() {
    if (!batch || batch.state !== 'running') return;
    cancelBtn.disabled = true;
    statusLine.textContent = 'Cancelling…';
    try {
      await api.cancel(batch.job);
    } catch (err) {
      showBanner(err.message);
      cancelBtn.disabled = false;
    }
    // The running poll brings the batch's end.
  }

  function render() {
    if (!batch) { batchCard.hidden = true; return; }
    batchCard.hidden = false;
    const total = Number(batch.total) || 0;
    const done = Number(batch.done) || 0;
    const pct = total ? Math.min(100, Math.floor((done / total) * 100)) : null;
    setBar(pct);
    percent.textContent = pct == null ? '' : `${pct}\u00a0%`;
    const running = batch.state === 'running';
    statusLine.textContent = statusText(batch, done, total);
    cancelBtn.hidden = !running;
    if (!running) cancelBtn.disabled = false;
    runBtn.disabled = running;
    csvBtn.disabled = jsonBtn.disabled = !batch.results.length;
    renderTimes();
    renderSummary();
    if (running) startTicker();
    else stopTicker();
  }

  function renderTimes() {
    if (!batch) return;
    const elapsed = Number.isFinite(batch.elapsed_s) ? clock(batch.elapsed_s) : null;
    const eta = batch.state === 'running' && Number.isFinite(batch.eta_s) ? `about ${clock(Math.ceil(batch.eta_s))} left` : null;
    times.textContent = [elapsed && `${elapsed} elapsed`, eta].filter(Boolean).join(', ');
  }

  function renderSummary() {
    const s = batch.summary || {};
    const items = ['PASS', 'WARN', 'FAIL'].filter((k) => Number(s[k])).map((k) => el('li', {}, pill(k), ` ${Number(s[k])}`));
    if (Number(s.error)) items.push(el('li', { class: 'batch-errors' }, `${plural(Number(s.error), 'file')} not analysed`));
    replace(summary, items);
  }

  function setBar(pct) {
    bar.classList.toggle('indeterminate', pct == null && batch.state === 'running');
    bar.firstChild.style.width = pct == null ? '' : `${pct}%`;
    if (pct == null) bar.removeAttribute('aria-valuenow');
    else bar.setAttribute('aria-valuenow', String(pct));
  }

  // Between answers the elapsed time still moves.
  function startTicker() {
    if (ticker) return;
    ticker = setInterval(() => {
      if (batch && Number.isFinite(batch.elapsed_s)) batch.elapsed_s += 1;
      renderTimes();
    }, 1000);
  }

  function stopTicker() {
    clearInterval(ticker);
    ticker = null;
  }

  async function save(kind) {
    if (!batch?.results.length) return;
    const text = kind === 'csv' ? batchCsv(batch.results) : batchJson(batch);
    const name = `${batchFileStem(batch)}.${kind}`;
    if (hasBridge()) {
      try {
        await bridge.saveText(text, name);
      } catch (err) {
        showBanner(`The export was not saved: ${err.message || err}`);
      }
      return;
    }
    const type = kind === 'csv' ? 'text/csv;charset=utf-8' : 'application/json;charset=utf-8';
    const link = el('a', { href: URL.createObjectURL(new Blob([text], { type })), download: name, hidden: true });
    document.body.append(link);
    link.click();
    link.remove();
    setTimeout(() => URL.revokeObjectURL(link.href), 10000);
  }

  return {
    node,
    takePaths,
    resume,
    cleanup() {
      generation += 1;
      clearTimeout(pollTimer);
      pollTimer = null;
      stopTicker();
      for (const panel of panels) panel.cleanup();
      node.remove();
    },
  };
}

function statusText(batch, done, total) {
  const files = `${done} of ${plural(total, 'file')}`;
  switch (batch.state) {
    case 'running': {
      const work = Array.isArray(batch.running) ? batch.running.length : 0;
      return total ? `Checking: ${files} done${work ? `, ${work} in work` : ''}.` : 'Listing the files…';
    }
    case 'cancelled': return `Cancelled: ${files} done; the rest were not checked.`;
    case 'done': return `Finished: ${plural(total, 'file')} checked.`;
    case 'failed': return `Stopped: ${typeof batch.error === 'string' ? batch.error : 'the batch failed.'}`;
    default: return `${files} done.`;
  }
}

function resultRow(r) {
  const path = typeof r.path === 'string' ? r.path : '';
  const name = typeof r.file_name === 'string' && r.file_name ? r.file_name : baseName(path);
  const error = typeof r.error === 'string' ? r.error : null;
  const runId = Number(r.run_id) || 0;
  return el('tr', {},
    el('td', { class: 'batch-file', title: path }, name),
    el('td', {}, error ? el('span', { class: 'pill st-fail' }, el('span', { class: 'pill-word' }, 'Error')) : pill(r.verdict)),
    // A tool's refusal needs the room of both columns that it replaces.
    error ? el('td', { colspan: '2', class: 'small' }, error) : el('td', {}, countsText(r.counts)),
    error ? null : el('td', {}, typeof r.first_failure === 'string' ? r.first_failure : ''),
    el('td', {}, runId ? el('a', { href: `#/run/${runId}`, 'aria-label': `Run of ${name}` }, 'Open') : el('span', { class: 'muted' }, '—')));
}

function newJobToken() {
  const bytes = new Uint8Array(16);
  crypto.getRandomValues(bytes);
  return [...bytes].map((b) => b.toString(16).padStart(2, '0')).join('');
}

// The last folder is remembered apart from the Validate view's choices.
function storedFolder() {
  try {
    return window.localStorage.getItem(FOLDER_KEY) || '';
  } catch {
    return '';
  }
}

function storeFolder(value) {
  try {
    window.localStorage.setItem(FOLDER_KEY, value);
  } catch {
    // Quota or privacy mode: the field keeps it for this page.
  }
}
