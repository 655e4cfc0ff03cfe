import { el } from '../../dom.js';
import { api } from '../../api.js';
import { clock, plural } from '../../format.js';
import { showBanner } from '../../banner.js';

const POLL_MS = 700;

// The batch as the server runs it, followed from this page: its status
// line, bar, times and Cancel. The batch lives on the server, so the page
// asks for it at each showing of the view (a reload, or another page, finds
// it there) and polls it while it runs, one request at a time, for the rows
// not yet seen. `onChange(batch)` hears of every new state; null when the
// server no longer knows the batch.
export function build({ onChange }) {
  const bar = el('div', { class: 'bar', role: 'progressbar', 'aria-label': 'Batch progress',
    'aria-valuemin': '0', 'aria-valuemax': '100' }, el('span'));
  const percent = el('span', { class: 'percent' });
  const status = el('p', { class: 'batch-status', role: 'status' });
  const row = el('div', { class: 'progress-row' }, bar, percent);
  const times = el('p', { class: 'small muted batch-times' });
  const cancelBtn = el('button', { type: 'button', class: 'btn btn-small', onclick: cancel,
    title: 'Stop the files in work and skip those waiting; finished files stay recorded' }, 'Cancel');

  // The server's state and every row so far.
  let batch = null;
  let pollTimer = null;
  let ticker = null;
  // Each showing of the view has its own generation: a poll from an earlier
  // one that answers late stops there instead of polling twice. Nothing
  // polls or ticks while the view is not shown.
  let generation = 0;
  let shown = false;

  const running = () => batch?.state === 'running';

  // The batch is taken even when the view was left before the server
  // answered; it is then followed from the next showing on, and false says
  // that there is no view to move the focus in.
  async function start(body) {
    const answer = await api.startBatch(body);
    batch = { job: answer.job, state: 'running', total: 0, done: 0, results: [] };
    render();
    if (!shown) return false;
    poll(generation);
    return true;
  }

  async function poll(gen) {
    clearTimeout(pollTimer);
    pollTimer = null;
    if (gen !== generation || !batch) return;
    const asked = batch;
    try {
      const answer = await api.batch(asked.job, asked.results.length);
      if (batch !== asked || gen !== generation) return;
      merge(answer);
    } catch (err) {
      if (batch !== asked || gen !== generation) return;
      if (err.status === 404) {
        // The server restarted: the batch is gone with it.
        batch = null;
        stopTicker();
        onChange(null);
        showBanner('The batch is no longer known to Corvane; runs it finished are in History.', { kind: 'info' });
        return;
      }
    }
    if (running()) pollTimer = setTimeout(() => poll(gen), POLL_MS);
    else stopTicker();
  }

  function merge(answer) {
    const fresh = Array.isArray(answer.results) ? answer.results : [];
    const since = Number(answer.since) || 0;
    // Rows from where this page stands on; a repeat of rows already shown
    // (a retried request) is skipped.
    const add = fresh.slice(Math.max(0, batch.results.length - since));
    batch = { ...batch, ...answer, results: batch.results.concat(add) };
    render();
  }

  // A reload, or coming back from a run: the server says which batch is
  // current (another page may have started one) and how far it got.
  async function resume() {
    generation += 1;
    shown = true;
    const gen = generation;
    let current = null;
    try {
      current = await api.batch('', 0);
    } catch {
      // No batch yet, or none the server still knows.
    }
    if (gen !== generation) return;
    if (current && current.job !== batch?.job) {
      batch = { job: current.job, results: [] };
      merge(current);
    }
    if (running()) poll(gen);
  }

  async function cancel() {
    if (!running()) return;
    cancelBtn.disabled = true;
    status.textContent = 'Cancelling…';
    try {
      await api.cancel(batch.job);
    } catch (err) {
      showBanner(err.message);
      cancelBtn.disabled = false;
    }
    // The running poll brings the batch's end.
  }

  function render() {
    const total = Number(batch.total) || 0;
    const done = Number(batch.done) || 0;
    const pct = total ? Math.min(100, Math.floor((done / total) * 100)) : null;
    setBar(pct);
    percent.textContent = pct == null ? '' : `${pct}\u00a0%`;
    status.textContent = statusText(batch, done, total);
    cancelBtn.hidden = !running();
    if (!running()) cancelBtn.disabled = false;
    renderTimes();
    if (running() && shown) startTicker();
    else stopTicker();
    onChange(batch);
  }

  function renderTimes() {
    if (!batch) return;
    const elapsed = Number.isFinite(batch.elapsed_s) ? clock(batch.elapsed_s) : null;
    const eta = running() && Number.isFinite(batch.eta_s) ? `about ${clock(Math.ceil(batch.eta_s))} left` : null;
    times.textContent = [elapsed && `${elapsed} elapsed`, eta].filter(Boolean).join(', ');
  }

  function setBar(pct) {
    bar.classList.toggle('indeterminate', pct == null && running());
    bar.firstChild.style.width = pct == null ? '' : `${pct}%`;
    if (pct == null) bar.removeAttribute('aria-valuenow');
    else bar.setAttribute('aria-valuenow', String(pct));
  }

  // Between answers the elapsed time still moves.
  function startTicker() {
    if (ticker) return;
    ticker = setInterval(() => {
      if (batch && Number.isFinite(batch.elapsed_s)) batch.elapsed_s += 1;
      renderTimes();
    }, 1000);
  }

  function stopTicker() {
    clearInterval(ticker);
    ticker = null;
  }

  return {
    status,
    row,
    times,
    cancelBtn,
    start,
    resume,
    running,
    cleanup() {
      generation += 1;
      shown = false;
      clearTimeout(pollTimer);
      pollTimer = null;
      stopTicker();
    },
  };
}

function statusText(batch, done, total) {
  const files = `${done} of ${plural(total, 'file')}`;
  switch (batch.state) {
    case 'running': {
      const work = Array.isArray(batch.running) ? batch.running.length : 0;
      return total ? `Checking: ${files} done${work ? `, ${work} in work` : ''}.` : 'Listing the files…';
    }
    case 'cancelled': return `Cancelled: ${files} done; the rest were not checked.`;
    case 'done': return `Finished: ${plural(total, 'file')} checked.`;
    case 'failed': return `Stopped: ${typeof batch.error === 'string' ? batch.error : 'the batch failed.'}`;
    default: return `${files} done.`;
  }
}
