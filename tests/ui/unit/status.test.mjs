// A check skipped for want of its value is counted as not checked, never as
// a pass, in runs stored before that count too.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { reportCounts, sumCounts, countsText, shownStatus } from '../../../ui/components/status.js';

const skipped = { status: 'PASS', required: 'optional', actual: 'not present' };
const passed = { status: 'PASS', required: 'must be 0', actual: '0' };

test('the counts of new and old reports alike', () => {
  const rows = [
    // Stored before the count: the skipped row was among the passes.
    [{ counts: { PASS: 2, FAIL: 1, WARN: 0, INFO: 0 }, results: [skipped, passed] }, '1 pass · 1 fail · 1 not checked'],
    [{ counts: { PASS: 1, FAIL: 0, WARN: 0, INFO: 0, NOT_CHECKED: 1 }, results: [skipped, passed] }, '1 pass · 1 not checked'],
    [{ counts: { PASS: 1 }, results: 'odd' }, '1 pass'],
    [{ results: [skipped] }, '1 not checked'],
    [null, 'no checks'],
  ];
  for (const [report, text] of rows) assert.equal(countsText(reportCounts(report)), text, JSON.stringify(report));
  assert.deepEqual(sumCounts([rows[0][0], rows[1][0]]), { PASS: 2, FAIL: 1, WARN: 0, INFO: 0, NOT_CHECKED: 2 });
});

test('only a skipped PASS is shown as not checked', () => {
  assert.equal(shownStatus(skipped), 'NOT_CHECKED');
  assert.equal(shownStatus(passed), 'PASS');
  assert.equal(shownStatus({ ...skipped, status: 'WARN' }), 'WARN');
  assert.equal(shownStatus({ status: 'WARN', required: 'value expected', actual: 'not set' }), 'WARN');
});
