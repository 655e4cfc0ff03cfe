import { el, replace, focusHeadingIfIdle } from '../dom.js';
import { api } from '../api.js';
import { prefs, setPrefs } from '../store.js';
import { timecode, bytes, bitrate, num, withUnit, relative, dateTime, baseName, normalizePath, plural, displayAspect } from '../format.js';
import { resultWindow, resultTrackLabel } from '../checks.js';
import { pill, countsText, sumCounts, reportCounts, statusClass, shownStatus, NOT_CHECKED, ICON } from '../components/status.js';
import { timeline } from '../components/timeline.js';
import { sourceTimecode } from '../source_timecode.js';
import { loudnessGraph } from '../components/loudness_graph.js';
import { unrecordedResult } from '../runner.js';
import { verdictOf } from '../verdict.js';
import { prefsFrom } from '../choices.js';
import { pickRun, compareHash } from '../components/run_picker.js';

const QC_EVENT_CAP = 60;
const obj = (x) => (x && typeof x === 'object' && !Array.isArray(x) ? x : null);
const ORDER = { FAIL: 0, WARN: 1, INFO: 2, [NOT_CHECKED]: 3, PASS: 4 };

export function showResults(container, id) {
  const view = el('section', { class: 'view view-results' }, el('p', { class: 'muted' }, 'Loading the run…'));
  container.append(view);
  let alive = true;
  load(id).then((run) => {
    if (!alive) return;
    render(view, run);
    focusHeadingIfIdle(view);
  }).catch((err) => {
    if (!alive) return;
    replace(view,
      el('h1', { class: 'view-title' }, 'Run not available'),
      el('p', { class: 'field-error', role: 'alert' }, err.status === 404 ? 'This run is not in the history (it may have been deleted).' : err.message),
      el('p', {}, el('a', { href: '#/history' }, 'Open the history'), ' · ', el('a', { href: '#/validate' }, 'Validate a file')));
  });
  return () => { alive = false; };
}

async function load(id) {
  if (id > 0) return api.run(id);
  const r = unrecordedResult();
  if (!r) {
    const err = new Error('not found');
    err.status = 404;
    throw err;
  }
  return { id: 0, ts: null, project_key: null, file_name: baseName(r.path), file_path: r.resolved_path || r.path,
    file_size: r.properties?.size_bytes ?? null, properties: r.properties || {}, reports: r.reports || [],
    verdict: r.verdict ?? null };
}

function render(view, run) {
  const reports = Array.isArray(run.reports) ? run.reports : [];
  const props = run.properties && typeof run.properties === 'object' ? run.properties : {};
  const verdict = verdictOf(run);
  const counts = sumCounts(reports);

  const showAll = el('input', { type: 'checkbox', role: 'switch', id: 'show-all', checked: prefs().showAll,
    onchange: () => { setPrefs({ showAll: showAll.checked }); view.classList.toggle('show-passing', showAll.checked); } });
  view.classList.toggle('show-passing', prefs().showAll);

  replace(view,
    verdictBanner(run, verdict, counts, props),
    run.id === 0 ? el('p', { class: 'note' }, 'This run could not be recorded in the history, so it has no certificate and cannot be compared.') : null,
    el('div', { class: 'section-head' },
      el('h2', {}, targetsHeading(reports, props)),
      el('div', { class: 'switch-row inline' }, showAll, el('label', { for: 'show-all' }, 'Show passing checks'))),
    reports.map((r, i) => specCard(r, i, props)),
    el('h2', { class: 'section-title' }, 'The file'),
    propertiesSection(props, reports),
    qcSection(props, run));
}

// The QC findings are a report of their own, first, but no target the
// user chose.
function targetsHeading(reports, props) {
  const qcFirst = props.qc && typeof props.qc === 'object' && reports[0]?.spec_name === 'Signal QC';
  const targets = plural(reports.length - (qcFirst ? 1 : 0), 'target');
  return qcFirst ? `Signal QC and ${targets}` : targets;
}

// ---------- verdict ----------

// The run's file, and the targets and switches it was asked with when the
// run kept them (runs recorded before it did give the path alone).
function validateAgain(run) {
  // A path whose bytes are not UTF-8 shows U+FFFD, which names no file: its
  // escaped form (file_path_raw) does, and the server takes it.
  const shown = String(run.file_path || run.file_name || '');
  const exact = shown.includes('\uFFFD') && typeof run.file_path_raw === 'string' ? run.file_path_raw : shown;
  const patch = { path: normalizePath(exact) };
  // A kept request without a layout had it recognised from the tracks.
  if (run.request && typeof run.request === 'object') Object.assign(patch, { audioLayout: 'auto' }, prefsFrom(run.request));
  setPrefs(patch);
  location.hash = '#/validate';
}

