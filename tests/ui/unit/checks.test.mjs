// A check in words before it is run. The expected texts are the program's
// own: each one is what the rule engine writes as `required` for that check,
// so the detail panel and the report read alike.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { requirementText, severityText, loudnessWindow } from '../../../ui/checks.js';

// [check, the engine's text, todo when the interface says otherwise]
const REQUIREMENTS = [
  [{ rule: 'exact', value: 1920, unit: 'px' }, 'must be 1920 px'],
  [{ rule: 'exact', value: true, unit: 'px' }, 'must be True px'],
  [{ rule: 'exact', value: false }, 'must be False'],
  [{ rule: 'exact', value: null, unit: 'px' }, 'must be not set'],
  [{ rule: 'exact', value: 'bt709', unit: 'px' }, 'must be bt709 px'],
  [{ rule: 'exact', value: 25.0, unit: '' }, 'must be 25'],
  [{ rule: 'exact', value: 1234567.8915 }, 'must be 1234567.891'],
  [{ rule: 'exact', value: 5, unit: 7 }, 'must be 5'],
  [{ rule: 'one_of', values: [23.976, 29.97, 1.0005, 0.0005, 2.675], unit: 'fps' },
    'must be one of 23.976 fps, 29.97 fps, 1 fps, 0.001 fps, 2.675 fps'],
  [{ rule: 'one_of', values: [-0.0005, 2.5, true, null, 'x'] }, 'must be one of -0.001, 2.5, True, not set, x'],
  [{ rule: 'range', min: 10, unit: 'bit' }, 'must be ≥ 10 bit'],
  [{ rule: 'range', max: -1.0, unit: 'dBTP' }, 'must be ≤ -1 dBTP'],
  [{ rule: 'range', min: -18, max: -13, unit: 'LUFS' }, 'must be between -18 LUFS and -13 LUFS'],
  [{ rule: 'range', min: 0, max: 0 }, 'must be between 0 and 0'],
  [{ rule: 'range', min: 0, unit: 'LU' }, 'must be ≥ 0 LU'],
  [{ rule: 'range', max: 0, unit: 'LU' }, 'must be ≤ 0 LU'],
  [{ rule: 'range' }, 'must be ≤ not set'],
  [{ rule: 'tolerance', target: -23, tolerance: 1, unit: 'LUFS' }, 'must be -23 LUFS ± 1'],
  [{ rule: 'tolerance', target: -16.5, tolerance: 1.5, unit: 'LUFS' }, 'must be -16.5 LUFS ± 1.5'],
  [{ rule: 'tolerance', target: 2.39, tolerance: 0.02, unit: null }, 'must be 2.39 ± 0.02'],
  [{ rule: 'exact', field: 'video.has_alpha', value: false }, 'must not have an alpha channel'],
  [{ rule: 'exact', field: 'loudness.tracks.*.silent', value: false }, 'must not be silent'],
  [{ rule: 'exact', field: 'video.mastering_display', value: true }, 'must carry mastering-display metadata'],
  [{ rule: 'one_of', field: 'video.field_order', values: ['tt', 'bb', 'tb', 'bt'] },
    'must be interlaced, top or bottom field first'],
  [{ rule: 'one_of', field: 'video.field_order', values: ['bt', 'tt'] }, 'must be interlaced, top field first'],
  [{ rule: 'one_of', field: 'video.field_order', values: ['tt', 'bb', 'progressive'] },
    'must be one of tt, bb, progressive'],
  [{ rule: 'exact', field: 'video.color_range', value: 'tv' }, 'must be limited (legal) range'],
  [{ rule: 'nope' }, "unknown rule 'nope'"],
  [{ rule: 5 }, "unknown rule '5'"],
  // Where the two differ today.
  [{ rule: 'exact', value: 0.0625, unit: 's' }, 'must be 0.062 s',
    'a half rounds up here and to even in the engine'],
  [{ rule: 'tolerance', target: 2.0625, tolerance: 0.0625, unit: 's' }, 'must be 2.062 s ± 0.062',
    'a half rounds up here and to even in the engine'],
  [{ rule: 'exact', value: 1e21 }, 'must be 1000000000000000000000', 'huge integers show in exponent form here'],
  [{}, "unknown rule 'not set'", "a missing rule shows as 'undefined' here"],
  [{ rule: null }, "unknown rule 'not set'", "a null rule shows as 'null' here"],
];

