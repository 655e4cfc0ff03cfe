// A spec's check in words, before it is run: the same requirement texts the
// results will show, so the detail panel and the report read alike.

function fmt(value, unit) {
  let text;
  if (value == null) text = 'not set';
  else if (typeof value === 'number') text = Number.isInteger(value) ? String(value) : String(Number(value.toFixed(3)));
  else if (typeof value === 'boolean') text = value ? 'True' : 'False';
  else text = String(value);
  return value != null && typeof unit === 'string' && unit ? `${text} ${unit}` : text;
}

export function requirementText(check) {
  const unit = check.unit;
  switch (check.rule) {
    case 'exact':
      return `must be ${fmt(check.value, unit)}`;
    case 'one_of':
      return `must be one of ${(Array.isArray(check.values) ? check.values : []).map((v) => fmt(v, unit)).join(', ')}`;
    case 'range':
      if (check.min != null && check.max != null) return `must be between ${fmt(check.min, unit)} and ${fmt(check.max, unit)}`;
      if (check.min != null) return `must be ≥ ${fmt(check.min, unit)}`;
      return `must be ≤ ${fmt(check.max, unit)}`;
    case 'tolerance':
      return `must be ${fmt(check.target, unit)} ± ${fmt(check.tolerance)}`;
    default:
      return `unknown rule '${check.rule}'`;
  }
}

const SEVERITY = { hard: 'Required', fail: 'Required', recommended: 'Recommended', warn: 'Recommended',
  preferred: 'Preferred', info: 'For information' };

export function severityText(check) {
  const token = typeof check.severity === 'string' && check.severity ? check.severity.toLowerCase() : 'fail';
  return SEVERITY[token] || 'Required';
}

// Loudness windows for the meter, read back from the requirement texts of
// the loudness checks in a report.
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

// The track a check addresses, as people count tracks: "audio_tracks.1.codec"
// and "loudness.tracks.1.lra" are on "Track 2", a "*" in their place on
// "Every track"; null for a check on no single track.
export function trackLabel(field) {
  const m = /(?:^|\.)[a-z_]*tracks\.(0|[1-9]\d*|\*)(?:\.|$)/.exec(typeof field === 'string' ? field : '');
  if (!m) return null;
  return m[1] === '*' ? 'Every track' : `Track ${Number(m[1]) + 1}`;
}