function verdictBanner(run, verdict, counts, props) {
  const actions = el('div', { class: 'verdict-actions' });
  if (run.id > 0) {
    actions.append(el('a', { class: 'btn', href: `#/certificate/${run.id}` }, 'Certificate'));
    const compare = el('a', { class: 'btn', href: '#', hidden: true }, 'Compare with previous run');
    actions.append(compare);
    previousRun(run).then((prev) => {
      if (prev) {
        compare.href = `#/compare/${prev.id}/${run.id}`;
        compare.title = `Run #${prev.id} of ${dateTime(prev.ts)}`;
        compare.hidden = false;
      }
    }).catch(() => {});
  }
  if (run.id > 0) {
    actions.append(el('button', { type: 'button', class: 'btn', onclick: async () => {
      const other = await pickRun({ title: `Compare run #${run.id} with…`, exclude: run.id });
      if (other) location.hash = compareHash(run, other);
    } }, 'Compare with…'));
  }
  actions.append(el('button', { type: 'button', class: 'btn', onclick: () => validateAgain(run) }, 'Validate again'));

  const meta = [
    props.duration_s != null ? timecode(props.duration_s) : null,
    run.file_size != null || props.size_bytes != null ? bytes(run.file_size ?? props.size_bytes) : null,
    run.id > 0 ? `run #${run.id}` : 'not recorded',
    run.ts ? relative(run.ts) : null,
  ].filter(Boolean);

  return el('section', { class: ['verdict', statusClass(verdict)], 'aria-labelledby': 'verdict-h' },
    el('div', { class: 'verdict-mark', 'aria-hidden': 'true' }, ICON[verdict] || '?'),
    el('div', { class: 'verdict-main' },
      el('h1', { id: 'verdict-h', class: 'verdict-title' },
        el('span', { class: 'verdict-word' }, verdict), el('span', { class: 'sr-only' }, ' for '),
        el('span', { class: 'verdict-file' }, String(run.file_name ?? ''))),
      el('p', { class: 'verdict-counts' }, countsText(counts)),
      el('p', { class: 'verdict-meta muted' }, meta.join(' · ')),
      run.file_path ? el('p', { class: 'mono muted small wrap' }, String(run.file_path)) : null),
    actions);
}

async function previousRun(run) {
  if (!run.project_key) return null;
  const runs = await api.runs(run.project_key);
  const i = runs.findIndex((r) => r.id === run.id);
  return i >= 0 ? runs[i + 1] || null : null;
}

// ---------- spec cards ----------

function specCard(report, index, props) {
  const results = Array.isArray(report.results) ? report.results : [];
  const sorted = results.map((r, i) => ({ r, i }))
    .sort((a, b) => (ORDER[shownStatus(a.r)] ?? 5) - (ORDER[shownStatus(b.r)] ?? 5) || a.i - b.i);
  // A check that was not checked is no pass: it stays in view and keeps
  // "All checks pass" from being said.
  const passing = results.filter((r) => shownStatus(r) === 'PASS').length;
  const headId = `spec-h-${index}`;
  const rows = [];
  sorted.forEach(({ r }, i) => rows.push(...checkRows(r, `${index}-${i}`, props)));
  const name = report.spec_name == null ? 'Unnamed spec' : String(report.spec_name);
  return el('section', { class: ['card', 'spec-card', statusClass(report.overall)], 'aria-labelledby': headId },
    el('header', { class: 'spec-head' },
      el('h3', { id: headId }, name),
      pill(report.overall),
      el('span', { class: 'muted small' }, countsText(reportCounts(report)))),
    report.spec_description ? el('p', { class: 'muted small spec-desc' }, String(report.spec_description)) : null,
    results.length ? el('table', { class: 'checks' },
      el('thead', {}, el('tr', {},
        el('th', { scope: 'col', class: 'c-status' }, 'Status'),
        el('th', { scope: 'col' }, 'Check'),
        el('th', { scope: 'col' }, 'Required'),
        el('th', { scope: 'col' }, 'Measured'),
        el('th', { scope: 'col' }, 'Off by'))),
      el('tbody', {}, rows)) : el('p', { class: 'muted' }, 'This spec has no checks.'),
    passing === results.length && results.length
      ? el('p', { class: 'all-pass only-hidden' }, el('span', { 'aria-hidden': 'true' }, '✓ '), `All ${plural(passing, 'check')} pass.`)
      : passing ? el('p', { class: 'muted small only-hidden' }, `${plural(passing, 'passing check')} hidden.`) : null);
}

