// Numbers and times as the people at the screen read them.

const NBSP = '\u00a0';

export function timecode(seconds) {
  if (seconds == null || !Number.isFinite(seconds)) return '—';
  const ms = Math.round(Math.max(0, seconds) * 1000);
  const h = Math.floor(ms / 3600000);
  const m = Math.floor((ms % 3600000) / 60000);
  const s = Math.floor((ms % 60000) / 1000);
  const rest = ms % 1000;
  return `${pad(h)}:${pad(m)}:${pad(s)}.${String(rest).padStart(3, '0')}`;
}

// Short clock for the elapsed-time indicator and ticks: 0:07, 12:30, 1:02:03.
export function clock(seconds) {
  const total = Math.max(0, Math.floor(seconds));
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  return h ? `${h}:${pad(m)}:${pad(s)}` : `${m}:${pad(s)}`;
}

function pad(n) {
  return String(n).padStart(2, '0');
}

export function bytes(n) {
  if (n == null || !Number.isFinite(n)) return '—';
  // Steps of 1024, as the certificate counts, so both show one figure.
  const units = ['B', 'KB', 'MB', 'GB', 'TB'];
  let v = n;
  let i = 0;
  while (v >= 1024 && i < units.length - 1) { v /= 1024; i += 1; }
  return i === 0 ? `${v}${NBSP}B` : `${v.toFixed(2)}${NBSP}${units[i]}`;
}

export function bitrate(bps) {
  if (bps == null || !Number.isFinite(bps)) return null;
  if (bps >= 1e6) return `${(bps / 1e6).toFixed(bps >= 1e8 ? 0 : 1)}${NBSP}Mb/s`;
  return `${Math.round(bps / 1000)}${NBSP}kb/s`;
}

// Display rule for measured values: at most three decimals, no trailing zeros.
export function num(v, digits = 3) {
  if (v == null || !Number.isFinite(v)) return '—';
  return String(Number(v.toFixed(digits)));
}

export function withUnit(v, unit, digits) {
  if (v == null || !Number.isFinite(v)) return null;
  return `${num(v, digits)}${NBSP}${unit}`;
}

export function parseTs(ts) {
  if (typeof ts !== 'string') return null;
  // Microseconds are beyond Date's reach; drop them before parsing.
  const d = new Date(ts.replace(/(\.\d{3})\d+/, '$1'));
  return Number.isNaN(d.getTime()) ? null : d;
}

export function dateTime(ts) {
  const d = parseTs(ts);
  if (!d) return typeof ts === 'string' ? ts : '—';
  return d.toLocaleString(undefined, { year: 'numeric', month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit' });
}

export function relative(ts, now = Date.now()) {
  const d = parseTs(ts);
  if (!d) return '—';
  const s = Math.round((now - d.getTime()) / 1000);
  if (s < 45) return 'just now';
  const m = Math.round(s / 60);
  if (m < 60) return `${m}${NBSP}min ago`;
  const h = Math.round(m / 60);
  if (h < 24) return `${h}${NBSP}h ago`;
  const days = Math.round(h / 24);
  if (days < 7) return days === 1 ? 'yesterday' : `${days} days ago`;
  return d.toLocaleDateString(undefined, { year: 'numeric', month: 'short', day: 'numeric' });
}

export function plural(n, one, many = `${one}s`) {
  return `${n} ${n === 1 ? one : many}`;
}

// What people paste: quoted paths from a file manager's "copy as path",
// trailing new lines, file:// addresses from a browser or a terminal.
export function normalizePath(input) {
  let p = String(input ?? '').trim();
  while (p.length >= 2 && ((p[0] === '"' && p.at(-1) === '"') || (p[0] === "'" && p.at(-1) === "'"))) {
    p = p.slice(1, -1).trim();
  }
  if (/^file:\/\//i.test(p)) {
    let rest = p.slice(7);
    if (/^localhost\//i.test(rest)) rest = rest.slice(9);
    try {
      rest = decodeURIComponent(rest);
    } catch {
      // A stray % that is not an escape: keep the text as typed.
    }
    p = rest;
  }
  return p;
}

export function baseName(path) {
  const s = String(path ?? '');
  const parts = s.split(/[\\/]/).filter(Boolean);
  return parts.length ? parts[parts.length - 1] : s;
}

export function titleWords(token) {
  return String(token).toLowerCase().split(/[_\s]+/).filter(Boolean)
    .map((w) => w[0].toUpperCase() + w.slice(1)).join(' ');
}

// The shape a picture is shown in: width times pixel aspect over height,
// named when it is a usual shape ("16:9"), else in three decimals. An
// anamorphic 720×576 frame at pixel aspect 64:45 is 16:9, not its stored
// 1.25. Empty when the size is unknown.
const NAMED_RATIOS = [[1, '1:1'], [1.25, '5:4'], [4 / 3, '4:3'], [1.5, '3:2'], [1.6, '16:10'], [16 / 9, '16:9'],
  [1.85, '1.85:1'], [1.9, '1.90:1'], [2, '2:1'], [2.39, '2.39:1'], [9 / 16, '9:16'], [0.8, '4:5']];
export function displayAspect(width, height, pixelAspect) {
  if (!(Number(width) > 0) || !(Number(height) > 0)) return '';
  const par = Number(pixelAspect) > 0 ? Number(pixelAspect) : 1;
  const shown = (Number(width) * par) / Number(height);
  const named = NAMED_RATIOS.find(([r]) => Math.abs(shown - r) / r < 0.005);
  return named ? named[1] : num(shown);
}
