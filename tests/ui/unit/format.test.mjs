// The interface's number, time and path texts, without a browser.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  timecode, clock, bytes, bitrate, num, withUnit, parseTs, dateTime, relative, plural, normalizePath, baseName,
  titleWords,
} from '../../../ui/format.js';

const NBSP = '\u00a0';

// Each row: [input(s), expected]; a row with a `todo` text is a known fault
// that node reports without failing the run.
function table(name, fn, rows) {
  for (const [args, expected, todo] of rows) {
    const label = `${name}(${args.map((a) => (typeof a === 'string' ? JSON.stringify(a) : String(a))).join(', ')})`;
    test(label, todo ? { todo } : {}, () => assert.equal(fn(...args), expected));
  }
}

table('timecode', timecode, [
  [[0], '00:00:00.000'],
  [[3661.5], '01:01:01.500'],
  // Milliseconds are rounded before the fields are split, so a carry lands
  // in the next field instead of showing 60 seconds.
  [[59.9995], '00:01:00.000'],
  [[3599.9999], '01:00:00.000'],
  [[0.0005], '00:00:00.001'],
  [[360000], '100:00:00.000'],
  [[-5], '00:00:00.000'],
  [[null], '—'],
  [[undefined], '—'],
  [[NaN], '—'],
  [[Infinity], '—'],
  [['12'], '—'],
]);

table('clock', clock, [
  [[0], '0:00'],
  [[7.9], '0:07'],
  [[59.999], '0:59'],
  [[60], '1:00'],
  [[750], '12:30'],
  [[3599], '59:59'],
  [[3600], '1:00:00'],
  [[3723], '1:02:03'],
  [[360000], '100:00:00'],
  [[-3], '0:00'],
]);

// Steps of 1024, two decimals: the figures the certificate prints.
table('bytes', bytes, [
  [[0], `0${NBSP}B`],
  [[1023], `1023${NBSP}B`],
  [[1024], `1.00${NBSP}KB`],
  [[1536], `1.50${NBSP}KB`],
  [[1048576], `1.00${NBSP}MB`],
  [[5100509], `4.86${NBSP}MB`],
  [[1024 ** 4], `1.00${NBSP}TB`],
  [[1024 ** 5], `1024.00${NBSP}TB`],
  [[null], '—'],
  [[NaN], '—'],
  [[Infinity], '—'],
  // The certificate rounds halves to even ("%.2f"), toFixed rounds them up.
  [[1152], `1.12${NBSP}KB`, 'a half rounds up here and to even on the certificate (1.125 KB)'],
  [[1664], `1.62${NBSP}KB`, 'a half rounds up here and to even on the certificate (1.625 KB)'],
]);

table('bitrate', bitrate, [
  [[0], `0${NBSP}kb/s`],
  [[128000], `128${NBSP}kb/s`],
  [[999499], `999${NBSP}kb/s`],
  [[1e6], `1.0${NBSP}Mb/s`],
  [[13601357], `13.6${NBSP}Mb/s`],
  [[99.94e6], `99.9${NBSP}Mb/s`],
  [[1e8], `100${NBSP}Mb/s`],
  [[2.5e8], `250${NBSP}Mb/s`],
  [[null], null],
  [[NaN], null],
  // Rounding carries a value over the unit's boundary without switching units.
  [[999500], `1.0${NBSP}Mb/s`, 'rounds to "1000 kb/s" just below 1 Mb/s'],
  [[99.96e6], `100${NBSP}Mb/s`, 'rounds to "100.0 Mb/s" just below 100 Mb/s'],
]);

table('num', num, [
  [[1.23456], '1.235'],
  [[2], '2'],
  [[2.5], '2.5'],
  [[25.0], '25'],
  [[-21.155, 2], '-21.16'],
  [[2.675, 2], '2.67'],
  [[1.0005], '1'],
  [[0.0005], '0.001'],
  [[-0.0004], '0'],
  [[1e-7], '0'],
  [[null], '—'],
  [[NaN], '—'],
  [[-Infinity], '—'],
  [['5'], '—'],
  // The program's reports round halves to even on the exact value.
  [[0.0625], '0.062', 'a half rounds up here and to even in the reports'],
]);