function checkRows(r, key, props) {
  const track = resultTrackLabel(r);
  const label = String(r.label ?? r.field ?? '?');
  const hasMore = r.fix || r.explanation;
  const detailId = `chk-${key}`;
  const status = shownStatus(r);
  const cls = ['check-row', statusClass(status), status === 'PASS' && 'is-pass'];
  let toggle = null;
  const detail = hasMore ? el('tr', { class: ['check-detail', status === 'PASS' && 'is-pass'], id: detailId, hidden: true },
    el('td', {}), el('td', { colspan: '4' },
      r.fix ? el('p', {}, el('strong', {}, 'Fix: '), String(r.fix)) : null,
      r.explanation ? el('p', { class: 'muted' }, el('strong', {}, 'Why: '), String(r.explanation)) : null,
      el('p', { class: 'mono muted small' }, `${String(r.field ?? '')} · ${severityWord(r.severity)}`))) : null;
  if (hasMore) {
    toggle = el('button', { type: 'button', class: 'row-toggle', 'aria-expanded': 'false', 'aria-controls': detailId,
      onclick: () => {
        const open = toggle.getAttribute('aria-expanded') !== 'true';
        toggle.setAttribute('aria-expanded', String(open));
        detail.hidden = !open;
      } }, el('span', { class: 'chev', 'aria-hidden': 'true' }), label);
  }
  const row = el('tr', { class: cls },
    el('td', { class: 'c-status' }, pill(status)),
    el('td', { class: 'c-label' }, track ? el('span', { class: 'track-tag' }, track) : null, toggle || label),
    el('td', { class: 'c-req' }, String(r.required ?? ''), expectedNote(r)),
    el('td', { class: 'c-act' }, String(r.actual ?? ''), screeningNote(r, status, props)),
    el('td', { class: 'c-delta' }, r.delta == null ? '' : String(r.delta)));
  return detail ? [row, detail] : [row];
}

// Flashing is screened, not certified: a failed flashing check says so
// beside its figure, unless its own texts already do.
function screeningNote(r, status, props) {
  const note = obj(props?.qc) && obj(props.qc.pse) ? props.qc.pse.note : null;
  if (status !== 'FAIL' || typeof note !== 'string' || !note || !String(r.field ?? '').startsWith('qc.pse.')) return null;
  if ([r.actual, r.fix, r.explanation].some((t) => typeof t === 'string' && t.includes(note))) return null;
  return el('div', { class: 'c-note muted small' }, note);
}

// A missing value's requirement in words ("must be bt709") under its
// "value expected"; runs recorded before `expected` existed have none.
function expectedNote(r) {
  if (typeof r.expected !== 'string' || r.expected === r.required) return null;
  return el('div', { class: 'c-exp muted small' }, r.expected);
}

function severityWord(s) {
  return { HARD: 'required', RECOMMENDED: 'recommended', PREFERRED: 'preferred', INFO: 'for information' }[s] || String(s ?? '').toLowerCase();
}

// ---------- properties ----------

const dash = () => el('span', { class: 'muted', title: 'not set' }, '—');
const val = (v) => (v == null || v === '' ? dash() : String(v));

function facts(pairs) {
  return el('dl', { class: 'facts' }, pairs.filter(Boolean).map(([k, v]) => [el('dt', {}, k), el('dd', {}, v == null ? dash() : v)]));
}

function group(title, ...body) {
  return el('section', { class: 'card prop-group' }, el('h3', {}, title), body);
}

function propertiesSection(p, reports) {
  const v = p.video && typeof p.video === 'object' ? p.video : null;
  const groups = [];
  groups.push(group('Container', facts([
    ['Format', val(p.container)],
    ['Duration', p.duration_s != null ? el('span', { class: 'mono' }, timecode(p.duration_s)) : null],
    ['Size', p.size_bytes != null ? bytes(p.size_bytes) : null],
    ['Bit rate', bitrate(p.overall_bitrate_bps)],
  ])));
  if (v) {
    const colour = [v.color_primaries, v.color_transfer, v.matrix_coefficients].map((x) => x ?? '—').join(' / ');
    groups.push(group('Video', facts([
      ['Codec', [v.codec, v.profile].filter((x) => x != null).map(String).join(' · ') || null],
      ['Frame size', v.width != null && v.height != null ? frameSize(v) : null],
      ['Frame rate', v.fps != null ? `${num(v.fps)} fps${v.fps_raw && v.fps_raw !== '0/0' ? ` (${v.fps_raw})` : ''}` : null],
      ['Scan', v.scan_type ?? (v.field_order != null ? String(v.field_order) : null)],
      ['Pixel format', v.pix_fmt != null ? [v.pix_fmt, v.chroma_subsampling, v.bit_depth != null ? `${v.bit_depth}-bit` : null].filter(Boolean).map(String).join(' · ') : null],
      ['Colour', [v.color_primaries, v.color_transfer, v.matrix_coefficients].some((x) => x != null) ? colour : null],
      ['Range', val(v.color_range)],
      ['Bit rate', bitrate(v.bitrate_bps)],
    ])));
    const hdr = v.mastering_display != null || v.max_cll != null || v.max_fall != null;
    groups.push(group('HDR', hdr ? facts([
      ['Mastering display', v.mastering_display ? 'present' : null],
      ['MaxCLL', v.max_cll != null ? `${v.max_cll} nits` : null],
      ['MaxFALL', v.max_fall != null ? `${v.max_fall} nits` : null],
    ]) : el('p', { class: 'muted' }, 'No HDR metadata in the first frame.')));
  } else {
    groups.push(group('Video', el('p', { class: 'muted' }, 'No video stream.')));
  }
  groups.push(loudnessGroup(p, reports));
  const master = masterGroup(p);
  if (master) groups.push(master);
  const notes = readingNotesGroup(p);
  if (notes) groups.push(notes);
  return el('div', { class: 'props' }, groups, tracksGroup(p), subtitlesGroup(p));
}

