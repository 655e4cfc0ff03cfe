import { el, replace } from '../dom.js';
import { store, prefs, setPrefs } from '../store.js';
import { LAYOUTS } from '../choices.js';

// The analysis switches, Loudness and Signal QC, and the layout of the
// discrete audio tracks. They are preferences, so every view that shows
// them (Validate, Batch) shows the same choice.
export function build() {
  const p = prefs();
  const loudness = el('input', { type: 'checkbox', role: 'switch', id: 'opt-loudness', checked: p.loudness,
    'aria-describedby': 'opt-loudness-hint', onchange: () => setPrefs({ loudness: loudness.checked }) });
  const qc = el('input', { type: 'checkbox', role: 'switch', id: 'opt-qc', checked: p.qc,
    'aria-describedby': 'opt-qc-hint', onchange: () => setPrefs({ qc: qc.checked }) });
  const layout = el('select', { id: 'opt-layout', class: 'input', 'aria-describedby': 'opt-layout-hint',
    onchange: () => setPrefs({ audioLayout: layout.value }) });
  const node = el('fieldset', { class: 'options' },
    el('legend', { class: 'label' }, 'Analysis'),
    el('div', { class: 'switch-row' }, loudness,
      el('label', { for: 'opt-loudness' }, 'Loudness'),
      el('p', { class: 'hint', id: 'opt-loudness-hint' }, 'Integrated loudness, true peak and range. Decodes the audio only.')),
    el('div', { class: 'switch-row' }, qc,
      el('label', { for: 'opt-qc' }, 'Signal QC'),
      el('p', { class: 'hint', id: 'opt-qc-hint' },
        'Finds black, frozen and silent passages and clipping. Decodes the whole file: minutes for an HD file, about real time for 4K.')),
    el('div', { class: 'layout-row' },
      el('label', { for: 'opt-layout', class: 'label' }, 'Audio layout'),
      layout,
      el('p', { class: 'hint', id: 'opt-layout-hint' },
        'How the discrete tracks make programmes, in track order: 5.1+2.0 is tracks 1-6 as 5.1 and 7-8 as stereo. Each programme is measured on its own.')));

  // A layout kept from a run asked elsewhere (the command line names any)
  // is offered as it is rather than silently replaced.
  function renderLayout() {
    const chosen = prefs().audioLayout;
    const known = LAYOUTS.some((x) => x.value === chosen);
    replace(layout, LAYOUTS.map((x) => el('option', { value: x.value }, x.label)),
      known ? null : el('option', { value: chosen }, chosen));
    layout.value = chosen;
  }
  renderLayout();

  store.watch(['loudness', 'qc', 'audioLayout'], () => {
    loudness.checked = prefs().loudness;
    qc.checked = prefs().qc;
    if (layout.value !== prefs().audioLayout) renderLayout();
  });
  return { node, cleanup: () => {} };
}
