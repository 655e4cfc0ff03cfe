import { el, replace, uid } from '../dom.js';
import { api } from '../api.js';
import { store, prefs, setPrefs, setSession } from '../store.js';
import { plural } from '../format.js';

// The saved-specs tab: the spec files kept in the specs folder.
export function build() {
  const list = el('ul', { class: 'lib-list saved-list', 'aria-label': 'Saved spec files' });
  const folder = el('span', { class: 'mono wrap saved-folder' });
  const node = el('div', { role: 'tabpanel', id: 'panel-saved', 'aria-labelledby': 'tab-saved', class: 'panel' },
    el('p', { class: 'hint' }, 'Spec files kept in the specs folder beside Corvane.'),
    el('p', { class: 'hint' }, 'Read from ', folder),
    list);
  api.specsFolder().then((answer) => { folder.textContent = String(answer?.path ?? ''); })
    .catch(() => { folder.textContent = 'the specs folder (its place could not be read)'; });
  const boxes = new Map();

  async function load() {
    try {
      let saved = await api.savedSpecs();
      if (!Array.isArray(saved)) saved = [];
      const chosen = new Set(prefs().saved);
      boxes.clear();
      if (!saved.length) {
        replace(list, el('li', { class: 'muted pad' }, 'No saved spec files yet. Put a spec JSON file in the specs folder and it appears here.'));
      } else {
        replace(list, saved.map((s) => {
          const id = uid('saved');
          const file = savedId(s);
          const box = el('input', { type: 'checkbox', id, checked: chosen.has(file), onchange: () => toggle(file, box.checked) });
          boxes.set(file, box);
          return el('li', { class: 'lib-row' }, box,
            el('label', { for: id, class: 'lib-name' },
              el('span', { class: 'name' }, String(s.name)),
              el('span', { class: 'mono muted id' }, String(s.file)),
              s.description ? el('span', { class: 'muted small desc' }, String(s.description)) : null),
            el('span', { class: 'muted small nowrap' }, plural(Number(s.check_count) || 0, 'check')));
        }));
      }
      setSession({ savedSpecs: saved });
    } catch (err) {
      replace(list, el('li', { class: 'field-error pad' }, err.message));
    }
  }

  function toggle(file, on) {
    const chosen = prefs().saved.filter((x) => x !== file);
    if (on) chosen.push(file);
    setPrefs({ saved: chosen });
  }

  // A chip removed among the chosen targets unticks its box here.
  store.watch(['saved'], () => {
    const chosen = new Set(prefs().saved);
    for (const [file, box] of boxes) box.checked = chosen.has(file);
  });
  load();
  return { node, cleanup: () => {} };
}

// A saved file is chosen, remembered and sent by its exact bytes in escaped
// form: the displayed name shows bytes that are not UTF-8 as U+FFFD, and two
// files can display alike. An entry without file_raw goes by its name.
export function savedId(s) {
  return typeof s.file_raw === 'string' ? s.file_raw : String(s.file);
}