// The display aspect, worked out from the pixel aspect, so that an
// anamorphic frame reads as the shape it is shown in.
function frameSize(v) {
  // The displayed size has the pixel aspect and the rotation applied already.
  const shown = Number(v.display_width) > 0 && Number(v.display_height) > 0;
  const aspect = (shown ? displayAspect(v.display_width, v.display_height, 1) : displayAspect(v.width, v.height, v.pixel_aspect_ratio))
    || (v.display_aspect_ratio ? String(v.display_aspect_ratio) : '');
  const anamorphic = (Number(v.pixel_aspect_ratio) > 0 && Math.abs(Number(v.pixel_aspect_ratio) - 1) > 1e-4)
    || v.rotation === 90 || v.rotation === 270;
  return `${v.width} × ${v.height}${aspect ? ` (${aspect}${anamorphic ? ' display' : ''})` : ''}`;
}

// What the probe reads from real masters beyond the stream's plain keys;
// a run stored before these keys existed has none of them and no group.
function masterGroup(p) {
  const v = p.video && typeof p.video === 'object' ? p.video : {};
  const tc = p.timecode && typeof p.timecode === 'object' ? p.timecode : null;
  const shown = v.display_width != null && v.display_height != null && (v.display_width !== v.width || v.display_height !== v.height || v.rotation || v.mirrored);
  const rows = [
    'container_format' in p ? ['Container format', val(p.container_format)] : null,
    'timecode' in p ? ['Start timecode', tc ? el('span', { class: 'mono' }, `${tc.start}${tc.drop_frame ? ' (drop-frame)' : ''} · ${tc.source}`) : null] : null,
    shown ? ['Displayed as', `${v.display_width} × ${v.display_height}${v.rotation ? ` (turned ${v.rotation}°)` : ''}${v.mirrored ? ' (mirrored)' : ''}`] : null,
    v.frame_rate_mode != null ? ['Frame rate mode', String(v.frame_rate_mode)] : null,
    v.hdr_format != null ? ['HDR format', v.hdr_format === 'unknown' ? 'unknown (no transfer tagged: SDR or HDR cannot be told)' : String(v.hdr_format)] : null,
    v.hdr_note ? ['HDR note', String(v.hdr_note)] : null,
    v.has_alpha != null ? ['Alpha channel', v.has_alpha ? 'yes' : 'no'] : null,
    'closed_captions' in p ? ['Closed captions', p.closed_captions ? 'CEA-608/708 in the video' : 'none'] : null,
    p.cover_art ? ['Cover art', 'attached picture (not the programme)'] : null,
  ].filter(Boolean);
  return rows.length ? group('Master', facts(rows)) : null;
}

// The record's own field paths, in the words of the rows above; the
// certificate and the command line use the same labels.
const READING_LABELS = {
  'video.fps': 'Frame rate',
  'video.frame_rate_mode': 'Frame rate mode',
  'video.field_order': 'Field order',
  'video.display_width': 'Displayed size',
  'video.display_height': 'Displayed size',
  'video.color_transfer': 'Transfer (gamma)',
  'video.color_primaries': 'Colour primaries',
  'video.hdr_format': 'HDR format',
  timecode: 'Start timecode',
  'loudness.programme': 'Loudness programme',
};

// What was assumed, or read otherwise than FFmpeg states it, so that no
// reading the tools disagree on passes unseen; runs stored before the
// notes existed have none and no group.
function readingNotesGroup(p) {
  const notes = p.reading_notes && typeof p.reading_notes === 'object' ? p.reading_notes : {};
  const rows = Object.entries(notes)
    .filter(([, note]) => typeof note === 'string' && note)
    .map(([field, note]) => [Object.hasOwn(READING_LABELS, field) ? READING_LABELS[field] : field, note]);
  return rows.length ? group('How the file was read', facts(rows)) : null;
}