table('withUnit', withUnit, [
  [[-23.456, 'LUFS', 2], `-23.46${NBSP}LUFS`],
  [[0, 'dB'], `0${NBSP}dB`],
  [[null, 'LU'], null],
  [[NaN, 'LU'], null],
]);

table('plural', plural, [
  [[1, 'spec'], '1 spec'],
  [[0, 'spec'], '0 specs'],
  [[2, 'match', 'matches'], '2 matches'],
]);

table('normalizePath', normalizePath, [
  [['/plain/path.mp4'], '/plain/path.mp4'],
  [['  "/a b/c.mp4"\n'], '/a b/c.mp4'],
  [["'/x.mov'"], '/x.mov'],
  [['"\'/nested.mov\'"'], '/nested.mov'],
  [['file:///home/u/My%20Film.mov'], '/home/u/My Film.mov'],
  [['FILE://localhost/tmp/a.mp4'], '/tmp/a.mp4'],
  [['file:///tmp/100%.mov'], '/tmp/100%.mov'],
  [['"'], '"'],
  [[''], ''],
  [[null], ''],
  [[undefined], ''],
]);

table('baseName', baseName, [
  [['/a/b/c.mp4'], 'c.mp4'],
  [['C:\\clips\\y.mov'], 'y.mov'],
  [['/a/b/'], 'b'],
  [['c.mp4'], 'c.mp4'],
  [[''], ''],
  [[null], ''],
]);

table('titleWords', titleWords, [
  [['OTT_STREAMING'], 'Ott Streaming'],
  [['  youtube   web '], 'Youtube Web'],
  [[''], ''],
]);

test('parseTs reads microsecond stamps and refuses everything else', () => {
  assert.equal(parseTs('2026-08-17T10:00:00.123456+00:00').getTime(), Date.UTC(2026, 7, 17, 10, 0, 0, 123));
  assert.equal(parseTs('2026-08-17T10:00:00Z').getTime(), Date.UTC(2026, 7, 17, 10));
  for (const bad of ['', 'yesterday', null, undefined, 5, {}]) assert.equal(parseTs(bad), null, String(bad));
});

test('dateTime shows a text it cannot read as it is, and a dash for anything else', () => {
  assert.equal(dateTime('not a time'), 'not a time');
  assert.equal(dateTime(null), '—');
  assert.equal(dateTime(5), '—');
});

test('relative rounds to the nearest unit and moves up at each boundary', () => {
  const now = Date.UTC(2026, 7, 17, 12);
  const ago = (seconds) => new Date(now - seconds * 1000).toISOString();
  const rows = [
    [0, 'just now'],
    [44, 'just now'],
    [45, `1${NBSP}min ago`],
    [59 * 60 + 29, `59${NBSP}min ago`],
    [59 * 60 + 30, `1${NBSP}h ago`],
    [23 * 3600 + 29 * 60, `23${NBSP}h ago`],
    [23 * 3600 + 30 * 60, 'yesterday'],
    [36 * 3600, '2 days ago'],
    [6 * 86400, '6 days ago'],
    [-3600, 'just now'],
  ];
  for (const [seconds, expected] of rows) assert.equal(relative(ago(seconds), now), expected, `${seconds} s`);
  assert.equal(relative('garbage', now), '—');
  assert.equal(relative(null, now), '—');
});

test('displayAspect is the shown shape, not the stored one', async () => {
  const { displayAspect } = await import('../../../ui/format.js');
  const rows = [
    [[720, 576, 1.4222], '16:9'], // PAL anamorphic: stored 1.25
    [[720, 576, 1.0667], '4:3'],
    [[1920, 1080, 1], '16:9'],
    [[1920, 1080, null], '16:9'], // no pixel aspect: square
    [[2048, 858, 1], '2.39:1'],
    [[1000, 700, 1], '1.429'],
    [[1920, 0, 1], ''],
    [[null, 1080, 1], ''],
  ];
  for (const [args, expected] of rows) assert.equal(displayAspect(...args), expected, args.join(' '));
});
