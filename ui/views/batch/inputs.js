import { el, hideNote, replace, showNote } from '../../dom.js';
import { hasBridge, bridge } from '../../bridge.js';
import { normalizePath, plural } from '../../format.js';

const FOLDER_KEY = 'corvane.batch.folder';

// What the batch checks: a folder, typed or picked in the desktop's folder
// dialog, or the files dropped on the page, which stand in for the folder
// until the user goes back to it. The note under the field is where the
// server's refusal of either lands.
export function build({ onSubmit }) {
  const error = el('p', { class: 'field-error', id: 'batch-folder-error', role: 'alert', hidden: true });
  const folder = el('input', {
    id: 'batch-folder', class: 'input mono path-input', type: 'text', spellcheck: 'false', autocomplete: 'off',
    autocapitalize: 'off', placeholder: '/Volumes/Drive/Delivery', value: storedFolder(),
    'aria-describedby': 'batch-folder-hint batch-folder-error',
    onchange: () => { folder.value = normalizePath(folder.value); storeFolder(folder.value); },
    oninput: () => hideNote(error),
  });
  const chooseBtn = hasBridge()
    ? el('button', { type: 'button', class: 'btn', onclick: chooseFolder }, 'Choose folder…')
    : null;
  const pathsBox = el('div', { class: 'batch-paths', hidden: true });
  let paths = [];

  const node = el('section', { class: 'card', 'aria-label': 'Files' },
    el('form', { class: 'file-form', onsubmit: (e) => { e.preventDefault(); onSubmit(); } },
      el('label', { for: 'batch-folder', class: 'label' }, 'Folder'),
      el('div', { class: 'path-row' }, folder, chooseBtn),
      el('p', { class: 'hint', id: 'batch-folder-hint' },
        'Every media file in the folder and its subfolders is checked where it lies; hidden files are skipped. Drop files on the page to check just those.'),
      error, pathsBox));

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

  function takePaths(dropped) {
    paths = dropped;
    hideError();
    renderPaths();
  }

  async function chooseFolder() {
    try {
      const picked = await bridge.pickFolder();
      if (typeof picked === 'string' && picked) {
        folder.value = picked;
        storeFolder(picked);
        hideError();
      }
    } catch (err) {
      showNote(error, String(err.message || err));
    }
    folder.focus();
  }

  // The request's part that names the files: the dropped ones, or the folder
  // as cleaned for sending, which is also the one remembered.
  function commit() {
    if (paths.length) return { paths };
    folder.value = normalizePath(folder.value);
    storeFolder(folder.value);
    return { folder: folder.value };
  }

  function showError(message) {
    showNote(error, message);
    if (!paths.length) folder.focus();
  }

  function hideError() { hideNote(error); }

  return { node, takePaths, commit, showError, hideError, cleanup: () => {} };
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
