// Where a failed validation is shown, decided by what the server says is at
// fault (`field`) and what went wrong (`code`), never by its wording: the
// words are for people and may change.

const FIELD_PLACES = {
  path: 'path',
  targets: 'targets',
  specs: 'targets',
  library: 'targets',
  compose: 'compose',
};

// One of 'cancelled', 'path', 'targets', 'compose' or 'banner'.
export function errorPlace(error) {
  const code = typeof error?.code === 'string' ? error.code : null;
  const field = typeof error?.field === 'string' ? error.field : null;
  if (code === 'cancelled') return 'cancelled';
  if (field && Object.hasOwn(FIELD_PLACES, field)) return FIELD_PLACES[field];
  if (code) return 'banner';
  // A server that sends no codes: its status is all there is to go by. It
  // answers a file it cannot read with 422 and a refused request with 400
  // or 404, most often about the targets.
  if (error?.status === 422) return 'path';
  if (error?.status === 400 || error?.status === 404) return 'targets';
  return 'banner';
}
