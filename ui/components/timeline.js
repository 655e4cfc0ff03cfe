import { el, replace } from '../dom.js';
import { timecode, clock, num } from '../format.js';
import { thumbUrl, frameUrl } from '../api.js';
import { openDialog } from './dialog.js';

const LANES = [
  ['black', 'Black'],
  ['freeze', 'Freeze'],
  ['silence', 'Silence'],
];

// A file of several audio tracks gets a silence lane per track.
function laneList(audioTracks) {
  const n = Number.isInteger(audioTracks) ? audioTracks : 0;
  if (n < 2) return LANES;
  const silence = [];
  for (let t = 1; t <= n; t++) silence.push(['silence', `Silence · track ${t}`, t]);
  return [...LANES.filter(([type]) => type !== 'silence'), ...silence];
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
  return d;
}

function describeTimes(ev) {
  const kind = LANES.find(([k]) => k === ev.type)?.[1] || String(ev.type);
  if (Number.isFinite(ev.end)) {
    return { title: kind, lines: [`${timecode(ev.start)} → ${timecode(ev.end)}`, `${num(ev.duration ?? ev.end - ev.start)} s long`],
      label: `${kind} from ${timecode(ev.start)} to ${timecode(ev.end)}, ${num(ev.duration ?? ev.end - ev.start)} seconds` };
  }
  return { title: kind, lines: [`starts ${timecode(ev.start)}`, 'end not reported'],
    label: `${kind} starting at ${timecode(ev.start)}` };
}

// The QC events drawn to scale over the file's duration, one lane per
// detector, with a lazily loaded frame for each event underneath.
export function timeline({ duration, events, runId, hasVideo, aspect, audioTracks, timecodeOf = () => null }) {
  const list = (Array.isArray(events) ? events : []).filter((e) => e && Number.isFinite(e.start));
  const span = Math.max(Number(duration) || 0, ...list.map((e) => (Number.isFinite(e.end) ? e.end : e.start)), 0.001);
  const pct = (t) => `${Math.min(100, Math.max(0, (t / span) * 100))}%`;
  const tip = el('div', { class: 'tl-tip', role: 'presentation', hidden: true });
  const thumbs = new Map();

  const lanes = laneList(audioTracks).map(([type, label, onTrack]) => {
    const mine = list.filter((e) => e.type === type && (onTrack == null || (e.track ?? 1) === onTrack));
    const track = el('div', { class: 'tl-track' });
    for (const ev of mine) {
      const d = describe(ev, timecodeOf);
      const hasEnd = Number.isFinite(ev.end);
      const node = el('button', {
        type: 'button', class: ['tl-ev', `ev-${type}`, !hasEnd && 'tl-point'], 'aria-label': d.label,
        style: { left: pct(ev.start), width: hasEnd ? `max(3px, calc(${pct(ev.end)} - ${pct(ev.start)}))` : '' },
        onmouseenter: () => showTip(node, d), onmouseleave: hideTip, onfocus: () => showTip(node, d), onblur: hideTip,
        onclick: () => { const fig = thumbs.get(ev); if (fig) { fig.scrollIntoView({ block: 'nearest', inline: 'center' }); fig.querySelector('button')?.focus(); } },
      });
      track.append(node);
    }
    return el('div', { class: 'tl-lane' },
      el('span', { class: 'tl-lane-label' }, label, el('span', { class: 'tl-lane-count' }, String(mine.length))),
      track);
  });

  const step = tickStep(span);
  const ticks = [];
  for (let t = 0; t <= span + 1e-9; t += step) {
    ticks.push(el('span', { class: 'tl-tick', style: { left: pct(t) } }, el('span', { class: 'tl-tick-label' }, step < 1 ? num(t) + ' s' : clock(t))));
  }

  function showTip(node, d) {
    replace(tip, el('strong', {}, d.title), ...d.lines.map((l) => el('span', { class: 'mono' }, l)));
    tip.hidden = false;
    const box = node.getBoundingClientRect();
    const host = wrap.getBoundingClientRect();
    const x = Math.min(Math.max(box.left + box.width / 2 - host.left, 70), host.width - 70);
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
  if (runId > 0 && hasVideo && list.length) {
    strip = el('ol', { class: 'thumbs', 'aria-label': 'Frames at the events' }, list.map((ev) => {
      const d = describe(ev, timecodeOf);
      const t = Number.isFinite(ev.preview_t) ? ev.preview_t : ev.start;
      const src = thumbUrl(runId, t);
      const img = el('img', { src, alt: `Frame at ${timecode(t)}`, loading: 'lazy', decoding: 'async', width: '160',
        height: String(Math.round(160 / (aspect > 0 ? aspect : 16 / 9))) });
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

// The enlarged frame is fetched at the picture's own size: the thumbnail
// scaled up would show no more than the thumbnail.
function enlarge(runId, d, t) {
  openDialog({
    title: `${d.title} · ${timecode(t)}`,
    className: 'dialog-image',
    body: [el('img', { src: frameUrl(runId, t), alt: `Frame at ${timecode(t)}`, class: 'big-frame' }), el('p', { class: 'muted small' }, d.lines.join(' · '))],
  });
}
