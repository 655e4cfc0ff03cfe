// The interface's reading of checks and results. The requirement texts
// themselves are the engine's, served with each check; the table of them is
// the engine's test.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { severityText, loudnessWindow, boundsWindow, resultWindow, resultTrackLabel } from '../../../ui/checks.js';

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

// Results as the engine writes them: the window comes from `bounds`, and a
// result stored before that key existed gives the same window from its words.
test('the window of a loudness result is the window its check states, stored before bounds or after', () => {
  const rows = [
    [{ required: 'must be -23 LUFS ± 1', actual: '-23 LUFS', bounds: { target: -23, tolerance: 1, unit: 'LUFS' } },
      { lo: -24, hi: -22, target: -23 }],
    [{ required: 'must be -14 LUFS ± 1.5', actual: '-14 LUFS', bounds: { target: -14, tolerance: 1.5, unit: 'LUFS' } },
      { lo: -15.5, hi: -12.5, target: -14 }],
    [{ required: 'must be between -18 LUFS and -13 LUFS', actual: '-16 LUFS', bounds: { min: -18, max: -13, unit: 'LUFS' } },
      { lo: -18, hi: -13 }],
    [{ required: 'must be ≥ -18 LUFS', actual: '-16 LUFS', bounds: { min: -18, unit: 'LUFS' } }, { lo: -18, hi: null }],
    [{ required: 'must be ≤ -2 dBTP', actual: '-3 dBTP', bounds: { max: -2, unit: 'dBTP' } }, { lo: null, hi: -2 }],
    [{ required: 'must be -23 LUFS', actual: '-23 LUFS', bounds: { value: -23, unit: 'LUFS' } }, null],
    [{ required: 'must be ≤ not set', actual: '-23', bounds: {} }, null],
    // A value missing from the file states no window, with bounds or without.
    [{ required: 'value expected', actual: 'not set', bounds: { target: -23, tolerance: 1, unit: 'LUFS' } }, null],
    [{ status: 'PASS', required: 'optional', actual: 'not present', bounds: { max: -1, unit: 'LUFS' } }, null],
  ];
  for (const [result, window] of rows) {
    assert.deepEqual(resultWindow(result), window, result.required);
    const stored = { ...result };
    delete stored.bounds;
    assert.deepEqual(resultWindow(stored), window, `${result.required}, stored before bounds`);
  }
  // Bounds that are not numbers draw nothing, whatever the words say.
  assert.equal(resultWindow({ required: 'must be -23 LUFS ± 1', bounds: null }), null);
  assert.equal(boundsWindow({ target: '-23', tolerance: 1 }), null);
  assert.deepEqual(boundsWindow({ target: -23, tolerance: 0.5, min: -30 }), { lo: -23.5, hi: -22.5, target: -23 });
  assert.equal(resultWindow(null), null);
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

test('a result names its track from the index the engine gives, and an older one from its field', () => {
  const cases = [
    [{ field: 'audio_tracks.1.codec', track: 1 }, 'Track 2'],
    [{ field: 'loudness.tracks.0.lra', track: 0 }, 'Track 1'],
    [{ field: 'audio_tracks.*.sample_rate', track: '*' }, 'Every track'],
    [{ field: 'audio.channels', track: null }, null],
    [{ field: 'audio_tracks.1.codec', track: null }, null],
    [{ field: 'x', track: -1 }, null],
    [{ field: 'x', track: 1.5 }, null],
    [{ field: 'audio_tracks.3.codec' }, 'Track 4'],
    [{ field: 'audio.channels' }, null],
    [null, null],
  ];
  for (const [result, label] of cases) assert.equal(resultTrackLabel(result), label, JSON.stringify(result));
});
