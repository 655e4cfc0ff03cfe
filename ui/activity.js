import { el, replace } from './dom.js';
import { api } from './api.js';
import { relative, dateTime, plural, parseTs } from './format.js';
import { running, follow, onRunner } from './runner.js';
import { popover } from './components/popover.js';

// What runs on the server, whichever page or window started it: a chip in
// the top bar while anything runs, with the list behind it, and the signal
// that a validation has finished, which the History view redraws on. One
// small request every few seconds, and none while the page is hidden.

const POLL_MS = 2000;
const STAGES = {
  probe: 'Reading properties',
  loudness: 'Measuring loudness',
  qc: 'Signal QC',
  specs: 'Checking specs',
};

const listeners = new Set();
let jobs = [];
let finished = null;
let timer = null;
let chip = null;
let panel = null;
let togglePanel = null;

// Calls fn() each time the server says that a validation has finished since
// the last look; returns the function that stops it.
export function onFinished(fn) {
  listeners.add(fn);
  return () => listeners.delete(fn);
}

export function mountActivity(slot) {
  chip = el('button', { type: 'button', class: 'chip jobs-chip', hidden: true, 'aria-expanded': 'false',
    'aria-controls': 'jobs-panel', onclick: () => togglePanel() });
  panel = el('div', { class: 'popover jobs-panel', id: 'jobs-panel', role: 'region', 'aria-label': 'Running validations', hidden: true });
  slot.append(chip, panel);
  togglePanel = popover(chip, panel, renderPanel);
  document.addEventListener('visibilitychange', () => { if (!document.hidden) refresh(); });
  // This page's own run starts and ends between two looks: look at once.
  onRunner((event) => { if (event.type !== 'progress' && event.type !== 'cancelling') refresh(); });
  refresh();
}

async function refresh() {
  clearTimeout(timer);
  timer = null;
  if (document.hidden) return;
  try {
    const answer = await api.jobs();
    if (answer && Array.isArray(answer.jobs)) {
      jobs = answer.jobs.filter((j) => j && typeof j === 'object');
      const before = finished;
      finished = Number.isFinite(answer.finished) ? answer.finished : before;
      render();
      if (before != null && finished !== before) for (const fn of [...listeners]) fn();
    }
  } catch {
    // The server busy or gone: the next look tells.
  }
  clearTimeout(timer);
  timer = setTimeout(refresh, POLL_MS);
}

function render() {
  chip.hidden = jobs.length === 0;
  if (!jobs.length) {
    togglePanel(false);
    return;
  }
  const names = jobs.map((j) => String(j.file ?? ''));
  replace(chip, el('span', { class: 'spinner', 'aria-hidden': 'true' }), `${jobs.length} running`);
  chip.title = names.join('\n');
  chip.setAttribute('aria-label', `${plural(jobs.length, 'validation')} running: ${names.join(', ')}`);
  if (!panel.hidden) renderPanel();
}

function renderPanel() {
  const mine = running()?.job ?? null;
  replace(panel,
    el('h2', { class: 'small-h' }, 'Running validations'),
    el('ul', { class: 'jobs-list' }, jobs.map((j) => jobRow(j, mine))));
}

function jobRow(j, mine) {
  const pct = Number.isFinite(j.fraction) ? Math.floor(Math.min(1, Math.max(0, j.fraction)) * 100) : null;
  const targets = Array.isArray(j.targets) ? j.targets.map(String).join(' · ') : '';
  const started = typeof j.started === 'string' ? j.started : null;
  let action = null;
  if (j.job != null && j.job === mine) {
    action = el('a', { class: 'btn btn-small', href: '#/validate', onclick: () => togglePanel(false) }, 'This page’s run');
  } else if (typeof j.job === 'string' && !mine) {
    // Following it here shows its progress and its result in this page too.
    action = el('button', { type: 'button', class: 'btn btn-small', onclick: () => followJob(j) }, 'Follow here');
  }
  return el('li', { class: 'jobs-row' },
    el('div', { class: 'mono wrap', title: String(j.path ?? '') }, String(j.file ?? '')),
    el('div', { class: 'small' }, [stageWords(j), pct == null ? null : `${pct}\u00a0%`,
      started ? `started ${relative(started)}` : null].filter(Boolean).join(' · ')),
    targets ? el('div', { class: 'small muted' }, targets) : null,
    started ? el('span', { class: 'sr-only' }, ` Started ${dateTime(started)}.`) : null,
    action);
}

// Both decodes run at once: name them both rather than the first.
function stageWords(j) {
  const running = Array.isArray(j.running) ? j.running : [];
  if (j.stage !== 'probe' && running.includes('loudness') && running.includes('qc')) return 'Loudness and signal QC';
  return STAGES[j.stage] || 'Working';
}

function followJob(j) {
  const started = parseTs(j.started);
  if (follow({ job: j.job, path: String(j.path ?? ''), fileName: String(j.file ?? ''),
    startedAt: started ? started.getTime() : Date.now() })) {
    togglePanel(false);
    location.hash = '#/validate';
  }
}
