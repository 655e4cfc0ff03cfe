import { api } from './api.js';
import { errorPlace } from './errors.js';

// One validation at a time, owned by the page rather than by a view: the
// user may browse the history while a long QC pass runs, and the result
// must still arrive.

const listeners = new Set();
let current = null;
let lastResult = null;

const POLL_MS = 500;
const CANCEL_RETRY_MS = 300;
const CANCEL_TRIES = 20;

export function onRunner(fn) {
  listeners.add(fn);
  return () => listeners.delete(fn);
}

function emit(event) {
  for (const fn of [...listeners]) fn(event);
}

export function running() {
  return current;
}

// A result that the history could not record (run_id 0) is kept here so
// that the results view can still show it.
export function unrecordedResult() {
  return lastResult;
}

// The token names this validation to the progress and cancel routes. It
// only has to be unique among the validations running on this server, and
// other pages of the same server may be running theirs.
function newJobToken() {
  const bytes = new Uint8Array(16);
  crypto.getRandomValues(bytes);
  return [...bytes].map((b) => b.toString(16).padStart(2, '0')).join('');
}

export async function startValidation(body, { fileName }) {
  if (current) return;
  const job = newJobToken();
  const run = { body: { ...body, job }, fileName, job, startedAt: Date.now(), progress: null, cancelling: false };
  current = run;
  emit({ type: 'start', run });
  poll(run);
  let outcome;
  try {
    const result = await api.validate(run.body);
    if (!result.run_id) lastResult = result;
    outcome = { type: 'done', run, result };
  } catch (error) {
    outcome = { type: isCancelled(error, run) ? 'cancelled' : 'error', run, error };
  }
  current = null;
  emit(outcome);
}

// A stopped validation is the user's own doing, not a failure to report.
// The server says so with its code; one that sends no codes answers 409,
// which only counts when this page asked for the stop.
function isCancelled(error, run) {
  return errorPlace(error) === 'cancelled' || (error?.code == null && error?.status === 409 && run.cancelling);
}

// One progress request at a time, the next one half a second after the
// last answer. A 404 means the server has not registered the job yet or has
// just finished it; either way the validation's own answer decides.
async function poll(run) {
  while (current === run) {
    try {
      const p = await api.progress(run.job);
      if (current !== run) return;
      if (p && typeof p === 'object') {
        const before = run.progress?.fraction ?? 0;
        const fraction = Number.isFinite(p.fraction) ? Math.min(1, Math.max(before, p.fraction)) : before;
        run.progress = {
          stage: typeof p.stage === 'string' ? p.stage : null,
          running: Array.isArray(p.running) ? p.running.filter((r) => typeof r === 'string') : [],
          fraction,
          etaS: Number.isFinite(p.eta_s) ? Math.max(0, p.eta_s) : null,
        };
        emit({ type: 'progress', run });
      }
    } catch {
      // Not started, just ended, or the server busy: the next poll tells.
    }
    await new Promise((resolve) => setTimeout(resolve, POLL_MS));
  }
}

// A cancel that arrives before the server has registered the job is
// answered {"ok": false}; it is tried again while the validation is still
// waiting for its answer.
export async function cancelValidation() {
  const run = current;
  if (!run || run.cancelling) return;
  run.cancelling = true;
  emit({ type: 'cancelling', run });
  for (let tries = 0; tries < CANCEL_TRIES && current === run; tries += 1) {
    try {
      const answer = await api.cancel(run.job);
      if (answer?.ok === true) return;
    } catch {
      break;
    }
    await new Promise((resolve) => setTimeout(resolve, CANCEL_RETRY_MS));
  }
  // The server never took the cancel: let the user try again.
  if (current === run) {
    run.cancelling = false;
    emit({ type: 'progress', run });
  }
}
