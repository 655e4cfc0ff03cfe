// The targets and switches of a validation, in the form a request, a stored
// run and a named target set keep them ({specs, compose, library, loudness,
// qc}), and in the form of the Validate view's preferences.

export function choicesOf(p) {
  return { specs: p.saved, compose: p.compose, library: p.library, loudness: p.loudness, qc: p.qc };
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
  return patch;
}
