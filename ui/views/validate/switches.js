import { el } from '../../dom.js';
import { store, prefs, setPrefs } from '../../store.js';

// The analysis switches, Loudness and Signal QC. They are preferences, so
// every view that shows them (Validate, Batch) shows the same choice.
export function build() {
  const p = prefs();
  const loudness = el('input', { type: 'checkbox', role: 'switch', id: 'opt-loudness', checked: p.loudness,
    'aria-describedby': 'opt-loudness-hint', onchange: () => setPrefs({ loudness: loudness.checked }) });
  const qc = el('input', { type: 'checkbox', role: 'switch', id: 'opt-qc', checked: p.qc,
    'aria-describedby': 'opt-qc-hint', onchange: () => setPrefs({ qc: qc.checked }) });
  const node = el('fieldset', { class: 'options' },
    el('legend', { class: 'label' }, 'Analysis'),
    el('div', { class: 'switch-row' }, loudness,
      el('label', { for: 'opt-loudness' }, 'Loudness'),
      el('p', { class: 'hint', id: 'opt-loudness-hint' }, 'Integrated loudness, true peak and range. Decodes the audio only.')),
    el('div', { class: 'switch-row' }, qc,
      el('label', { for: 'opt-qc' }, 'Signal QC'),
      el('p', { class: 'hint', id: 'opt-qc-hint' },
        'Finds black, frozen and silent passages and clipping. Decodes the whole file: minutes for an HD file, about real time for 4K.')));
  store.watch(['loudness', 'qc'], () => {
    loudness.checked = prefs().loudness;
    qc.checked = prefs().qc;
  });
  return { node, cleanup: () => {} };
}
