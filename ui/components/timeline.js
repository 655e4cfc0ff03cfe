import { el, replace } from '../dom.js';
import { timecode, clock, num, plural, displayAspect } from '../format.js';
import { thumbUrl, frameUrl } from '../api.js';
import { openDialog } from './dialog.js';

// Each event type with its lane's name, the name of one event, and the
// analysis of the record's `options` that must have run for its lane to be
// drawn (none for the detectors every pass runs). A run stored before the
// analyses existed has no `options`, so it gets today's three lanes only.
const TYPES = [
  { type: 'black', lane: 'Black' },
  { type: 'freeze', lane: 'Freeze' },
  { type: 'silence', lane: 'Silence', perTrack: 'all' },
  { type: 'out_of_range', lane: 'Out of range', analysis: 'levels' },
  { type: 'out_of_gamut', lane: 'Out of gamut', analysis: 'levels' },
  { type: 'flash', lane: 'Flashing', analysis: 'pse' },
  { type: 'red_flash', lane: 'Red flashing', analysis: 'pse' },
  { type: 'pattern', lane: 'Patterns', kind: 'Pattern', analysis: 'pse' },
  { type: 'active_picture', lane: 'Active picture', analysis: 'active_picture' },
  { type: 'out_of_phase', lane: 'Phase', kind: 'Out of phase', analysis: 'audio_checks', perTrack: 'stereo' },
];

// What one event is called in words, for labels elsewhere too (the
// loudness graph marks the same events).
export function eventKind(type) {
  const t = TYPES.find((x) => x.type === type);
  return t ? t.kind || t.lane : String(type);
}

// The lanes a run's record asks for: [type, label, track]. Several audio
// tracks give a silence lane each, and several stereo tracks a phase lane
// each; phase is measured on stereo tracks only, so a run without one has
// no phase lane.
export function laneList({ audioTracks, options, stereoTracks }) {
  const ran = options && typeof options === 'object' ? options : {};
  const lanes = [];
  for (const t of TYPES) {
    if (t.analysis && ran[t.analysis] !== true) continue;
    let tracks = null;
    if (t.perTrack === 'all') {
      const n = Number.isInteger(audioTracks) ? audioTracks : 0;
      if (n >= 2) tracks = Array.from({ length: n }, (_, i) => i + 1);
    } else if (t.perTrack === 'stereo' && Array.isArray(stereoTracks)) {
      if (!stereoTracks.length) continue;
      if (stereoTracks.length >= 2) tracks = stereoTracks;
    }
    if (tracks) for (const n of tracks) lanes.push([t.type, `${t.lane} · track ${n}`, n]);
    else lanes.push([t.type, t.lane]);
  }
  return lanes;
}

// Tick spacing that gives five to ten labelled ticks over any duration,
// from a few seconds to a feature.
function tickStep(duration) {
  const steps = [0.5, 1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600];
  return steps.find((s) => duration / s <= 10) || 7200;
}

function describe(ev, timecodeOf) {
  const d = describeTimes(ev);
  // The file's own timecode beside the seconds, where the file has one.
  const tcStart = timecodeOf(ev.start);
  if (tcStart) {
    const tcEnd = Number.isFinite(ev.end) ? timecodeOf(ev.end) : null;
    d.lines.push(tcEnd ? `TC ${tcStart} → ${tcEnd}` : `TC ${tcStart}`);
    d.label += `, timecode ${tcStart}`;
  }
  const fig = figure(ev);
  if (fig) {
    d.lines.push(fig);
    d.label += `, ${fig}`;
  }
  return d;
}

// The figure an event of the signal analyses carries, in words; null for
// the detectors' events, which carry none.
function figure(ev) {
  const n = (v) => Number.isFinite(v);
  switch (ev.type) {
    case 'out_of_range':
    case 'out_of_gamut':
      return n(ev.worst_pct) ? `worst ${num(ev.worst_pct, 2)} % of the picture` : null;
    case 'flash':
    case 'red_flash':
      return n(ev.flashes) ? `${plural(ev.flashes, 'flash', 'flashes')} in one second at most` : null;
    case 'active_picture':
      if (!n(ev.width) || !n(ev.height)) return null;
      return `active picture ${ev.width} × ${ev.height}${n(ev.aspect) ? ` (${displayAspect(ev.aspect, 1, 1)})` : ''}`;
    case 'out_of_phase':
      return Number.isInteger(ev.track) ? `track ${ev.track}` : null;
    default:
      return null;
  }
}

