import { el } from '../dom.js';
import { prefs } from '../store.js';
import { showBanner } from '../banner.js';
import { choicesOf } from '../choices.js';
import * as tabsPanel from '../targets/tabs.js';
import * as libraryPanel from '../targets/library.js';
import * as composePanel from '../targets/compose.js';
import * as savedPanel from '../targets/saved.js';
import * as chipsPanel from '../targets/chips.js';
import * as switchesPanel from '../targets/switches.js';
import * as inputsPanel from './batch/inputs.js';
import * as progressPanel from './batch/progress.js';
import * as resultsPanel from './batch/results.js';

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
// Leaving the view stops its polling and its clock.
export function mountBatch(container) {
  if (!view) view = build();
  container.append(view.node);
  view.takePaths();
  view.resume();
  return view.cleanup;
}

function build() {
  const inputs = inputsPanel.build({ onSubmit: run });
  const library = libraryPanel.build();
  const compose = composePanel.build();
  const saved = savedPanel.build();
  const tabs = tabsPanel.build({ panels: { library: library.node, compose: compose.node, saved: saved.node } });
  const runBtn = el('button', { type: 'button', class: 'btn btn-primary btn-run', onclick: run }, 'Run batch');
  const chips = chipsPanel.build({ focusElsewhere: () => runBtn.focus() });
  const switches = switchesPanel.build();
  const results = resultsPanel.build();
  const progress = progressPanel.build({ onChange: show });
  const panels = [inputs, tabs, library, compose, saved, chips, switches, progress, results];

  const batchCard = el('section', { class: 'card batch-card', 'aria-labelledby': 'batch-run-h', tabindex: '-1', hidden: true },
    el('div', { class: 'section-head' },
      el('h2', { id: 'batch-run-h' }, 'This batch'),
      el('div', { class: 'batch-actions' }, progress.cancelBtn, results.csvBtn, results.jsonBtn)),
    progress.status, progress.row, progress.times, results.summary, results.table);

  const node = el('section', { class: 'view view-batch', 'aria-labelledby': 'batch-h' },
    el('h1', { id: 'batch-h', class: 'view-title', tabindex: '-1' }, 'Check a delivery'),
    // The batch comes first: once it runs, it is what the user came to see.
    batchCard,
    el('div', { class: 'validate-grid' },
      el('div', { class: 'col-main' }, inputs.node, tabs.node),
      el('div', { class: 'col-side' },
        el('section', { class: 'card run-card', 'aria-labelledby': 'batch-chosen-h' },
          el('h2', { id: 'batch-chosen-h' }, 'Chosen targets'),
          chips.node,
          el('div', { class: 'run-controls' }, switches.node, runBtn)))));

  function show(batch) {
    batchCard.hidden = !batch;
    if (!batch) return;
    runBtn.disabled = batch.state === 'running';
    results.render(batch);
  }

  async function run() {
    if (progress.running()) return;
    for (const panel of [inputs, chips, compose]) panel.hideError();
    const body = { ...choicesOf(prefs()), job: newJobToken(), ...inputs.commit() };
    runBtn.disabled = true;
    try {
      if (!(await progress.start(body))) return;
      // Run is disabled now; the batch's card takes the focus it had.
      if (document.activeElement === runBtn || document.activeElement === document.body) batchCard.focus({ preventScroll: true });
      batchCard.scrollIntoView({ block: 'nearest' });
    } catch (err) {
      runBtn.disabled = false;
      placeError(err);
    }
  }

  // The server's words go under the control they concern.
  function placeError(err) {
    const message = String(err.message || err);
    const field = err?.field;
    if (field === 'folder' || field === 'paths') inputs.showError(message);
    else if (field === 'compose') compose.showError(message);
    else if (field === 'targets' || field === 'specs' || field === 'library') chips.showError(message);
    else showBanner(message);
  }

  return {
    node,
    takePaths() {
      if (!droppedPaths) return;
      inputs.takePaths(droppedPaths);
      droppedPaths = null;
    },
    resume: progress.resume,
    cleanup() {
      for (const panel of panels) panel.cleanup();
      node.remove();
    },
  };
}

function newJobToken() {
  const bytes = new Uint8Array(16);
  crypto.getRandomValues(bytes);
  return [...bytes].map((b) => b.toString(16).padStart(2, '0')).join('');
}
