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

// Facts said in words, as the engine says them: a boolean of these fields,
// and sets of tool values that mean one thing.
const BOOLEAN_WORDS = {
  has_alpha: ['must have an alpha channel', 'must not have an alpha channel'],
  mastering_display: ['must carry mastering-display metadata', 'must not carry mastering-display metadata'],
  audio_clipping_suspected: ['must be clipped', 'must not be clipped'],
  silent: ['must be silent', 'must not be silent'],
  closed_captions: ['must carry closed captions', 'must not carry closed captions'],
  cover_art: ['must have cover art', 'must not have cover art'],
};

const SET_WORDS = [
  ['field_order', ['bb', 'bt', 'tb', 'tt'], 'must be interlaced, top or bottom field first'],
  ['field_order', ['bb', 'tt'], 'must be interlaced, top or bottom field first'],
  ['field_order', ['bt', 'tt'], 'must be interlaced, top field first'],
  ['field_order', ['bb', 'tb'], 'must be interlaced, bottom field first'],
  ['field_order', ['tt'], 'must be interlaced, top field first'],
  ['field_order', ['bb'], 'must be interlaced, bottom field first'],
  ['color_range', ['tv'], 'must be limited (legal) range'],
];

function requirementWords(check) {
  const field = typeof check.field === 'string' ? check.field : '';
  const tail = field.slice(field.lastIndexOf('.') + 1);
  let operands;
  if (check.rule === 'exact') {
    if (typeof check.value === 'boolean') {
      const words = Object.hasOwn(BOOLEAN_WORDS, tail) ? BOOLEAN_WORDS[tail] : null;
      return words ? words[check.value ? 0 : 1] : null;
    }
    if (typeof check.value !== 'string') return null;
    operands = [check.value];
  } else if (check.rule === 'one_of') {
    if (!Array.isArray(check.values) || !check.values.length || !check.values.every((v) => typeof v === 'string')) return null;
    operands = check.values;
  } else {
    return null;
  }
  const set = [...new Set(operands.map((v) => v.trim().toLowerCase()))].sort();
  const hit = SET_WORDS.find(([t, values]) => t === tail && values.length === set.length && values.every((v, i) => v === set[i]));
  return hit ? hit[2] : null;
}

export function requirementText(check) {
  const unit = check.unit;
  const words = requirementWords(check);
  if (words) return words;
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