function describeTimes(ev) {
  const kind = eventKind(ev.type);
  if (Number.isFinite(ev.end)) {
    return { title: kind, lines: [`${timecode(ev.start)} → ${timecode(ev.end)}`, `${num(ev.duration ?? ev.end - ev.start)} s long`],
      label: `${kind} from ${timecode(ev.start)} to ${timecode(ev.end)}, ${num(ev.duration ?? ev.end - ev.start)} seconds` };
  }
  return { title: kind, lines: [`starts ${timecode(ev.start)}`, 'end not reported'],
    label: `${kind} starting at ${timecode(ev.start)}` };
}

// The QC events drawn to scale over the file's duration, one lane per
// detector, with a lazily loaded frame for each event underneath.
// `options` is the record's list of the analyses that ran, `stereoTracks`
// the tracks the sound checks measured phase on, `pse` the flashing
// figures (for the flash-rate lane).
export function timeline({ duration, events, runId, hasVideo, aspect, audioTracks, options, stereoTracks, pse, timecodeOf = () => null }) {
  const list = (Array.isArray(events) ? events : []).filter((e) => e && Number.isFinite(e.start));
  const span = Math.max(Number(duration) || 0, ...list.map((e) => (Number.isFinite(e.end) ? e.end : e.start)), 0.001);
  const pct = (t) => `${Math.min(100, Math.max(0, (t / span) * 100))}%`;
  const tip = el('div', { class: 'tl-tip', role: 'presentation', hidden: true });
  const thumbs = new Map();

  const laneDefs = laneList({ audioTracks, options, stereoTracks });
  const laneTypes = laneDefs.map(([type]) => type);
  const lanes = laneDefs.map(([type, label, onTrack]) => {
    const mine = list.filter((e) => e.type === type && (onTrack == null || (e.track ?? 1) === onTrack));
    const track = el('div', { class: 'tl-track' });
    for (const ev of mine) {
      const d = describe(ev, timecodeOf);
      const hasEnd = Number.isFinite(ev.end);
      const node = el('button', {
        type: 'button', class: ['tl-ev', `ev-${type}`, !hasEnd && 'tl-point'], 'aria-label': d.label,
        style: { left: pct(ev.start), width: hasEnd ? `max(3px, calc(${pct(ev.end)} - ${pct(ev.start)}))` : '' },
        onmouseenter: () => showTip(node, d, ev), onmouseleave: hideTip, onfocus: () => showTip(node, d, ev), onblur: hideTip,
        onclick: () => { const fig = thumbs.get(ev); if (fig) { fig.scrollIntoView({ block: 'nearest', inline: 'center' }); fig.querySelector('button')?.focus(); } },
      });
      track.append(node);
    }
    return el('div', { class: 'tl-lane' },
      el('span', { class: 'tl-lane-label' }, label, el('span', { class: 'tl-lane-count' }, String(mine.length))),
      track);
  });
  const rate = options?.pse === true && pse && typeof pse === 'object' ? flashRateLane(pse, pct, timecodeOf) : null;
  if (rate) {
    const after = lanes.findLastIndex((_, i) => ['flash', 'red_flash', 'pattern'].includes(laneTypes[i]));
    lanes.splice(after + 1, 0, rate);
  }

  const step = tickStep(span);
  const ticks = [];
  for (let t = 0; t <= span + 1e-9; t += step) {
    ticks.push(el('span', { class: 'tl-tick', style: { left: pct(t) } }, el('span', { class: 'tl-tick-label' }, step < 1 ? num(t) + ' s' : clock(t))));
  }

  const withFrames = runId > 0 && hasVideo;
  const frameHeight = String(Math.round(160 / (aspect > 0 ? aspect : 16 / 9)));
  const previewOf = (ev) => (Number.isFinite(ev.preview_t) ? ev.preview_t : ev.start);

  // The tip shows the event's frame too, so that a finding can be judged
  // without leaving the lane; it is the strip's own picture, from the cache.
  function showTip(node, d, ev) {
    const frame = withFrames ? el('img', { class: 'tl-tip-frame', src: thumbUrl(runId, previewOf(ev)), alt: '', width: '160', height: frameHeight }) : null;
    frame?.addEventListener('error', () => frame.remove(), { once: true });
    replace(tip, frame, el('strong', {}, d.title), ...d.lines.map((l) => el('span', { class: 'mono' }, l)));
    tip.hidden = false;
    const box = node.getBoundingClientRect();
    const host = wrap.getBoundingClientRect();
    const x = Math.min(Math.max(box.left + box.width / 2 - host.left, 90), host.width - 90);
    tip.style.left = `${x}px`;
    tip.style.top = `${box.top - host.top}px`;
  }
  function hideTip() {
    tip.hidden = true;
  }

  const wrap = el('div', { class: 'timeline', role: 'group', 'aria-label': `Events over the ${timecode(span)} of the file` },
    el('div', { class: 'tl-lanes' }, lanes),
    el('div', { class: 'tl-axis', 'aria-hidden': 'true' }, el('span', { class: 'tl-lane-label' }), el('div', { class: 'tl-ticks' }, ticks)),
    tip);

  let strip = null;
  if (withFrames && list.length) {
    strip = el('ol', { class: 'thumbs', 'aria-label': 'Frames at the events' }, list.map((ev) => {
      const d = describe(ev, timecodeOf);
      const t = previewOf(ev);
      const src = thumbUrl(runId, t);
      const img = el('img', { src, alt: `Frame at ${timecode(t)}`, loading: 'lazy', decoding: 'async', width: '160',
        height: frameHeight });
      img.addEventListener('error', () => img.replaceWith(el('span', { class: 'thumb-missing' }, 'No frame: the file may have moved')), { once: true });
      const fig = el('li', { class: 'thumb' },
        el('button', { type: 'button', class: 'thumb-btn', 'aria-label': `Enlarge the frame of ${d.label}`,
          onclick: () => enlarge(runId, d, t) }, img),
        el('span', { class: ['thumb-cap', `cap-${ev.type}`] }, el('span', { class: 'dot', 'aria-hidden': 'true' }), d.title, ' ',
          el('span', { class: 'mono' }, timecode(ev.start)),
          timecodeOf(ev.start) ? el('span', { class: 'mono thumb-tc' }, ` TC ${timecodeOf(ev.start)}`) : null));
      thumbs.set(ev, fig);
      return fig;
    }));
  }
  return el('div', { class: 'tl-wrap' }, wrap, strip);
}

