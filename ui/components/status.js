import { el } from '../dom.js';

// Colour is never the only signal: every status has its word and its icon.
export const ICON = { PASS: '✓', WARN: '!', FAIL: '✕', INFO: 'i' };
const KNOWN = new Set(Object.keys(ICON));

export function statusClass(status) {
  return KNOWN.has(status) ? `st-${status.toLowerCase()}` : 'st-none';
}

export function pill(status, { large = false } = {}) {
  const s = KNOWN.has(status) ? status : String(status ?? '—');
  return el('span', { class: ['pill', statusClass(s), large && 'pill-lg'] },
    el('span', { class: 'pill-icon', 'aria-hidden': 'true' }, ICON[s] || '·'),
    el('span', { class: 'pill-word' }, s));
}

export function countsText(counts) {
  const parts = [];
  for (const [key, word] of [['PASS', 'pass'], ['FAIL', 'fail'], ['WARN', 'warn'], ['INFO', 'info']]) {
    const n = counts?.[key] ?? 0;
    if (n) parts.push(`${n} ${word}`);
  }
  return parts.length ? parts.join(' · ') : 'no checks';
}

export function sumCounts(reports) {
  const total = { PASS: 0, FAIL: 0, WARN: 0, INFO: 0 };
  for (const r of reports || []) for (const k of Object.keys(total)) total[k] += Number(r?.counts?.[k]) || 0;
  return total;
}
