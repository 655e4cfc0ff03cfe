import { api, ApiError } from './api.js';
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
const GONE_AFTER_POLLS = 40;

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
  remember(run);
  emit({ type: 'start', run });
  poll(run);
  await settle(run, () => api.validate(run.body));
}

async function settle(run, answer) {
  let outcome;
  try {
    const result = await answer();
    if (!result.run_id) lastResult = result;
    outcome = { type: 'done', run, result };
  } catch (error) {
    // A reload aborts the request: the page that follows reattaches.
    if (unloading) return;
    outcome = { type: isCancelled(error, run) ? 'cancelled' : 'error', run, error };
  }
  forget(run);
  current = null;
  emit(outcome);
}

// ---------- reattaching after a reload ----------

// The running validation's token is kept per tab: a reload finds it and
// follows the validation on the server, which keeps it going for a while
// after its first page went. Another tab has its own storage, so it never
// takes this tab's run for its own.
const SAVED = 'corvane.running.v1';
let unloading = false;
// (Optional calls: the module is also loaded outside a page, by unit tests.)
globalThis.addEventListener?.('pagehide', () => { unloading = true; });
globalThis.addEventListener?.('pageshow', () => { unloading = false; });

function storage() {
  try {
    return window.sessionStorage;
  } catch {
    return null;
  }
}

function remember(run) {
  try {
    storage()?.setItem(SAVED, JSON.stringify({ job: run.job, fileName: run.fileName, path: run.body.path, startedAt: run.startedAt }));
  } catch {
    // Full or refused storage: a reload will then not find the run.
  }
}

// The kept run; undefined when what is kept cannot be read.
function savedRun() {
  try {
    return JSON.parse(storage()?.getItem(SAVED) || 'null');
  } catch {
    return undefined;
  }
}

function forget(run) {
  const saved = savedRun();
  if (saved === undefined || saved?.job === run.job) storage()?.removeItem(SAVED);
}

// Picks up the validation this tab was running before a reload.
export function resumeValidation() {
  const saved = savedRun();
  if (!saved || typeof saved.job !== 'string') return;
  follow({ job: saved.job, path: String(saved.path ?? ''), fileName: String(saved.fileName ?? ''),
    startedAt: Number.isFinite(saved.startedAt) ? saved.startedAt : Date.now() });
}

// Follows a validation that runs on the server without this page's
// request: its progress, then the answer the server kept for it. Another
// tab's validation is followed the same way when the user asks.
export function follow({ job, path, fileName, startedAt }) {
  if (current) return false;
  const run = { body: { path, job }, fileName, job, startedAt, progress: null, cancelling: false, reattached: true };
  current = run;
  remember(run);
  emit({ type: 'start', run });
  settle(run, () => awaitAnswer(run));
  return true;
}

// Reads the progress until the job leaves the server's list; its kept
// answer is then the validation's answer. Reading the progress is also
// what keeps a validation whose page went from being stopped.
async function awaitAnswer(run) {
  let silent = 0;
  for (;;) {
    try {
      applyProgress(run, await api.progress(run.job));
      silent = 0;
    } catch (error) {
      // A server that has gone away takes its validations with it.
      if (error?.status === 0 && ++silent >= GONE_AFTER_POLLS) throw error;
      if (error?.code === 'job_not_found' || (error?.code == null && error?.status === 404)) {
        try {
          return await api.result(run.job);
        } catch (answer) {
          // Registered again in the meantime: still running.
          if (answer?.code !== 'job_running') throw lost(answer);
        }
      }
    }
    await new Promise((resolve) => setTimeout(resolve, POLL_MS));
  }
}

// A job the server no longer knows ended while nobody followed it, or was
// never started: a reload in the moment before the request left.
function lost(error) {
  if (error?.code !== 'job_not_found') return error;
  return new ApiError('The validation was lost when the page reloaded; nothing new is running. Run it again.', 404, { code: 'job_lost' });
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
      applyProgress(run, await api.progress(run.job));
    } catch {
      // Not started, just ended, or the server busy: the next poll tells.
    }
    await new Promise((resolve) => setTimeout(resolve, POLL_MS));
  }
}

function applyProgress(run, p) {
  if (current !== run || !p || typeof p !== 'object') return;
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