function tracksGroup(p) {
  const tracks = Array.isArray(p.audio_tracks) ? p.audio_tracks : [];
  if (!tracks.length) return group('Audio tracks', el('p', { class: 'muted' }, 'No audio.'));
  const g = group(`Audio tracks (${tracks.length})`, el('div', { class: 'table-scroll' }, el('table', { class: 'data' },
    el('thead', {}, el('tr', {}, ['#', 'Codec', 'Channels', 'Sample rate', 'Bit depth', 'Language', 'Title'].map((h) => el('th', { scope: 'col' }, h)))),
    el('tbody', {}, tracks.map((t, i) => el('tr', {},
      el('td', {}, String((t.order ?? i) + 1)),
      el('td', {}, val(t.codec)),
      el('td', {}, t.channels != null ? `${t.channels}${t.channel_layout ? ` (${t.channel_layout})` : ''}` : val(t.channel_layout)),
      el('td', {}, t.sample_rate != null ? `${t.sample_rate} Hz` : dash()),
      el('td', {}, t.bit_depth != null ? `${t.bit_depth}-bit` : dash()),
      el('td', {}, val(t.language)),
      el('td', {}, val(t.title))))))));
  g.classList.add('wide');
  return g;
}

function subtitlesGroup(p) {
  const subs = Array.isArray(p.subtitle_tracks) ? p.subtitle_tracks : [];
  if (!subs.length) return group('Subtitles', el('p', { class: 'muted' }, 'No subtitle tracks.'));
  return group(`Subtitles (${subs.length})`, el('table', { class: 'data' },
    el('thead', {}, el('tr', {}, ['#', 'Codec', 'Language', 'Title'].map((h) => el('th', { scope: 'col' }, h)))),
    el('tbody', {}, subs.map((t, i) => el('tr', {},
      el('td', {}, String((t.order ?? i) + 1)), el('td', {}, val(t.codec)), el('td', {}, val(t.language)), el('td', {}, val(t.title)))))));
}

function loudnessGroup(p, reports) {
  const l = p.loudness;
  if (!l || typeof l !== 'object') return group('Loudness', el('p', { class: 'muted' }, 'Not measured: Loudness was off for this run.'));
  if (l.has_audio === false) return group('Loudness', el('p', { class: 'muted' }, 'No audio to measure.'));
  const checks = [];
  for (const r of reports) for (const c of r.results || []) if (c.field === 'loudness.integrated_lufs') checks.push({ spec: r.spec_name, c });
  const g = group('Loudness',
    facts([
      ['Integrated', withUnit(l.integrated_lufs, 'LUFS', 2)],
      ['True peak', withUnit(l.true_peak_dbtp, 'dBTP', 2)],
      ['Range', withUnit(l.lra, 'LU', 2)],
    ]),
    l.integrated_lufs != null ? meter(l.integrated_lufs, checks) : el('p', { class: 'muted small' }, 'Integrated loudness could not be measured (silent audio).'),
    loudnessOverTime(p, checks),
    programmeLoudness(l),
    trackLoudness(l, checks));
  g.classList.add('wide');
  return g;
}

// The passages the loudness is read against; the picture analyses' findings
// have their lanes in the timeline and would only crowd the curve.
const GRAPHED_EVENTS = new Set(['black', 'freeze', 'silence', 'out_of_phase']);

// The programme's short-term loudness per second, when the run measured it.
function loudnessOverTime(p, checks) {
  const l = p.loudness;
  if (!l.series || !Array.isArray(l.series.short_term)) return null;
  const window = checks.map(({ c }) => resultWindow(c)).find(Boolean) || null;
  return el('div', { class: 'lg-wrap' },
    l.programme ? el('p', { class: 'muted small' }, `Programme: ${String(l.programme)}`) : null,
    loudnessGraph({ series: l.series, duration: p.duration_s, window, truePeak: l.true_peak_dbtp,
      events: p.qc && p.qc.analyzed && Array.isArray(p.qc.events) ? p.qc.events.filter((e) => GRAPHED_EVENTS.has(e?.type)) : [] }));
}

