// The overall verdict is the one the record carries; only a record from
// before it carried one is judged from its reports.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { verdictOf } from '../../../ui/verdict.js';

const reports = (...overalls) => overalls.map((overall) => ({ overall }));

test('the recorded verdict is read, even where the reports would say otherwise', () => {
  assert.equal(verdictOf({ verdict: 'PASS', reports: reports('FAIL') }), 'PASS');
  assert.equal(verdictOf({ verdict: 'WARN', reports: [] }), 'WARN');
  assert.equal(verdictOf({ verdict: 'FAIL' }), 'FAIL');
});

test('without one, the worst target decides and INFO lowers nothing', () => {
  const rows = [
    [reports('PASS', 'WARN', 'FAIL'), 'FAIL'],
    [reports('WARN', 'PASS'), 'WARN'],
    [reports('INFO', 'PASS'), 'PASS'],
    [reports('INFO'), 'PASS'],
    [[], 'PASS'],
    [[null, { overall: 'WARN' }], 'WARN'],
  ];
  for (const [list, verdict] of rows) {
    for (const missing of [undefined, null, '', 5]) {
      assert.equal(verdictOf({ verdict: missing, reports: list }), verdict, `${JSON.stringify(list)} with verdict ${missing}`);
    }
  }
  assert.equal(verdictOf({}), 'PASS');
  assert.equal(verdictOf({ reports: 'not a list' }), 'PASS');
  assert.equal(verdictOf(null), 'PASS');
});
