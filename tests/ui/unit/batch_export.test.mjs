// A batch's exports: CSV that a spreadsheet reads back cell for cell (and
// never runs as a formula), and the file name they are offered under.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { batchCsv, batchJson, batchFileStem } from '../../../ui/batch_export.js';

const row = (over) => ({ path: '/d/a.mov', file_name: 'a.mov', verdict: 'PASS', counts: { PASS: 3, FAIL: 0, WARN: 1 },
  first_failure: null, run_id: 7, error: null, ...over });

test('one CSV line per file, every awkward cell quoted or kept as text', () => {
  const rows = [
    [row(), 'a.mov,/d/a.mov,PASS,3,1,0,0,,7,,0'],
    [row({ counts: { PASS: 3, WARN: 1, NOT_CHECKED: 4 } }), 'a.mov,/d/a.mov,PASS,3,1,0,0,,7,,4'],
    [row({ file_name: 'Mix, "final".wav', path: '/d/Mix, "final".wav', verdict: 'FAIL', counts: { FAIL: 2 },
      first_failure: 'Web: Loudness' }),
    '"Mix, ""final"".wav","/d/Mix, ""final"".wav",FAIL,0,0,2,0,Web: Loudness,7,,0'],
    [row({ file_name: 'two\nlines.mp4' }), '"two\nlines.mp4",/d/a.mov,PASS,3,1,0,0,,7,,0'],
    [row({ file_name: '=HYPERLINK("x")', path: '+1.mov' }), `"'=HYPERLINK(""x"")",'+1.mov,PASS,3,1,0,0,,7,,0`],
    [row({ file_name: '@sum', path: '-x' }), "'@sum,'-x,PASS,3,1,0,0,,7,,0"],
    [row({ file_name: ' lead.mov' }), '" lead.mov",/d/a.mov,PASS,3,1,0,0,,7,,0'],
    // A file that could not be analysed has no verdict, only its error.
    [row({ verdict: null, counts: undefined, run_id: null, error: 'No video or audio stream' }),
      'a.mov,/d/a.mov,,0,0,0,0,,,No video or audio stream,0'],
  ];
  for (const [r, line] of rows) {
    assert.equal(batchCsv([r]), `file,path,verdict,pass,warn,fail,info,first_failing_check,run_id,error,not_checked\r\n${line}\r\n`, line);
  }
});

test('JSON keeps the rows as the server sent them', () => {
  const batch = { job: 'j', state: 'done', folder: '/d', total: 1, done: 1, summary: { PASS: 1 }, results: [row()], extra: 1 };
  const out = JSON.parse(batchJson(batch));
  assert.deepEqual(Object.keys(out), ['job', 'state', 'folder', 'total', 'done', 'summary', 'results']);
  assert.deepEqual(out.results, [row()]);
});

test('the offered name says which folder was checked', () => {
  for (const [folder, stem] of [['/Volumes/Drive/Delivery', 'batch-Delivery'], ['/a/Ep 1/', 'batch-Ep 1'],
    ['/a/x:y*z', 'batch-x_y_z'], ['/', 'batch'], [null, 'batch'], ['C:\\Work\\Épisodes', 'batch-Épisodes']]) {
    assert.equal(batchFileStem({ folder }), stem, String(folder));
  }
});
