import { el, hideNote, replace, showNote } from '../../dom.js';
import { api } from '../../api.js';
import { hasBridge, bridge } from '../../bridge.js';
import { store, prefs, setPrefs } from '../../store.js';
import { normalizePath } from '../../format.js';

// The media file: its path, the desktop's file picker, the recent files,
// and the note under it when the server could not use the path.
export function build({ onSubmit }) {
  const error = el('p', { class: 'field-error', id: 'path-error', role: 'alert', hidden: true });
  const input = el('input', {
    id: 'media-path', class: 'input mono path-input', type: 'text', value: prefs().path, spellcheck: 'false',
    autocomplete: 'off', autocapitalize: 'off', 'aria-describedby': 'path-hint path-error',
    placeholder: '/Volumes/Drive/Project/Master_v3.mov',
    oninput: () => setPrefs({ path: input.value }),
    onchange: () => commit(),
    onpaste: () => setTimeout(commit, 0),
  });
  const recentList = el('div', { class: 'popover recent-list', id: 'recent-list', hidden: true });
  const recentBtn = el('button', {
    type: 'button', class: 'btn', 'aria-expanded': 'false', 'aria-controls': 'recent-list',
    onclick: toggleRecent,
  }, 'Recent');
  const browseBtn = hasBridge()
    ? el('button', { type: 'button', class: 'btn', onclick: browse, title: 'Choose a file (Ctrl+O)' }, 'Browse…')
    : null;

  const node = el('section', { class: 'card', 'aria-label': 'File' },
    el('form', { class: 'file-form', onsubmit: (e) => { e.preventDefault(); onSubmit(); } },
      el('label', { for: 'media-path', class: 'label' }, 'Media file'),
      el('div', { class: 'path-row' }, input, browseBtn, el('div', { class: 'recent-wrap' }, recentBtn, recentList)),
      el('p', { class: 'hint', id: 'path-hint' },
        'Type or paste the path of the master on its drive; quotes and file:// addresses are fine. Nothing is uploaded or copied. Enter runs.'),
      error));

  // Another view may hand over a path ("Validate again"); any new path
  // makes the old note about the path stale.
  store.watch(['path'], () => {
    if (input.value !== prefs().path) input.value = prefs().path;
    hideError();
  });

  // What is in the box, cleaned the way a pasted path needs.
  function commit() {
    const clean = normalizePath(input.value);
    input.value = clean;
    setPrefs({ path: clean });
    hideError();
  }

  async function browse() {
    if (!hasBridge() || !node.isConnected) return;
    try {
      const picked = await bridge.pickFile();
      if (typeof picked === 'string' && picked) {
        input.value = picked;
        commit();
      }
    } catch (err) {
      showError(String(err.message || err));
    }
    input.focus();
  }

  async function toggleRecent() {
    const open = recentList.hidden;
    recentList.hidden = !open;
    recentBtn.setAttribute('aria-expanded', String(open));
    if (!open) return;
    replace(recentList, el('p', { class: 'muted pad' }, 'Loading recent files…'));
    document.addEventListener('click', closeRecentOutside, true);
    recentList.addEventListener('keydown', recentKeys);
    try {
      const paths = await recentPaths();
      if (!paths.length) {
        replace(recentList, el('p', { class: 'muted pad' }, 'No recent files yet. Files you validate appear here.'));
        return;
      }
      const items = paths.map((path) => el('li', {}, el('button', {
        type: 'button', class: 'recent-item mono', title: path,
        onclick: () => { input.value = path; commit(); closeRecent(); input.focus(); },
      }, path)));
      replace(recentList, el('ul', { 'aria-label': 'Recent files' }, items));
      items[0].querySelector('button').focus();
    } catch (err) {
      replace(recentList, el('p', { class: 'field-error pad' }, err.message));
    }
  }

  function recentKeys(event) {
    const buttons = [...recentList.querySelectorAll('button')];
    const i = buttons.indexOf(document.activeElement);
    if (event.key === 'Escape') { event.stopPropagation(); closeRecent(); recentBtn.focus(); }
    else if (event.key === 'ArrowDown' && buttons.length) { event.preventDefault(); buttons[(i + 1) % buttons.length].focus(); }
    else if (event.key === 'ArrowUp' && buttons.length) { event.preventDefault(); buttons[(i - 1 + buttons.length) % buttons.length].focus(); }
  }

  function closeRecentOutside(event) {
    if (!recentList.contains(event.target) && event.target !== recentBtn) closeRecent();
  }

  function closeRecent() {
    recentList.hidden = true;
    recentBtn.setAttribute('aria-expanded', 'false');
    document.removeEventListener('click', closeRecentOutside, true);
  }

  function showError(message) {
    showNote(error, message);
    input.setAttribute('aria-invalid', 'true');
    if (node.isConnected) input.focus();
  }

  function hideError() {
    hideNote(error);
    input.removeAttribute('aria-invalid');
  }

  return {
    node,
    commit,
    browse,
    showError,
    hideError,
    // Leaving the view closes the popover and its document listener.
    cleanup: closeRecent,
  };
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
