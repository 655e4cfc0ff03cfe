import { el, replace } from '../../dom.js';
import { store, prefs } from '../../store.js';
import { clock, plural } from '../../format.js';
import { cancelValidation, running, onRunner } from '../../runner.js';
import { build as buildSwitches } from '../../targets/switches.js';

const STAGE_WORDS = {
  probe: 'Reading the file’s properties',
  loudness: 'Measuring loudness',
  qc: 'Decoding for signal QC',
  specs: 'Checking the specs',
};

// The analysis switches, Run, and the running validation: its status card
// in the side column and, below the two-column width, the run bar.
export function build({ onRun }) {
  const switches = buildSwitches();
  const runBtn = el('button', { type: 'button', class: 'btn btn-primary btn-run', onclick: onRun }, 'Run validation');
  const runNote = el('p', { class: 'run-note small', role: 'status', hidden: true });

  const statusFile = el('span', { class: 'mono wrap' });
  const stage = el('p', { class: 'stage' });
  const bar = el('div', { class: 'bar', role: 'progressbar', 'aria-label': 'Validation progress',
    'aria-valuemin': '0', 'aria-valuemax': '100' }, el('span'));
  const percent = el('span', { class: 'percent' });
  const times = el('span');
  const cancelBtn = el('button', { type: 'button', class: 'btn btn-small', onclick: cancelValidation,
    title: 'Stop this validation (Esc); nothing is recorded' }, 'Cancel');
  // Only the file and the stage are announced: the percent and the clock
  // change too often to be read out.
  const status = el('div', { class: 'run-status', tabindex: '-1', hidden: true, onkeydown: escapeCancels },
    el('div', { role: 'status' },
      el('div', { class: 'status-line' }, el('span', { class: 'spinner', 'aria-hidden': 'true' }),
        el('strong', {}, 'Validating '), statusFile),
      stage),
    el('div', { class: 'progress-row' }, bar, percent),
    el('p', { class: 'small muted' }, times),
    el('div', { class: 'status-foot' }, el('p', { class: 'hint' }, 'You can browse the history meanwhile.'), cancelBtn));

  // Below the two-column width the side card ends up far down the page; a
  // slim bar at the bottom keeps Run in reach while targets are picked, and
  // the progress and Cancel while a validation runs.
  const dockSummary = el('span', { class: 'dock-summary' });
  const dockBar = el('span', { class: 'dock-bar', 'aria-hidden': 'true', hidden: true }, el('span'));
  const dockRun = el('button', { type: 'button', class: 'btn btn-primary', onclick: onRun }, 'Run validation');
  const dockCancel = el('button', { type: 'button', class: 'btn', hidden: true, onclick: cancelValidation }, 'Cancel');
  const dock = el('div', { class: 'run-dock', tabindex: '-1', onkeydown: escapeCancels }, dockBar, dockSummary, dockRun, dockCancel);

  const node = el('div', { class: 'run-controls' },
    switches.node,
    runBtn, runNote, status);

  let ticker = null;
  let cancelledNote = false;

  function renderDock() {
    const chosen = prefs();
    const n = chosen.library.length + chosen.saved.length + chosen.compose.length;
    const now = running();
    if (now) {
      const pct = percentOf(now.progress);
      replace(dockSummary, el('span', { class: 'spinner', 'aria-hidden': 'true' }),
        el('span', { class: 'dock-file' }, now.fileName || now.body.path),
        el('span', { class: 'dock-progress' }, [stageWords(now), pct == null ? null : `${pct}\u00a0%`,
          timesText(now)].filter(Boolean).join(' · ')));
      setBar(dockBar, pct);
    } else {
      const summary = [n ? plural(n, 'target') : 'No target yet', chosen.loudness && 'loudness', chosen.qc && 'QC',
        chosen.audioLayout !== 'auto' && `audio ${chosen.audioLayout}`];
      dockSummary.textContent = `${cancelledNote ? 'Validation cancelled. ' : ''}${summary.filter(Boolean).join(' · ')}`;
    }
    dockSummary.classList.toggle('is-running', !!now);
    dockBar.hidden = !now;
    dockRun.hidden = !!now;
    dockCancel.hidden = !now;
    dockCancel.disabled = !!now?.cancelling;
  }

  function escapeCancels(event) {
    if (event.key !== 'Escape' || !running()) return;
    event.preventDefault();
    event.stopPropagation();
    cancelValidation();
  }

  function renderProgress(run) {
    const pct = percentOf(run.progress);
    stage.textContent = stageWords(run);
    percent.textContent = pct == null ? '' : `${pct}\u00a0%`;
    times.textContent = timesText(run);
    setBar(bar, pct);
    // A disabled button drops the focus; its card keeps it, so the keyboard
    // stays where it was.
    const active = document.activeElement;
    if (run.cancelling && (active === cancelBtn || active === dockCancel)) (active === cancelBtn ? status : dock).focus({ preventScroll: true });
    cancelBtn.disabled = run.cancelling;
    renderDock();
  }

  function showRunning(run) {
    cancelledNote = false;
    runNote.hidden = true;
    runBtn.hidden = true;
    statusFile.textContent = run.fileName || run.body.path;
    status.hidden = false;
    renderProgress(run);
    // In two columns the card takes Run's place, which may sit at the
    // window's lower edge; below that width the run bar shows the progress.
    if (node.isConnected && getComputedStyle(dock).display === 'none') status.scrollIntoView({ block: 'nearest' });
    clearInterval(ticker);
    ticker = setInterval(() => renderProgress(run), 1000);
  }

  function stopRunning() {
    clearInterval(ticker);
    ticker = null;
    // The Cancel button the user pressed is about to vanish; Run takes the
    // focus rather than the page.
    const hadFocus = status.contains(document.activeElement) || dock.contains(document.activeElement);
    status.hidden = true;
    runBtn.hidden = false;
    renderDock();
    if (hadFocus && node.isConnected) focusRun();
  }

  function focusStatus() {
    (getComputedStyle(dock).display === 'none' ? status : dock).focus({ preventScroll: true });
  }

  function focusRun() {
    (getComputedStyle(runBtn).display === 'none' ? dockRun : runBtn).focus();
  }

  onRunner((event) => {
    if (event.type === 'start') {
      showRunning(event.run);
      // Run vanishes; the card that replaces it takes the focus, so that Esc
      // cancels at once, as Cancel's tooltip says.
      if (node.isConnected) focusStatus();
    } else if (event.type === 'progress' || event.type === 'cancelling') renderProgress(event.run);
    else if (event.type === 'cancelled') {
      cancelledNote = true;
      runNote.textContent = 'Validation cancelled. Nothing was recorded; your choices are kept.';
      runNote.hidden = false;
      stopRunning();
    } else if (event.type === 'done' || event.type === 'error') {
      stopRunning();
    }
  });
  store.watch(['library', 'saved', 'compose', 'loudness', 'qc', 'audioLayout'], renderDock);

  renderDock();
  const now = running();
  if (now) showRunning(now);
  return { node, dock, focusRun, cleanup: () => {} };
}

