// Where the Validate view shows a failed validation: decided by the answer's
// code and field, and by the status alone for a server that sends neither;
// never by the words, which the same table varies to prove it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { errorPlace } from '../../../ui/errors.js';
import { ApiError } from '../../../ui/api.js';

const err = (status, code, field, message = 'Some words') => new ApiError(message, status, { code, field });

test('each code and field goes to its place', () => {
  const rows = [
    [err(404, 'file_not_found', 'path'), 'path'],
    [err(400, 'no_path', 'path'), 'path'],
    [err(400, 'bad_path', 'path'), 'path'],
    [err(422, 'not_a_file', 'path'), 'path'],
    [err(422, 'probe_failed', 'path'), 'path'],
    [err(422, 'loudness_failed', 'path'), 'path'],
    [err(400, 'no_target', 'targets'), 'targets'],
    [err(404, 'spec_not_found', 'specs'), 'targets'],
    [err(400, 'bad_spec', 'specs'), 'targets'],
    [err(400, 'ambiguous_spec', 'specs'), 'targets'],
    [err(400, 'unknown_library_spec', 'library'), 'targets'],
    [err(400, 'bad_target', 'compose'), 'compose'],
    [err(400, 'bad_request', 'compose'), 'compose'],
    [err(400, 'bad_request', 'path'), 'path'],
    // A request key that belongs to no control, or none at all: the banner.
    [err(400, 'bad_request', 'loudness'), 'banner'],
    [err(400, 'bad_request', null), 'banner'],
    [err(400, 'bad_job', 'job'), 'banner'],
    [err(409, 'job_running', null), 'banner'],
    [err(500, 'internal', null), 'banner'],
    [err(500, 'history_error', null), 'banner'],
    [err(409, 'cancelled', null), 'cancelled'],
    // A field name that is also an Object property is still no field of ours.
    [err(400, 'bad_request', 'constructor'), 'banner'],
    [err(400, 'bad_request', '__proto__'), 'banner'],
  ];
  for (const [error, place] of rows) assert.equal(errorPlace(error), place, `${error.code}/${error.field}`);
});

test('the words never decide, with or without a code', () => {
  const rows = [
    [err(500, 'internal', null, 'File not found: /a.mov'), 'banner'],
    [err(400, 'no_target', 'targets', 'Custom width and height must be positive.'), 'targets'],
    [err(400, 'bad_target', 'compose', 'Pick a target to validate against.'), 'compose'],
    [err(409, null, null, 'Validation cancelled.'), 'banner'],
    [err(500, null, null, 'Pick a target to validate against.'), 'banner'],
  ];
  for (const [error, place] of rows) assert.equal(errorPlace(error), place, error.message);
});

test('an answer without a code goes by its status', () => {
  const rows = [[422, 'path'], [400, 'targets'], [404, 'targets'], [409, 'banner'], [500, 'banner'], [0, 'banner']];
  for (const [status, place] of rows) assert.equal(errorPlace(err(status, null, null)), place, String(status));
  // Not an API error at all (a bridge failure, a script error).
  assert.equal(errorPlace(new Error('boom')), 'banner');
  assert.equal(errorPlace('text'), 'banner');
  assert.equal(errorPlace(null), 'banner');
});

test('the API error carries what the answer said, and null for what it did not', () => {
  const coded = new ApiError('No such file.', 404, { code: 'file_not_found', field: 'path' });
  assert.deepEqual([coded.message, coded.status, coded.code, coded.field], ['No such file.', 404, 'file_not_found', 'path']);
  const plain = new ApiError('Not found.', 404);
  assert.deepEqual([plain.code, plain.field], [null, null]);
});
