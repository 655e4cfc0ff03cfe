// A batch's results as files to keep or pass on: CSV for a spreadsheet,
// JSON for a script. Both are built here, in the page, from the rows the
// server sent; nothing is asked of the server again.

// New columns go last, so that a sheet read by position keeps working.
const CSV_COLUMNS = ['file', 'path', 'verdict', 'pass', 'warn', 'fail', 'info', 'first_failing_check', 'run_id', 'error', 'not_checked'];

// A spreadsheet runs a cell that begins like a formula; file names come from
// outside, so such a cell is kept as text by a leading apostrophe.
function csvCell(value) {
  let text = value == null ? '' : String(value);
  if (/^[=+\-@\t\r]/.test(text)) text = `'${text}`;
  return /[",\r\n]/.test(text) || text !== text.trim() ? `"${text.replace(/"/g, '""')}"` : text;
}

function count(row, key) {
  const n = Number(row?.counts?.[key]);
  return Number.isFinite(n) ? n : 0;
}

export function batchCsv(results) {
  const lines = [CSV_COLUMNS.join(',')];
  for (const r of results) {
    const error = typeof r.error === 'string' ? r.error : '';
    lines.push([
      r.file_name, r.path, error ? '' : r.verdict,
      count(r, 'PASS'), count(r, 'WARN'), count(r, 'FAIL'), count(r, 'INFO'),
      r.first_failure, r.run_id || '', error, count(r, 'NOT_CHECKED'),
    ].map(csvCell).join(','));
  }
  // CRLF, as the CSV convention has it, so every spreadsheet reads the rows.
  return `${lines.join('\r\n')}\r\n`;
}

export function batchJson(batch) {
  const out = {
    job: batch.job ?? null,
    state: batch.state ?? null,
    folder: batch.folder ?? null,
    total: Number(batch.total) || 0,
    done: Number(batch.done) || 0,
    summary: batch.summary ?? null,
    results: batch.results,
  };
  return `${JSON.stringify(out, null, 2)}\n`;
}

// "batch-Delivery" for a folder, "batch" for dropped files: a name that says
// what was checked without a path's separators.
export function batchFileStem(batch) {
  const folder = typeof batch.folder === 'string' ? batch.folder.replace(/[\\/]+$/, '') : '';
  const last = folder.split(/[\\/]/).pop() || '';
  const clean = last.replace(/[^\p{L}\p{N}._ -]+/gu, '_').trim();
  return clean ? `batch-${clean}` : 'batch';
}
