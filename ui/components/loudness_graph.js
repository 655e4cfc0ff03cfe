import { el, svgEl as svg } from '../dom.js';
import { clock, num } from '../format.js';
import { eventKind } from './timeline.js';

const W = 720;
const H = 220;
const PAD = { l: 44, r: 12, t: 12, b: 26 };
const EVENT_STRIP = 8;

function tickStep(span) {
  const steps = [1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600];
  return steps.find((s) => span / s <= 8) || 7200;
}

// The runs of consecutive measured values, so that a gap below the gate
// breaks the line instead of joining its two sides.
function runs(values) {
  const out = [];
  let cur = [];
  values.forEach((v, i) => {
    if (Number.isFinite(v)) cur.push([i + 1, v]);
    else if (cur.length) { out.push(cur); cur = []; }
  });
  if (cur.length) out.push(cur);
  return out;
}

// Short-term loudness of the programme against time: the target and its
// tolerance as a band, the true peak as a level line, and the QC events
// on the same time axis. `series` is loudness.series; `window` the
// {lo, hi, target} of a loudness check, when there is one.
export function loudnessGraph({ series, duration, window, truePeak, events }) {
  const values = Array.isArray(series?.short_term) ? series.short_term.map((v) => (v == null ? NaN : Number(v))) : [];
  const measured = values.filter(Number.isFinite);
  const qc = (Array.isArray(events) ? events : []).filter((e) => e && Number.isFinite(e.start));
  const span = Math.max(Number(duration) || 0, values.length, 1);
  const levels = [...measured, window?.lo, window?.hi, Number.isFinite(truePeak) ? truePeak : null].filter(Number.isFinite);
  const top = Math.max(0, Math.ceil(Math.max(...levels, -60) / 6) * 6);
  const bottom = Math.min(-36, Math.floor((Math.min(...levels, 0) - 3) / 6) * 6);
  const x = (t) => PAD.l + (Math.min(span, Math.max(0, t)) / span) * (W - PAD.l - PAD.r);
  const y = (v) => PAD.t + ((top - Math.min(top, Math.max(bottom, v))) / (top - bottom)) * (H - PAD.t - PAD.b);

  const grid = [];
  for (let v = bottom; v <= top; v += 6) {
    grid.push(svg('line', { class: 'lg-grid', x1: PAD.l, x2: W - PAD.r, y1: y(v), y2: y(v) }),
      svg('text', { class: 'lg-label', x: PAD.l - 6, y: y(v) + 4, 'text-anchor': 'end' }, String(v)));
  }
  const step = tickStep(span);
  for (let t = 0; t <= span + 1e-9; t += step) {
    grid.push(svg('text', { class: 'lg-label', x: x(t), y: H - 8, 'text-anchor': 'middle' }, clock(t)));
  }
  const band = window && (window.lo != null || window.hi != null)
    ? svg('rect', { class: 'lg-band', x: PAD.l, width: W - PAD.l - PAD.r,
      y: y(window.hi ?? top), height: Math.max(1, y(window.lo ?? bottom) - y(window.hi ?? top)) },
    svg('title', {}, `Target ${window.lo != null ? num(window.lo) : ''} to ${window.hi != null ? num(window.hi) : ''} LUFS`))
    : null;
  const target = window?.target != null
    ? svg('line', { class: 'lg-target', x1: PAD.l, x2: W - PAD.r, y1: y(window.target), y2: y(window.target) }) : null;
  const peak = Number.isFinite(truePeak)
    ? svg('g', { class: 'lg-peak' },
      svg('line', { x1: PAD.l, x2: W - PAD.r, y1: y(truePeak), y2: y(truePeak) }),
      svg('text', { x: W - PAD.r - 4, y: y(truePeak) - 4, 'text-anchor': 'end' }, `true peak ${num(truePeak, 2)} dBTP`))
    : null;
  const marks = qc.map((e) => {
    const hasEnd = Number.isFinite(e.end);
    const label = `${eventKind(e.type)}${e.track ? ` on track ${e.track}` : ''} at ${clock(e.start)}`;
    // A strip along the time axis: a silence of the whole file must not
    // cover the curve it is read against.
    return svg('rect', { class: `lg-ev lg-ev-${e.type}`, x: x(e.start), y: H - PAD.b - EVENT_STRIP,
      width: hasEnd ? Math.max(2, x(e.end) - x(e.start)) : 2, height: EVENT_STRIP }, svg('title', {}, label));
  });
  const lines = runs(values).map((r) => (r.length === 1
    ? svg('circle', { class: 'lg-dot', cx: x(r[0][0]), cy: y(r[0][1]), r: 2 })
    : svg('polyline', { class: 'lg-line', points: r.map(([t, v]) => `${x(t).toFixed(1)},${y(v).toFixed(1)}`).join(' ') })));

  const summary = measured.length
    ? `Short-term loudness over ${clock(span)}: from ${num(Math.min(...measured), 1)} to ${num(Math.max(...measured), 1)} LUFS`
    : 'Short-term loudness: below the gate throughout';
  const chart = svg('svg', { class: 'loudness-graph', viewBox: `0 0 ${W} ${H}`, role: 'img', 'aria-label': summary },
    svg('title', {}, summary), band, grid, target, marks, lines, peak);
  return el('figure', { class: 'lg-figure' }, chart,
    el('figcaption', { class: 'muted small' }, 'Short-term loudness (LUFS, 3 s window) each second',
      window ? ', against the target band' : '', qc.length ? `, with ${qc.length} QC event${qc.length === 1 ? '' : 's'}` : '', '.'));
}
