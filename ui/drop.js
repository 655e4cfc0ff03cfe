import { setPrefs } from './store.js';
import { normalizePath } from './format.js';
import { showBanner, hideBanner } from './banner.js';
import { hasBridge } from './bridge.js';
import { isTextField } from './dom.js';

// Files dropped anywhere on the page. One file becomes the media path on
// the Validate view; several, or a folder, go to the Batch view when the
// page has one. The desktop window knows a dropped file's path and hands it
// over as a `corvane:drop` event {paths}; a browser hides it from the page,
// so there the user is told to type or pick it. A file dropped on the page
// must never make the browser open it in place of the application.
// Importing the module installs the listeners.
window.addEventListener('dragover', onDragOver);
window.addEventListener('drop', onDrop);
window.addEventListener('corvane:drop', (event) => takePaths(event.detail?.paths));

// Text dragged onto a text field is typing by other means: the field takes
// it as it would.
function isTextIntoField(event) {
  const types = [...(event.dataTransfer?.types || [])];
  return isTextField(event.target) && !types.includes('Files') && !types.includes('text/uri-list');
}

function onDragOver(event) {
  if (isTextIntoField(event)) return;
  event.preventDefault();
  if (event.dataTransfer) event.dataTransfer.dropEffect = 'copy';
}

function onDrop(event) {
  if (isTextIntoField(event)) return;
  event.preventDefault();
  const data = event.dataTransfer;
  if (!data) return;
  const uris = (data.getData('text/uri-list') || '').split(/\r?\n/)
    .map((line) => line.trim()).filter((line) => /^file:\/\//i.test(line));
  if (uris.length) {
    takePaths(uris.map(normalizePath));
  } else if (data.files?.length && !hasBridge()) {
    showBanner('A browser does not tell Corvane where a dropped file lies. Type or paste its path into Media file; in the desktop app a drop or Browse… finds it.', { kind: 'info' });
  }
}

function takePaths(value) {
  const paths = Array.isArray(value) ? value.filter((p) => typeof p === 'string' && p.trim()).map((p) => p.trim()) : [];
  if (!paths.length) return;
  // A path the window gives with a trailing separator is a folder.
  if (paths.length === 1 && !/[\\/]$/.test(paths[0])) {
    hideBanner();
    setPrefs({ path: normalizePath(paths[0]) });
    if (!/^#\/?validate$/.test(location.hash) && location.hash !== '' && location.hash !== '#/') location.hash = '#/validate';
    return;
  }
  if (!document.querySelector('.nav a[data-tab="batch"]')) {
    showBanner(`${paths.length === 1 ? 'A folder was' : `${paths.length} files were`} dropped. Validate one file at a time: drop or type a single file's path.`, { kind: 'info' });
    return;
  }
  // The Batch view may listen only while it is shown: the paths follow
  // once it is.
  const hand = () => window.dispatchEvent(new CustomEvent('corvane:batch-paths', { detail: { paths } }));
  if (/^#\/?batch(\/|$)/.test(location.hash)) {
    hand();
  } else {
    window.addEventListener('hashchange', () => setTimeout(hand, 0), { once: true });
    location.hash = '#/batch';
  }
}
