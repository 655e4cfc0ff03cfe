import { el, hideNote, replace, showNote } from '../dom.js';
import { store, prefs, setPrefs, session } from '../store.js';
import { composedLabel } from './compose.js';
import { savedId } from './saved.js';

// The chosen targets, whichever tab they came from, each with its remove
// button, and the note when the server refused the targets.
export function build({ focusElsewhere }) {
  const list = el('ul', { class: 'chips', 'aria-label': 'Chosen targets' });
  const error = el('p', { class: 'field-error', id: 'targets-error', role: 'alert', hidden: true });
  const node = el('div', { class: 'chosen' }, list, error);

  function render() {
    const p = prefs();
    const { catalogue, savedSpecs, presets } = session();
    const chips = [];
    const chip = (kind, label, detail, onRemove) => el('li', { class: ['target-chip', `tc-${kind}`] },
      el('span', { class: 'tc-kind' }, kind),
      el('span', { class: 'tc-label', title: detail || label }, label),
      el('button', { type: 'button', class: 'icon-btn', 'aria-label': `Remove ${label}`, onclick: onRemove }, '✕'));
    for (const id of p.library) {
      const spec = catalogue?.byId.get(id);
      chips.push(chip('library', spec?.name != null ? String(spec.name) : id, id,
        () => setPrefs({ library: prefs().library.filter((x) => x !== id) })));
    }
    for (const file of p.saved) {
      const s = (savedSpecs || []).find((x) => savedId(x) === file);
      chips.push(chip('saved', s ? String(s.name) : file, s ? String(s.file) : file,
        () => setPrefs({ saved: prefs().saved.filter((x) => x !== file) })));
    }
    p.compose.forEach((t, i) => {
      chips.push(chip('composed', composedLabel(t, presets), null,
        () => setPrefs({ compose: prefs().compose.filter((_, j) => j !== i) })));
    });
    if (!chips.length) chips.push(el('li', { class: 'muted small' }, 'None yet: tick specs in the library, compose one, or pick a saved spec.'));
    // Keep focus inside the list when a chip's own remove button vanished.
    const hadFocus = list.contains(document.activeElement);
    replace(list, chips);
    if (hadFocus) {
      const next = list.querySelector('button');
      if (next) next.focus();
      else focusElsewhere();
    }
  }

  function showError(message) { showNote(error, message); }
  function hideError() { hideNote(error); }

  // A composed target that the server refused sits here, away from its
  // form: it is marked until the composed targets change.
  function markComposed() {
    for (const item of list.querySelectorAll('.tc-composed')) item.classList.add('tc-error');
  }

  render();
  store.watch(['library', 'saved', 'compose', 'catalogue', 'savedSpecs', 'presets'], render);
  // Other targets answer the server's refusal of the old ones.
  store.watch(['library', 'saved', 'compose'], hideError);
  return { node, showError, hideError, markComposed, cleanup: () => {} };
}
