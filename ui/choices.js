import { isLayoutName } from './store.js';

// The targets and switches of a validation, in the form a request, a stored
// run and a named target set keep them ({specs, compose, library, loudness,
// qc, audio_layout}), and in the form of the Validate view's preferences.

// The layouts of discrete audio tracks the picker offers, as the server
// names them; "auto" lets the tracks tell.
export const LAYOUTS = [
  { value: 'auto', label: 'Recognise from the tracks' },
  { value: '2.0', label: '2.0' },
  { value: '5.1', label: '5.1' },
  { value: '5.1+2.0', label: '5.1+2.0' },
  { value: '2.0+5.1', label: '2.0+5.1' },
  { value: '2.0+2.0', label: '2.0+2.0' },
  { value: '7.1', label: '7.1' },
];

export function choicesOf(p) {
  return { specs: p.saved, compose: p.compose, library: p.library, loudness: p.loudness, qc: p.qc,
    audio_layout: p.audioLayout };
}

// The preferences a kept request restores; entries of the wrong kind (from
// an older or hand-edited record) are left out rather than trusted.
export function prefsFrom(choices) {
  const texts = (list) => (Array.isArray(list) ? list.filter((x) => typeof x === 'string') : []);
  const patch = {
    saved: texts(choices.specs),
    library: texts(choices.library),
    compose: Array.isArray(choices.compose) ? choices.compose.filter((x) => x && typeof x === 'object' && typeof x.resolution === 'string') : [],
  };
  if (typeof choices.loudness === 'boolean') patch.loudness = choices.loudness;
  if (typeof choices.qc === 'boolean') patch.qc = choices.qc;
  // A named target set keeps no layout, and leaves the chosen one as it is.
  if (isLayoutName(choices.audio_layout)) patch.audioLayout = choices.audio_layout;
  return patch;
}