// One row per programme group when the tracks make more than one (a 5.1
// mix and its stereo fold-down on eight mono tracks); the first is the
// programme shown above. Runs measured before groups were kept have none.
function programmeLoudness(l) {
  const groups = Array.isArray(l.programmes) ? l.programmes.filter((g) => g && typeof g === 'object') : [];
  if (groups.length < 2) return null;
  return el('div', { class: 'table-scroll' }, el('table', { class: 'data programme-loudness' },
    el('caption', { class: 'muted small' }, 'Loudness per programme'),
    el('thead', {}, el('tr', {}, ['Programme', 'Layout', 'Integrated', 'True peak', 'Range'].map((h) => el('th', { scope: 'col' }, h)))),
    el('tbody', {}, groups.map((g, i) => el('tr', {},
      el('th', { scope: 'row' }, g.name != null ? String(g.name) : `Programme ${i + 1}`),
      el('td', {}, val(g.layout)),
      el('td', {}, withUnit(g.integrated_lufs, 'LUFS', 2) ?? dash()),
      el('td', {}, withUnit(g.true_peak_dbtp, 'dBTP', 2) ?? dash()),
      el('td', {}, withUnit(g.lra, 'LU', 2) ?? dash()))))));
}

// One row per audio track with its own figures and a small meter against
// the loudness targets of the run's specs.
function trackLoudness(l, checks) {
  const tracks = Array.isArray(l.tracks) ? l.tracks : [];
  if (!tracks.length) return null;
  const windows = checks.map(({ spec, c }) => ({ spec, w: resultWindow(c) })).filter((x) => x.w);
  return el('div', { class: 'table-scroll' }, el('table', { class: 'data track-loudness' },
    el('caption', { class: 'muted small' }, 'Loudness per track'),
    el('thead', {}, el('tr', {}, ['Track', 'Integrated', 'True peak', 'Range', 'Max short-term', 'Against the target'].map((h) => el('th', { scope: 'col' }, h)))),
    el('tbody', {}, tracks.map((t, i) => el('tr', { class: t.silent ? 'st-warn' : null },
      el('th', { scope: 'row' }, `Track ${(t.order ?? i) + 1}`),
      el('td', {}, t.silent ? el('span', { class: 'st-text st-warn' }, '! silent') : withUnit(t.integrated_lufs, 'LUFS', 2) ?? dash()),
      el('td', {}, withUnit(t.true_peak_dbtp, 'dBTP', 2) ?? dash()),
      el('td', {}, withUnit(t.lra, 'LU', 2) ?? dash()),
      el('td', {}, withUnit(t.short_term_max_lufs, 'LUFS', 2) ?? dash()),
      el('td', { class: 'c-meter' }, trackMeter(t.integrated_lufs, windows)))))));
}

function trackMeter(value, windows) {
  if (value == null) return dash();
  const min = -48;
  const max = 0;
  const pos = (x) => `${((Math.min(max, Math.max(min, x)) - min) / (max - min)) * 100}%`;
  return windows.map(({ spec, w }) => {
    const inside = (w.lo == null || value >= w.lo) && (w.hi == null || value <= w.hi);
    return el('div', { class: 'meter-track mini', title: `${String(spec ?? 'Spec')}: ${num(value, 2)} LUFS` },
      el('span', { class: ['meter-band', inside ? 'st-pass' : 'st-fail'], style: { left: pos(w.lo ?? min), width: `calc(${pos(w.hi ?? max)} - ${pos(w.lo ?? min)})` } }),
      el('span', { class: 'meter-mark', style: { left: pos(value) } }));
  }).concat(windows.length ? [] : [el('div', { class: 'meter-track mini' }, el('span', { class: 'meter-mark', style: { left: pos(value) } }))]);
}

// Integrated loudness on a short scale, one row per loudness check, each
// with the window its spec allows.
function meter(value, checks) {
  const windows = checks.map(({ spec, c }) => ({ spec, status: c.status, w: resultWindow(c) })).filter((x) => x.w);
  const lows = [value, ...windows.flatMap((x) => [x.w.lo, x.w.hi]).filter((n) => n != null)];
  const min = Math.min(-36, Math.floor((Math.min(...lows) - 3) / 6) * 6);
  const max = 0;
  const pos = (x) => `${((Math.min(max, Math.max(min, x)) - min) / (max - min)) * 100}%`;
  const marker = () => el('span', { class: 'meter-mark', style: { left: pos(value) } });
  const rows = windows.length ? windows.map(({ spec, status, w }) => el('div', { class: 'meter-row' },
    el('span', { class: 'meter-label', title: String(spec ?? '') }, String(spec ?? 'Spec')),
    el('div', { class: 'meter-track' },
      el('span', { class: ['meter-band', statusClass(status)], style: { left: pos(w.lo ?? min), width: `calc(${pos(w.hi ?? max)} - ${pos(w.lo ?? min)})` } }),
      marker()),
    pill(status))) : [el('div', { class: 'meter-row' }, el('span', { class: 'meter-label' }, 'Measured'), el('div', { class: 'meter-track' }, marker()), el('span'))];
  const ticks = [];
  for (let t = min; t <= max; t += 6) ticks.push(el('span', { class: 'tl-tick', style: { left: pos(t) } }, el('span', { class: 'tl-tick-label' }, String(t))));
  return el('figure', { class: 'meter', 'aria-label': `Integrated loudness ${num(value, 2)} LUFS${windows.length ? ' against the targets of ' + plural(windows.length, 'loudness check') : ''}` },
    rows,
    el('div', { class: 'meter-row meter-axis', 'aria-hidden': 'true' }, el('span', { class: 'meter-label muted small' }, 'LUFS'), el('div', { class: 'tl-ticks' }, ticks), el('span')));
}

