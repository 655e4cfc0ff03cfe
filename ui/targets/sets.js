import { el, replace } from '../dom.js';
import { api } from '../api.js';
import { store, prefs, setPrefs } from '../store.js';
import { plural } from '../format.js';
import { openDialog, confirmDialog } from '../components/dialog.js';
import { choicesOf, prefsFrom } from '../choices.js';

// Named target sets: the chosen targets and switches saved under a name and
// picked again in one click. They live in the data directory, so they
// survive the browser, the port and the machine's restarts.
export function build() {
  const list = el('ul', { class: 'set-list', 'aria-label': 'Target sets' });
  const note = el('p', { class: 'small muted', role: 'status' });
  const saveBtn = el('button', { type: 'button', class: 'btn btn-small', onclick: () => nameDialog({}) }, 'Save as a set…');
  const node = el('section', { class: 'target-sets', 'aria-labelledby': 'sets-h' },
    el('h3', { id: 'sets-h', class: 'small-h' }, 'Target sets'),
    list, saveBtn, note);
  let sets = [];

  async function load() {
    try {
      const answer = await api.targetSets();
      sets = Array.isArray(answer) ? answer : [];
      render();
    } catch (err) {
      replace(list, el('li', { class: 'field-error small' }, err.message));
    }
  }

  function render() {
    if (!sets.length) {
      replace(list, el('li', { class: 'muted small' }, 'None yet: choose targets, then save them here under a name.'));
    } else {
      replace(list, sets.map((set) => {
        const name = String(set.name);
        return el('li', { class: 'set-row' },
          el('button', { type: 'button', class: 'btn btn-small set-pick', title: summary(set), onclick: () => use(set) }, name),
          el('span', { class: 'row-actions' },
            el('button', { type: 'button', class: 'btn btn-small', 'aria-label': `Rename target set ${name}`, onclick: () => nameDialog({ set }) }, 'Rename'),
            el('button', { type: 'button', class: 'btn btn-small btn-danger-quiet', 'aria-label': `Delete target set ${name}`, onclick: () => remove(set) }, 'Delete')));
      }));
    }
    renderSave();
  }

  function renderSave() {
    const p = prefs();
    saveBtn.disabled = !(p.library.length + p.saved.length + p.compose.length);
    saveBtn.title = saveBtn.disabled ? 'Choose a target first' : '';
  }

  function use(set) {
    setPrefs(prefsFrom(set));
    note.textContent = `Using “${String(set.name)}”: ${summary(set)}.`;
  }

  // Save (no set given) or rename: one name field, the server's words under
  // it, and a taken name offered for replacing when saving.
  function nameDialog({ set }) {
    const renaming = !!set;
    const input = el('input', { class: 'input', type: 'text', id: 'set-name', maxlength: 200, autocomplete: 'off',
      value: renaming ? String(set.name) : '', 'aria-describedby': 'set-name-error' });
    const error = el('p', { class: 'field-error', id: 'set-name-error', role: 'alert', hidden: true });
    let replaceTaken = false;
    const ok = el('button', { type: 'submit', class: 'btn btn-primary', form: 'set-form' }, renaming ? 'Rename' : 'Save set');
    const cancel = el('button', { type: 'button', class: 'btn', onclick: () => handle.close() }, 'Cancel');
    const form = el('form', { id: 'set-form', onsubmit: (e) => { e.preventDefault(); submit(); } },
      el('label', { for: 'set-name', class: 'label' }, 'Set name'), input, error,
      renaming ? null : el('p', { class: 'hint' }, summary(choicesOf(prefs()))));
    const handle = openDialog({ title: renaming ? `Rename “${String(set.name)}”` : 'Save the chosen targets as a set',
      body: form, actions: [cancel, ok], initialFocus: input });
    input.addEventListener('input', () => {
      if (replaceTaken) { replaceTaken = false; ok.textContent = 'Save set'; }
    });

    async function submit() {
      try {
        const saved = renaming
          ? await api.renameTargetSet(String(set.name), input.value)
          : await api.saveTargetSet({ name: input.value, ...choicesOf(prefs()), replace: replaceTaken });
        handle.close();
        note.textContent = renaming ? `Renamed to “${saved.name}”.` : `Saved as “${saved.name}”.`;
        await load();
      } catch (err) {
        error.textContent = err.message;
        error.hidden = false;
        if (!renaming && err.code === 'duplicate_name') {
          replaceTaken = true;
          ok.textContent = 'Replace it';
        }
        input.focus();
      }
    }
  }

  async function remove(set) {
    const ok = await confirmDialog({ title: `Delete target set “${String(set.name)}”?`,
      message: 'The set goes; the targets chosen now stay as they are.', confirmLabel: 'Delete set', danger: true });
    if (!ok) return;
    try {
      await api.deleteTargetSet(String(set.name));
      note.textContent = `Deleted “${String(set.name)}”.`;
    } catch (err) {
      note.textContent = err.message;
    }
    await load();
  }

  store.watch(['library', 'saved', 'compose'], renderSave);
  load();
  return { node, cleanup: () => {} };
}

function summary(set) {
  const n = (Array.isArray(set.specs) ? set.specs.length : 0) + (Array.isArray(set.compose) ? set.compose.length : 0)
    + (Array.isArray(set.library) ? set.library.length : 0);
  return [plural(n, 'target'), set.loudness !== false && 'loudness', set.qc === true && 'QC'].filter(Boolean).join(' · ');
}
