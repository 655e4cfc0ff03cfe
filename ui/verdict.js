// A run's overall verdict is the engine's, read from the record. Results
// from before the record carried it are judged the engine's way: the worst
// target wins, and INFO never lowers a verdict.
export function verdictOf(record) {
  if (typeof record?.verdict === 'string' && record.verdict) return record.verdict;
  const all = (Array.isArray(record?.reports) ? record.reports : []).map((r) => r?.overall);
  if (all.includes('FAIL')) return 'FAIL';
  if (all.includes('WARN')) return 'WARN';
  return 'PASS';
}
