// The one door to the local server. Every API error comes back as
// {"error": text, "code": CODE, "field": FIELD}: the text is what the user
// reads, so it is thrown as is; the code and the field (the input at fault,
// when one is) are what the page decides by. An older server sends the text
// alone; code and field are then null.

export class ApiError extends Error {
  constructor(message, status, { code = null, field = null } = {}) {
    super(message);
    this.name = 'ApiError';
    this.status = status;
    this.code = code;
    this.field = field;
  }
}

async function request(method, path, body, options = {}) {
  const init = { method, headers: { Accept: 'application/json' }, signal: options.signal };
  if (body !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  let response;
  try {
    response = await fetch(path, init);
  } catch (err) {
    if (err.name === 'AbortError') throw err;
    throw new ApiError('Corvane is not answering. Is the application still running?', 0);
  }
  const type = response.headers.get('Content-Type') || '';
  let data = null;
  if (type.includes('application/json')) {
    try { data = await response.json(); } catch { data = null; }
  }
  if (!response.ok) {
    const text = data && typeof data.error === 'string' ? data.error
      : response.status === 404 ? 'Not found.' : `The server answered ${response.status} ${response.statusText}.`.replace(' .', '.');
    const code = data && typeof data.code === 'string' ? data.code : null;
    const field = data && typeof data.field === 'string' ? data.field : null;
    throw new ApiError(text, response.status, { code, field });
  }
  return data;
}

const q = (params) => new URLSearchParams(params).toString();

export const api = {
  version: () => request('GET', '/api/version'),
  library: () => request('GET', '/api/library'),
  librarySpec: (id) => request('GET', `/api/library/spec?${q({ id })}`),
  savedSpecs: () => request('GET', '/api/specs'),
  presets: () => request('GET', '/api/presets'),
  compose: (target) => request('POST', '/api/compose', target),
  validate: (body, signal) => request('POST', '/api/validate', body, { signal }),
  progress: (job) => request('GET', `/api/progress?${q({ job })}`),
  cancel: (job) => request('POST', '/api/cancel', { job }),
  startBatch: (body) => request('POST', '/api/batch', body),
  // An empty job asks for the current batch.
  batch: (job, since = 0) => request('GET', `/api/batch?${q({ job, since })}`),
  jobs: () => request('GET', '/api/jobs'),
  result: (job) => request('GET', `/api/result?${q({ job })}`),
  refreshFeed: () => request('POST', '/api/specs-refresh', {}),
  updateCheck: () => request('GET', '/api/update-check'),
  projects: () => request('GET', '/api/history/projects'),
  runs: (project) => request('GET', `/api/history/runs?${q({ project })}`),
  run: (id) => request('GET', `/api/history/run?${q({ id })}`),
  diff: (a, b) => request('GET', `/api/history/diff?${q({ a, b })}`),
  rename: (key, name) => request('POST', '/api/history/rename', { key, name }),
  deleteRun: (id) => request('POST', '/api/history/delete-run', { id }),
  deleteProject: (key) => request('POST', '/api/history/delete-project', { key }),
  findProjects: (search) => request('GET', `/api/history/projects?${q({ q: search })}`),
  findRuns: (search) => request('GET', `/api/history/search?${q({ q: search })}`),
  specsFolder: () => request('GET', '/api/specs-folder'),
  targetSets: () => request('GET', '/api/target-sets'),
  saveTargetSet: (set) => request('POST', '/api/target-sets', set),
  renameTargetSet: (name, newName) => request('POST', '/api/target-sets/rename', { name, new_name: newName }),
  deleteTargetSet: (name) => request('POST', '/api/target-sets/delete', { name }),
};

// The certificate as the program shows it (system fonts, nothing loaded
// from outside), and as it is saved for the client, who opens it in a
// browser of their own and gets the web font.
export const certificateUrl = (run) => `/api/certificate?${q({ run })}`;
export const savedCertificateUrl = (run) => `/api/certificate?${q({ run, form: 'saved' })}`;
export const thumbUrl = (run, t) => `/api/thumb?${q({ run, t })}`;
export const frameUrl = (run, t) => `/api/thumb?${q({ run, t, size: 'full' })}`;

// The text of the saved form.
export async function certificateText(run) {
  const response = await fetch(savedCertificateUrl(run));
  if (!response.ok) throw new ApiError(response.status === 404 ? 'This run no longer exists.' : `The server answered ${response.status}.`, response.status);
  return response.text();
}
