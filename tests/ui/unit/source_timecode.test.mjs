// The file's own timecode at a point of the file, as QC events show it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { sourceTimecode } from '../../../ui/source_timecode.js';

test('advances the start timecode by whole frames, drop-frame as SMPTE counts it', () => {
  const ndf = { start: '01:00:00:00', drop_frame: false, source: 'tmcd track' };
  const df = { start: '00:00:00;00', drop_frame: true, source: 'tmcd track' };
  const cases = [
    [0, ndf, 25, '01:00:00:00'],
    [5.5, ndf, 25, '01:00:05:12'],
    [86400, ndf, 25, '01:00:00:00'],  // the clock wraps at 24 hours
    [59.9, df, 29.97, '00:00:59;25'],
    [60, df, 29.97, '00:00:59;28'],  // frame 1798: ;00 and ;01 of the minute do not exist
    [60.1, df, 29.97, '00:01:00;03'],
    [600, df, 29.97, '00:10:00;00'],  // no drop at the tenth minute
    [3600, { ...df, start: '01:00:00;00' }, 29.97, '02:00:00;00'],
    [1, { ...ndf, start: '10:00:00:00', drop_frame: true }, 25, '10:00:01:00'],  // no drop-frame at 25
    // The frame that starts at 1.001 s is frame 30, counted at 30000/1001.
    [1.001, df, 29.97, '00:00:01;00'],
    [1800 * 1001 / 30000, df, 29.97, '00:01:00;02'],
    [20, { ...df, start: '00:01:15;26' }, 59.94, '00:01:35;24'],
    [3600, ndf, 23.976, '01:59:56:09'],
    [1001 / 30000, { ...df, start: '23:59:59;29' }, 29.97, '00:00:00;00'],  // drop-frame midnight
  ];
  for (const [t, tc, fps, expected] of cases) assert.equal(sourceTimecode(t, tc, fps), expected, `${t} s from ${tc.start}`);
});

test('nothing to show without a well-formed timecode and a frame rate', () => {
  for (const [t, tc, fps] of [[1, null, 25], [1, { start: 'bad' }, 25], [1, { start: '01:00:00:00' }, null],
    [-1, { start: '01:00:00:00' }, 25], [1, { start: '01:00:00:30' }, 25], [NaN, { start: '01:00:00:00' }, 25]]) {
    assert.equal(sourceTimecode(t, tc, fps), null, JSON.stringify([t, tc, fps]));
  }
});
