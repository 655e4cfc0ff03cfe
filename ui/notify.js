// A long validation that ends while the user is elsewhere is announced on
// the desktop. Only the window can do that (the bridge); it also decides
// whether the user is looking at it already, and then stays quiet.
import { onRunner } from './runner.js';
import { hasBridge, bridge } from './bridge.js';
import { verdictOf } from './verdict.js';

export const LONG_RUN_MS = 10000;

export function notice(event, now = Date.now()) {
  if (event.type !== 'done' && event.type !== 'error') return null;
  if (!(now - event.run.startedAt > LONG_RUN_MS)) return null;
  const name = event.run.fileName || 'the file';
  if (event.type === 'error') return { title: 'Validation failed', body: `${name}: ${event.error?.message || 'an error'}` };
  return { title: `Validation finished: ${verdictOf(event.result)}`, body: name };
}

onRunner((event) => {
  const n = hasBridge() ? notice(event) : null;
  if (n) bridge.notify(n.title, n.body).catch(() => {});
});