// ---------- QC ----------

function qcSection(p, run) {
  const qc = p.qc;
  if (!qc || typeof qc !== 'object') {
    return el('section', { class: 'card qc' }, el('h3', {}, 'Signal QC'),
      el('p', { class: 'muted' }, 'Not run for this file. Turn on Signal QC to look for black, frozen and silent passages and clipping.'));
  }
  if (!qc.analyzed) {
    return el('section', { class: 'card qc' }, el('h3', {}, 'Signal QC'),
      el('p', { class: 'field-error' }, String(qc.note ?? 'The QC pass did not complete.')));
  }
  const clip = qc.audio_clipping_suspected;
  const v = p.video && typeof p.video === 'object' ? p.video : null;
  const aspect = v && v.width && v.height ? (v.width / v.height) * (v.pixel_aspect_ratio || 1) : null;
  const events = Array.isArray(qc.events) ? qc.events : [];
  const options = qc.options && typeof qc.options === 'object' ? qc.options : {};
  // Not a landmark: the QC report's card beside it already carries the name.
  return el('section', { class: 'card qc' },
    el('h3', { id: 'qc-h' }, 'Signal QC'),
    // A pass over a damaged file still gives figures, but not for all of it.
    qc.note ? el('p', { class: 'note st-warn' }, el('span', { 'aria-hidden': 'true' }, '! '), String(qc.note)) : null,
    el('div', { class: 'qc-figures' }, facts([
      ['Black', qc.black_segment_count != null ? `${plural(qc.black_segment_count, 'segment')}${qc.black_segment_count ? ` · longest ${num(qc.longest_black_s)} s · total ${num(qc.total_black_s)} s` : ''}` : null],
      ['Freeze', qc.freeze_segment_count != null ? plural(qc.freeze_segment_count, 'segment') : null],
      ['Silence', qc.has_audio === false ? 'no audio' : qc.silence_segment_count != null ? plural(qc.silence_segment_count, 'segment') : null],
      ['Audio peak', withUnit(qc.audio_peak_dbfs, 'dBFS', 2)],
      qc.decode_errors != null ? ['Decode errors', qc.decode_errors ? el('span', { class: 'st-text st-warn' }, `! ${qc.decode_errors}`) : 'none'] : null,
      ['Clipping', clip == null ? null : clip ? el('span', { class: 'st-text st-fail' }, '✕ suspected (peak at or above -0.1 dBFS)') : el('span', { class: 'st-text st-pass' }, '✓ not suspected')],
      ...analysisFacts(qc),
    ])),
    obj(qc.pse) && qc.pse.note ? el('p', { class: 'muted small qc-pse-note' }, String(qc.pse.note)) : null,
    capNotes(events),
    silentTracks(qc),
    timeline({ duration: p.duration_s, events, runId: run.id, hasVideo: !!v, aspect,
      audioTracks: Array.isArray(qc.audio_tracks) ? qc.audio_tracks.length : 0,
      options, pse: qc.pse,
      stereoTracks: Array.isArray(qc.audio_checks) ? qc.audio_checks.filter((c) => c && c.channels === 2).map((c) => c.track) : null,
      timecodeOf: (t) => sourceTimecode(t, p.timecode, v?.fps) }),
    noEvents(events, options));
}

const DETECTOR_TYPES = new Set(['black', 'freeze', 'silence']);
const ANALYSES = ['levels', 'pse', 'interlace', 'active_picture', 'audio_checks'];

const INTERLACE_VERDICT = {
  interlaced_declared_progressive: 'interlaced, but declared progressive',
  telecined_declared_progressive: 'telecined, but declared progressive',
  field_order_mismatch: 'the field order differs from the declared one',
  undetermined: 'could not be told',
};
const BARS = { none: 'no bars', letterbox: 'letterbox', pillarbox: 'pillarbox', windowbox: 'windowbox' };

