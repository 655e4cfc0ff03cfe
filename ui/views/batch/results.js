import { el, replace } from '../../dom.js';
import { hasBridge, bridge } from '../../bridge.js';
import { baseName, plural } from '../../format.js';
import { pill, countsText } from '../../components/status.js';
import { showBanner } from '../../banner.js';
import { batchCsv, batchJson, batchFileStem } from '../../batch_export.js';

// What the batch found so far: the files per verdict, a row per finished
// file in the order they finished, each linked to its run, and the exports
// of those rows, made in the page.
export function build() {
  const summary = el('ul', { class: 'batch-summary', 'aria-label': 'Summary' });
  const csvBtn = el('button', { type: 'button', class: 'btn btn-small', onclick: () => save('csv') }, 'Export CSV');
  const jsonBtn = el('button', { type: 'button', class: 'btn btn-small', onclick: () => save('json') }, 'Export JSON');
  const tbody = el('tbody');
  const table = el('div', { class: 'table-scroll' }, el('table', { class: 'data batch-table' },
    el('caption', { class: 'sr-only' }, 'Files of the batch, in the order they finished'),
    el('thead', {}, el('tr', {}, ['File', 'Verdict', 'Checks', 'First failing check', 'Run']
      .map((h) => el('th', { scope: 'col' }, h)))),
    tbody));

  // The batch as last shown: its rows only ever grow, so only those after
  // the shown ones are added; another batch starts the table over.
  let batch = null;

  function render(next) {
    if (next.job !== batch?.job) tbody.replaceChildren();
    const shown = next.job === batch?.job ? batch.results.length : 0;
    tbody.append(...next.results.slice(shown).map(resultRow));
    batch = next;
    csvBtn.disabled = jsonBtn.disabled = !batch.results.length;
    renderSummary();
  }

  function renderSummary() {
    const s = batch.summary || {};
    const items = ['PASS', 'WARN', 'FAIL'].filter((k) => Number(s[k])).map((k) => el('li', {}, pill(k), ` ${Number(s[k])}`));
    if (Number(s.error)) items.push(el('li', { class: 'batch-errors' }, `${plural(Number(s.error), 'file')} not analysed`));
    replace(summary, items);
  }

  async function save(kind) {
    if (!batch?.results.length) return;
    const text = kind === 'csv' ? batchCsv(batch.results) : batchJson(batch);
    const name = `${batchFileStem(batch)}.${kind}`;
    if (hasBridge()) {
      try {
        await bridge.saveText(text, name);
      } catch (err) {
        showBanner(`The export was not saved: ${err.message || err}`);
      }
      return;
    }
    const type = kind === 'csv' ? 'text/csv;charset=utf-8' : 'application/json;charset=utf-8';
    const link = el('a', { href: URL.createObjectURL(new Blob([text], { type })), download: name, hidden: true });
    document.body.append(link);
    link.click();
    link.remove();
    // The download has its own copy by then; the timer outlives the view on
    // purpose, or the blob would stay for the page's life.
    setTimeout(() => URL.revokeObjectURL(link.href), 10000);
  }

  return { summary, table, csvBtn, jsonBtn, render, cleanup: () => {} };
}

function resultRow(r) {
  const path = typeof r.path === 'string' ? r.path : '';
  const name = typeof r.file_name === 'string' && r.file_name ? r.file_name : baseName(path);
  const error = typeof r.error === 'string' ? r.error : null;
  const runId = Number(r.run_id) || 0;
  return el('tr', {},
    el('td', { class: 'batch-file', title: path }, name),
    el('td', {}, error ? el('span', { class: 'pill st-fail' }, el('span', { class: 'pill-word' }, 'Error')) : pill(r.verdict)),
    // A tool's refusal needs the room of both columns that it replaces.
    error ? el('td', { colspan: '2', class: 'small' }, error) : el('td', {}, countsText(r.counts)),
    error ? null : el('td', {}, typeof r.first_failure === 'string' ? r.first_failure : ''),
    el('td', {}, runId ? el('a', { href: `#/run/${runId}`, 'aria-label': `Run of ${name}` }, 'Open') : el('span', { class: 'muted' }, '—')));
}
