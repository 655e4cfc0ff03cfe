// Which ends of a validation are worth a desktop notification: only one that
// took longer than ten seconds, finished or failed, never a cancel.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { notice, LONG_RUN_MS } from '../../../ui/notify.js';

test('a long validation that ends is announced with its verdict or error; the rest is not', () => {
  const now = 1_000_000;
  const run = (ms) => ({ fileName: 'Take 1.MOV', startedAt: now - ms });
  const rows = [
    [{ type: 'done', run: run(LONG_RUN_MS + 1), result: { verdict: 'FAIL' } }, { title: 'Validation finished: FAIL', body: 'Take 1.MOV' }],
    [{ type: 'done', run: run(60000), result: { reports: [{ overall: 'WARN' }] } }, { title: 'Validation finished: WARN', body: 'Take 1.MOV' }],
    [{ type: 'error', run: run(60000), error: new Error('ffprobe failed') }, { title: 'Validation failed', body: 'Take 1.MOV: ffprobe failed' }],
    [{ type: 'done', run: run(LONG_RUN_MS), result: { verdict: 'PASS' } }, null],
    [{ type: 'done', run: run(500), result: { verdict: 'PASS' } }, null],
    [{ type: 'cancelled', run: run(60000) }, null],
    [{ type: 'progress', run: run(60000) }, null],
    [{ type: 'start', run: run(60000) }, null],
  ];
  for (const [event, expected] of rows) assert.deepEqual(notice(event, now), expected, JSON.stringify(event));
});