function stageWords(run) {
  if (run.cancelling) return 'Cancelling…';
  if (!run.progress) return 'Starting…';
  // Both decodes run at once: name them both rather than the first.
  const running = run.progress.running || [];
  if (run.progress.stage !== 'probe' && running.includes('loudness') && running.includes('qc')) return 'Loudness and signal QC';
  return STAGE_WORDS[run.progress.stage] || 'Working…';
}

// Floored, so 100 % is never shown while the specs are still being checked.
function percentOf(progress) {
  return progress ? Math.min(100, Math.floor(progress.fraction * 100)) : null;
}

function timesText(run) {
  const elapsed = clock((Date.now() - run.startedAt) / 1000);
  const eta = run.progress?.etaS;
  return eta == null ? `${elapsed} elapsed` : `${elapsed} elapsed, about ${clock(Math.ceil(eta))} left`;
}

// Until the first report the bar only says that something is happening.
function setBar(bar, pct) {
  bar.classList.toggle('indeterminate', pct == null);
  bar.firstChild.style.width = pct == null ? '' : `${pct}%`;
  if (bar.getAttribute('role') !== 'progressbar') return;
  if (pct == null) bar.removeAttribute('aria-valuenow');
  else bar.setAttribute('aria-valuenow', String(pct));
}
