import { el } from '../dom.js';

// Colour is never the only signal: every status has its word and its icon.
export const ICON = { PASS: '✓', WARN: '!', FAIL: '✕', INFO: 'i' };
const KNOWN = new Set(Object.keys(ICON));

// A check skipped for want of its value (the signal QC rows of a run
// without QC) is stored as a PASS, but nothing was measured: it is shown and
// counted as not checked. Read from the keys every stored run has.
export const NOT_CHECKED = 'NOT_CHECKED';
export function isNotChecked(result) {
  return result?.status === 'PASS' && result?.required === 'optional' && result?.actual === 'not present';
}

// The status a result is shown with.
export function shownStatus(result) {
  return isNotChecked(result) ? NOT_CHECKED : result?.status;
}

export function statusClass(status) {
  if (status === NOT_CHECKED) return 'st-none';
  return KNOWN.has(status) ? `st-${status.toLowerCase()}` : 'st-none';
}

export function pill(status, { large = false } = {}) {
  if (status === NOT_CHECKED) {
    return el('span', { class: ['pill', 'st-none', 'pill-unchecked', large && 'pill-lg'] },
      el('span', { class: 'pill-icon', 'aria-hidden': 'true' }, '–'),
      el('span', { class: 'pill-word' }, 'Not checked'));
  }
  const s = KNOWN.has(status) ? status : String(status ?? '—');
  return el('span', { class: ['pill', statusClass(s), large && 'pill-lg'] },
    el('span', { class: 'pill-icon', 'aria-hidden': 'true' }, ICON[s] || '·'),
    el('span', { class: 'pill-word' }, s));
}

export function countsText(counts) {
  const parts = [];
  for (const [key, word] of [['PASS', 'pass'], ['FAIL', 'fail'], ['WARN', 'warn'], ['INFO', 'info'], [NOT_CHECKED, 'not checked']]) {
    const n = counts?.[key] ?? 0;
    if (n) parts.push(`${n} ${word}`);
  }
  return parts.length ? parts.join(' · ') : 'no checks';
}

// A report's counts as they read now: a report stored before the
// not-checked count had its skipped rows among the passes.
export function reportCounts(report) {
  const stored = report?.counts && typeof report.counts === 'object' ? report.counts : {};
  const n = (k) => (Number.isInteger(stored[k]) ? stored[k] : 0);
  const counts = { PASS: n('PASS'), FAIL: n('FAIL'), WARN: n('WARN'), INFO: n('INFO'), [NOT_CHECKED]: n(NOT_CHECKED) };
  if (!Number.isInteger(stored[NOT_CHECKED])) {
    const skipped = (Array.isArray(report?.results) ? report.results : []).filter(isNotChecked).length;
    counts.PASS = Math.max(0, counts.PASS - skipped);
    counts[NOT_CHECKED] = skipped;
  }
  return counts;
}

export function sumCounts(reports) {
  const total = { PASS: 0, FAIL: 0, WARN: 0, INFO: 0, [NOT_CHECKED]: 0 };
  for (const r of reports || []) {
    const counts = reportCounts(r);
    for (const k of Object.keys(total)) total[k] += counts[k];
  }
  return total;
}