for (const [check, expected, todo] of REQUIREMENTS) {
  test(`requirementText ${JSON.stringify(check)}`, todo ? { todo } : {}, () => {
    assert.equal(requirementText(check), expected);
  });
}

test('severityText reads any case and takes what it does not know as required, as the engine does', () => {
  const rows = [
    [{ severity: 'HARD' }, 'Required'],
    [{ severity: 'fail' }, 'Required'],
    [{ severity: 'Recommended' }, 'Recommended'],
    [{ severity: 'warn' }, 'Recommended'],
    [{ severity: 'PREFERRED' }, 'Preferred'],
    [{ severity: 'info' }, 'For information'],
    [{}, 'Required'],
    [{ severity: '' }, 'Required'],
    [{ severity: 'bogus' }, 'Required'],
    [{ severity: 5 }, 'Required'],
  ];
  for (const [check, expected] of rows) assert.equal(severityText(check), expected, JSON.stringify(check));
});

test('loudnessWindow reads the four loudness requirement forms and nothing else', () => {
  const rows = [
    ['must be -23 LUFS ± 1', { lo: -24, hi: -22, target: -23 }],
    ['must be -16.5 LUFS ± 1.5', { lo: -18, hi: -15, target: -16.5 }],
    ['must be -27 LKFS ± 2', { lo: -29, hi: -25, target: -27 }],
    ['must be between -18 LUFS and -13 LUFS', { lo: -18, hi: -13 }],
    ['must be ≥ -18 LUFS', { lo: -18, hi: null }],
    ['must be ≤ -1 dBTP', { lo: null, hi: -1 }],
    ['must be 2.39 ± 0.02', null],
    ['must be one of 48000 Hz, 44100 Hz', null],
    ['must be -23 LUFS ± 1 or so', null],
    ['value expected', null],
    ['', null],
    [null, null],
    [-23, null],
  ];
  for (const [text, expected] of rows) assert.deepEqual(loudnessWindow(text), expected, String(text));
});

test('the window read back from a loudness check is the window the check states', () => {
  const checks = [
    { rule: 'tolerance', target: -23, tolerance: 1, unit: 'LUFS' },
    { rule: 'tolerance', target: -14, tolerance: 1.5, unit: 'LUFS' },
    { rule: 'range', min: -18, max: -13, unit: 'LUFS' },
    { rule: 'range', max: -2, unit: 'dBTP' },
  ];
  const windows = checks.map((c) => loudnessWindow(requirementText(c)));
  assert.deepEqual(windows, [
    { lo: -24, hi: -22, target: -23 },
    { lo: -15.5, hi: -12.5, target: -14 },
    { lo: -18, hi: -13 },
    { lo: null, hi: -2 },
  ]);
});

test('a check on one track is labelled with the track as people count them', async () => {
  const { trackLabel } = await import('../../../ui/checks.js');
  const cases = [
    ['audio_tracks.0.channels', 'Track 1'],
    ['loudness.tracks.1.integrated_lufs', 'Track 2'],
    ['audio_tracks.*.sample_rate', 'Every track'],
    ['subtitle_tracks.12.language', 'Track 13'],
    ['audio_tracks.01.codec', null],
    ['audio_tracks.-1.codec', null],
    ['audio.channels', null],
    ['loudness.integrated_lufs', null],
    ['audio_track_count', null],
    [null, null],
  ];
  for (const [field, label] of cases) assert.equal(trackLabel(field), label, String(field));
});
