// A spec's check and a check's result, read from the figures the engine
// serves with them: the requirement texts come from the server (a served
// spec's checks carry `required`), so the detail panel and the report read
// alike.

import { isNotChecked } from './components/status.js';

const SEVERITY = { hard: 'Required', fail: 'Required', recommended: 'Recommended', warn: 'Recommended',
  preferred: 'Preferred', info: 'For information' };

export function severityText(check) {
  const token = typeof check.severity === 'string' && check.severity ? check.severity.toLowerCase() : 'fail';
  return SEVERITY[token] || 'Required';
}

// Loudness windows for the meter, read back from the requirement texts of
// the loudness checks in a report: the fallback for runs stored before
// results kept their bounds.
export function loudnessWindow(required) {
  if (typeof required !== 'string') return null;
  const n = '(-?\\d+(?:\\.\\d+)?)';
  let m = required.match(new RegExp(`^must be ${n} \\w+ ± ${n}$`));
  if (m) return { lo: +m[1] - +m[2], hi: +m[1] + +m[2], target: +m[1] };
  m = required.match(new RegExp(`^must be between ${n} \\w+ and ${n} \\w+$`));
  if (m) return { lo: +m[1], hi: +m[2] };
  m = required.match(new RegExp(`^must be ≥ ${n} \\w+$`));
  if (m) return { lo: +m[1], hi: null };
  m = required.match(new RegExp(`^must be ≤ ${n} \\w+$`));
  if (m) return { lo: null, hi: +m[1] };
  return null;
}

const isNumber = (v) => typeof v === 'number' && Number.isFinite(v);

// The window a result's bounds allow: target ± tolerance, or a range with
// either end open.
export function boundsWindow(bounds) {
  if (!bounds || typeof bounds !== 'object') return null;
  const { target, tolerance, min, max } = bounds;
  if (isNumber(target) && isNumber(tolerance)) return { lo: target - tolerance, hi: target + tolerance, target };
  if (isNumber(min) || isNumber(max)) return { lo: isNumber(min) ? min : null, hi: isNumber(max) ? max : null };
  return null;
}

// The window of one loudness result. One whose value was missing states no
// window, as its row states no requirement; a result stored before `bounds`
// existed is read from its words.
export function resultWindow(r) {
  if (!r || typeof r !== 'object') return null;
  if (!Object.hasOwn(r, 'bounds')) return loudnessWindow(r.required);
  const valueMissing = r.required === 'value expected' && r.actual === 'not set';
  return valueMissing || isNotChecked(r) ? null : boundsWindow(r.bounds);
}

// The track a check addresses, as people count tracks: "audio_tracks.1.codec"
// and "loudness.tracks.1.lra" are on "Track 2", a "*" in their place on
// "Every track"; null for a check on no single track.
export function trackLabel(field) {
  const m = /(?:^|\.)[a-z_]*tracks\.(0|[1-9]\d*|\*)(?:\.|$)/.exec(typeof field === 'string' ? field : '');
  if (!m) return null;
  return m[1] === '*' ? 'Every track' : `Track ${Number(m[1]) + 1}`;
}

// The same label for a result, from its `track` (the index its field names,
// or "*"); a result stored before that key existed is labelled from its field.
export function resultTrackLabel(r) {
  if (!r || typeof r !== 'object') return null;
  if (!Object.hasOwn(r, 'track')) return trackLabel(r.field);
  if (r.track === '*') return 'Every track';
  return Number.isInteger(r.track) && r.track >= 0 ? `Track ${r.track + 1}` : null;
}