// Flashes per second over the programme as bars on the events' time axis,
// with the limit a second may hold marked across; the bars over it are the
// seconds the flashing lane shows as events.
const FLASH_LIMIT = 3;

function flashRateLane(pse, pct, timecodeOf) {
  const seconds = (Array.isArray(pse.flash_seconds) ? pse.flash_seconds : [])
    .filter((s) => Array.isArray(s) && Number.isFinite(s[0]) && Number.isFinite(s[1]) && s[1] > 0);
  const most = seconds.reduce((best, s) => (s[1] > best[1] ? s : best), [null, 0]);
  const top = Math.max(most[1], FLASH_LIMIT + 1);
  const height = (v) => `${Math.min(100, (v / top) * 100)}%`;
  let summary;
  if (most[0] == null) {
    summary = 'No flashes found';
  } else {
    const tc = timecodeOf(most[0]);
    summary = `Most flashes in one second: ${most[1]} at ${timecode(most[0])}${tc ? ` (timecode ${tc})` : ''}`;
  }
  summary += `; the limit is ${FLASH_LIMIT} a second`;
  const over = seconds.filter((s) => s[1] > FLASH_LIMIT).length;
  if (over) summary += `, exceeded in ${plural(over, 'second')}`;
  const bars = seconds.map(([t, n]) => el('span', { class: ['tl-bar', n > FLASH_LIMIT && 'over'],
    style: { left: pct(t), width: `max(2px, calc(${pct(t + 1)} - ${pct(t)}))`, height: height(n) } }));
  return el('div', { class: 'tl-lane tl-rate' },
    el('span', { class: 'tl-lane-label' }, 'Flashes / s'),
    el('div', { class: 'tl-track tl-rate-track', role: 'img', 'aria-label': summary, title: summary },
      bars,
      el('span', { class: 'tl-limit', style: { bottom: height(FLASH_LIMIT) } },
        el('span', { class: 'tl-limit-label' }, String(FLASH_LIMIT)))));
}

// The enlarged frame is fetched at the picture's own size: the thumbnail
// scaled up would show no more than the thumbnail.
function enlarge(runId, d, t) {
  openDialog({
    title: `${d.title} · ${timecode(t)}`,
    className: 'dialog-image',
    body: [el('img', { src: frameUrl(runId, t), alt: `Frame at ${timecode(t)}`, class: 'big-frame' }), el('p', { class: 'muted small' }, d.lines.join(' · '))],
  });
}
