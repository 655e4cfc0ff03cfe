import { api } from './api.js';

// One validation at a time, owned by the page rather than by a view: the
// user may browse the history while a long QC pass runs, and the result
// must still arrive.

const listeners = new Set();
let current = null;
let lastResult = null;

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

export async function startValidation(body, { fileName }) {
  if (current) return;
  current = { body, fileName, startedAt: Date.now() };
  emit({ type: 'start', run: current });
  try {
    const result = await api.validate(body);
    if (!result.run_id) lastResult = result;
    const run = current;
    current = null;
    emit({ type: 'done', run, result });
  } catch (error) {
    const run = current;
    current = null;
    emit({ type: 'error', run, error });
  }
}