// The figures of the signal analyses that ran, after the detectors' own;
// a key that is missing did not run and gives no row.
function analysisFacts(qc) {
  const rows = [];
  const levels = obj(qc.levels);
  if (levels) {
    const share = (frames, pct) => (frames ? `${plural(frames, 'frame')} over ${num(levels.limit_pct)} % (worst ${num(pct, 2)} %)` : 'none');
    const luma = Number.isFinite(levels.luma_min_pct) && Number.isFinite(levels.luma_max_pct)
      ? ` · luma ${num(levels.luma_min_pct, 1)} % to ${num(levels.luma_max_pct, 1)} %` : '';
    rows.push(['Out of range', `${share(levels.frames_out_of_range, levels.worst_out_of_range_pct)}${luma}`]);
    rows.push(['Out of gamut', share(levels.frames_out_of_gamut, levels.worst_out_of_gamut_pct)]);
  }
  const pse = obj(qc.pse);
  if (pse) {
    const flashes = (count, most, red) => (count
      ? `${plural(count, red ? 'red flash' : 'flash', red ? 'red flashes' : 'flashes')} · at most ${most} in one second`
      : 'none');
    rows.push(['Flashing', `${flashes(pse.flash_count, pse.max_flashes_per_s)}${pse.flash_count && Number.isFinite(pse.worst_second_t) ? ` (from ${timecode(pse.worst_second_t)})` : ''}`]);
    rows.push(['Red flashing', flashes(pse.red_flash_count, pse.max_red_flashes_per_s, true)]);
    rows.push(['Patterns', pse.pattern_count ? plural(pse.pattern_count, 'pattern') : 'none']);
  }
  const il = obj(qc.interlace);
  if (il) {
    const told = `${String(il.detected ?? 'not detected')}, declared ${il.declared == null ? 'nothing' : String(il.declared)}`;
    rows.push(['Interlace', il.verdict === 'ok' || !INTERLACE_VERDICT[il.verdict] ? told : `${told}: ${INTERLACE_VERDICT[il.verdict]}`]);
  }
  const ap = obj(qc.active_picture);
  if (ap) {
    const size = Number.isFinite(ap.width) && Number.isFinite(ap.height) ? `${ap.width} × ${ap.height}${Number.isFinite(ap.aspect) ? ` (${displayAspect(ap.aspect, 1, 1)})` : ''}` : '—';
    rows.push(['Active picture', `${size} · ${BARS[ap.bars] || String(ap.bars ?? '—')}${ap.changes ? ` · ${plural(ap.changes, 'change')}` : ''}`]);
  }
  if (Array.isArray(qc.audio_checks)) {
    const found = qc.audio_checks.filter(obj).map((c) => {
      const parts = [];
      if (c.out_of_phase_s > 0) parts.push(`out of phase ${num(c.out_of_phase_s)} s`);
      if (c.dual_mono === true) parts.push('dual mono');
      if (Array.isArray(c.silent_channels) && c.silent_channels.length) parts.push(`silent ${c.silent_channels.join(', ')}`);
      if (c.lfe_full_band === true) parts.push(`LFE above 120 Hz at ${num(c.lfe_above_120hz_db, 1)} dB`);
      return parts.length ? `track ${c.track}: ${parts.join(', ')}` : null;
    }).filter(Boolean);
    rows.push(['Sound checks', found.length ? found.join('; ') : `nothing found on ${plural(qc.audio_checks.length, 'track')}`]);
    const counts = obj(qc.audio_check_counts);
    if (counts && Number.isFinite(counts.dc_offset_max_pct)) rows.push(['DC offset', `${num(counts.dc_offset_max_pct)} % of full scale at most`]);
  }
  return rows;
}

// The detectors' events share one cap; each signal analysis has its own.
function capNotes(events) {
  const detectors = events.filter((e) => DETECTOR_TYPES.has(e?.type)).length;
  const perType = new Map();
  for (const e of events) if (e && !DETECTOR_TYPES.has(e.type)) perType.set(e.type, (perType.get(e.type) || 0) + 1);
  const capped = [...perType.values()].some((n) => n >= QC_EVENT_CAP);
  return [
    detectors >= QC_EVENT_CAP ? el('p', { class: 'muted small' }, `Only the first ${QC_EVENT_CAP} events are listed.`) : null,
    capped ? el('p', { class: 'muted small' }, `Only the first ${QC_EVENT_CAP} events of each signal analysis are listed.`) : null,
  ];
}

function noEvents(events, options) {
  if (events.length) return null;
  const more = ANALYSES.some((a) => options[a] === true) ? ', and no findings of the signal analyses' : '';
  return el('p', { class: 'muted small' }, `No black, frozen or silent passages found${more}.`);
}

// A track that is silent throughout is a finding of its own, not a passage.
function silentTracks(qc) {
  const silent = (Array.isArray(qc.audio_tracks) ? qc.audio_tracks : []).filter((t) => t && t.silent);
  if (!silent.length) return null;
  return el('p', { class: 'note st-warn qc-silent-tracks' }, el('span', { 'aria-hidden': 'true' }, '! '),
    `Silent throughout: ${silent.map((t) => `track ${t.track}`).join(', ')}.`);
}
