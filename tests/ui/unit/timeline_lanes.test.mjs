// Which lanes a run's timeline draws: the detectors' three always, a lane
// of a signal analysis only when the record says it ran, and a phase lane
// per stereo track when there are several.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { laneList } from '../../../ui/components/timeline.js';

const labels = (args) => laneList(args).map(([, label]) => label);
const ALL = { levels: true, pse: true, interlace: true, active_picture: true, audio_checks: true, hdr: false, display_white_nits: 200 };

test('lanes follow the analyses that ran and the tracks they ran on', () => {
  const rows = [
    // A run stored before the analyses existed: today's lanes exactly.
    [{ audioTracks: 1 }, ['Black', 'Freeze', 'Silence']],
    [{ audioTracks: 2 }, ['Black', 'Freeze', 'Silence · track 1', 'Silence · track 2']],
    // Switched off, or not a plain true, is not run.
    [{ audioTracks: 1, options: { levels: false, pse: 'yes', hdr: true } }, ['Black', 'Freeze', 'Silence']],
    [{ audioTracks: 1, options: { levels: true } }, ['Black', 'Freeze', 'Silence', 'Out of range', 'Out of gamut']],
    [{ audioTracks: 1, options: { pse: true } }, ['Black', 'Freeze', 'Silence', 'Flashing', 'Red flashing', 'Patterns']],
    [{ audioTracks: 1, options: ALL, stereoTracks: [1] },
      ['Black', 'Freeze', 'Silence', 'Out of range', 'Out of gamut', 'Flashing', 'Red flashing', 'Patterns', 'Active picture', 'Phase']],
    // Phase is measured on stereo tracks only: none, no lane; several, one each.
    [{ audioTracks: 1, options: { audio_checks: true }, stereoTracks: [] }, ['Black', 'Freeze', 'Silence']],
    [{ audioTracks: 3, options: { audio_checks: true }, stereoTracks: [1, 3] },
      ['Black', 'Freeze', 'Silence · track 1', 'Silence · track 2', 'Silence · track 3', 'Phase · track 1', 'Phase · track 3']],
    // A record without its per-track list still shows the findings it holds.
    [{ audioTracks: 1, options: { audio_checks: true }, stereoTracks: null }, ['Black', 'Freeze', 'Silence', 'Phase']],
  ];
  for (const [args, want] of rows) assert.deepEqual(labels(args), want, JSON.stringify(args));
});
