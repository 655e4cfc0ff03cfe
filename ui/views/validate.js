import { el } from '../dom.js';
import { api } from '../api.js';
import { prefs, setPrefs } from '../store.js';
import { baseName } from '../format.js';
import { errorPlace } from '../errors.js';
import { startValidation, running, onRunner } from '../runner.js';
import { showBanner } from '../banner.js';
import * as tabsPanel from '../targets/tabs.js';
import * as libraryPanel from '../targets/library.js';
import * as composePanel from '../targets/compose.js';
import * as savedPanel from '../targets/saved.js';
import * as chipsPanel from '../targets/chips.js';
import * as setsPanel from '../targets/sets.js';
import * as filePanel from './validate/file.js';
import * as runPanel from './validate/run.js';
import { choicesOf } from '../choices.js';

// The Validate view is built once and kept: switching to the history and
// back must not lose what was typed, chosen or running. Its panels follow
// the store and the runner for the page's life; their cleanup is what
// leaving the screen must undo.
let view = null;

export function mountValidate(container) {
  if (!view) view = build();
  container.append(view.node);
  view.refreshEmptyState();
  return view.cleanup;
}

export function focusLibrarySearch() {
  if (!view?.node.isConnected) return false;
  setPrefs({ targetsTab: 'library' });
  view.library.focusSearch();
  return true;
}

export function browse() {
  if (view?.node.isConnected) view.file.browse();
}

function build() {
  const file = filePanel.build({ onSubmit: run });
  const library = libraryPanel.build();
  const compose = composePanel.build();
  const saved = savedPanel.build();
  const tabs = tabsPanel.build({ panels: { library: library.node, compose: compose.node, saved: saved.node } });
  let runner = null;
  const chips = chipsPanel.build({ focusElsewhere: () => runner.focusRun() });
  runner = runPanel.build({ onRun: run });
  const sets = setsPanel.build();
  const panels = [file, tabs, library, compose, saved, chips, sets, runner];

  const empty = el('section', { class: 'card empty-start', 'aria-labelledby': 'start-h', hidden: true },
    el('h2', { id: 'start-h' }, 'Check a master in three steps'),
    el('ol', { class: 'steps' },
      el('li', {}, el('strong', {}, 'Point at the file. '), 'Type or paste its path below — a master on an external drive is checked where it lies.'),
      el('li', {}, el('strong', {}, 'Pick delivery targets. '), 'From the library, a composed size and platform, or a saved spec file.'),
      el('li', {}, el('strong', {}, 'Run. '), 'Each check comes back PASS, WARN, FAIL or INFO with what to fix; every run is kept in History.')));

  const node = el('section', { class: 'view view-validate', 'aria-labelledby': 'validate-h' },
    el('h1', { id: 'validate-h', class: 'view-title', tabindex: '-1' }, 'Validate a master'),
    empty,
    el('div', { class: 'validate-grid' },
      el('div', { class: 'col-main' }, file.node, tabs.node),
      el('div', { class: 'col-side' },
        el('section', { class: 'card run-card', 'aria-labelledby': 'chosen-h' },
          el('h2', { id: 'chosen-h' }, 'Chosen targets'),
          chips.node, sets.node, runner.node))),
    runner.dock);

  function run() {
    if (running()) return;
    file.commit();
    for (const panel of [file, chips, compose]) panel.hideError();
    const p = prefs();
    startValidation({ path: p.path, ...choicesOf(p) },
      { fileName: baseName(p.path) });
  }

  // The server's words go under the control they concern.
  function placeError(error) {
    const message = String(error.message || error);
    switch (errorPlace(error)) {
      case 'path': file.showError(message); break;
      case 'targets': chips.showError(message); break;
      case 'compose':
        setPrefs({ targetsTab: 'compose' });
        compose.showError(message);
        chips.markComposed();
        break;
      default: showBanner(message);
    }
  }

  async function refreshEmptyState() {
    try {
      const projects = await api.projects();
      empty.hidden = projects.length > 0;
    } catch {
      empty.hidden = true;
    }
  }

  // After the run panel's own listener, so that a note placed here takes
  // the focus from Run.
  onRunner((event) => {
    if (event.type === 'done') empty.hidden = true;
    else if (event.type === 'error') placeError(event.error);
  });

  return {
    node,
    file,
    library,
    refreshEmptyState,
    cleanup() {
      for (const panel of panels) panel.cleanup();
      node.remove();
    },
  };
}
