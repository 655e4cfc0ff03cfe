// The interface decides from an answer's `code`; a code it looks for that the
// program never sends is a branch that never runs. Every code the interface
// names must be one of the constants of src/core/errors.h.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', '..', '..');

// The codes of `namespace code { ... }`.
function declaredCodes(header) {
  const block = header.match(/namespace code \{([\s\S]*?)\}\s*\/\/ namespace code/);
  assert.ok(block, 'errors.h has no namespace code');
  return new Set([...block[1].matchAll(/constexpr std::string_view k\w+ = "([^"]*)";/g)].map((m) => m[1]));
}

const Q = String.raw`(['"\x60])([a-z][a-z0-9_]*)\1`;
// Not `typeof error.code === 'string'`, which asks for text, not a code.
const CODE = String.raw`(?<!typeof\s+[\w?.]*)\bcode\b`;
const PATTERNS = [
  new RegExp(String.raw`${CODE}\s*[!=]==?\s*${Q}`, 'g'),  // code === 'x'
  new RegExp(String.raw`${Q}\s*[!=]==?\s*[\w?.]*${CODE}`, 'g'),  // 'x' === error.code
  new RegExp(String.raw`${CODE}\s*:\s*${Q}`, 'g'),  // { code: 'x' }
];

// The codes a script compares with, sets or lists beside `code`.
function usedCodes(source) {
  const found = [];
  for (const pattern of PATTERNS) for (const m of source.matchAll(pattern)) found.push(m[2]);
  // switch (error.code) { case 'x': ... }
  for (const block of source.matchAll(/switch\s*\([^)]*\bcode\b[^)]*\)\s*\{([\s\S]*?)\n\s*\}/g))
    for (const m of block[1].matchAll(new RegExp(String.raw`case\s+${Q}`, 'g'))) found.push(m[2]);
  // ['a', 'b'].includes(error.code), new Set([...]).has(code)
  for (const list of source.matchAll(/\[([^\]]*)\]\)?\s*\.(?:includes|has)\(\s*[\w?.]*\bcode\b/g))
    for (const m of list[1].matchAll(new RegExp(Q, 'g'))) found.push(m[2]);
  // const FATAL_CODES = [...] or new Set([...])
  for (const list of source.matchAll(/\b[A-Za-z_]*CODES?\b\s*=\s*(?:new Set\()?\[([^\]]*)\]/gi))
    for (const m of list[1].matchAll(new RegExp(Q, 'g'))) found.push(m[2]);
  return found;
}

function scripts(dir) {
  return readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
    const full = path.join(dir, entry.name);
    if (entry.isDirectory()) return scripts(full);
    return entry.name.endsWith('.js') ? [full] : [];
  });
}

test('the scan finds a code in each form a script names one', () => {
  const rows = [
    ["if (error?.code === 'job_not_found') go();", ['job_not_found']],
    ['if (answer?.code !== "job_running") throw x;', ['job_running']],
    ["if (err.code == 'duplicate_name') {}", ['duplicate_name']],
    ["return 'cancelled' === error.code;", ['cancelled']],
    ["new ApiError('Gone.', 404, { code: 'job_lost' });", ['job_lost']],
    ['if (e.code === `bad_path`) {}', ['bad_path']],
    ["switch (error.code) {\n  case 'no_path': a(); break;\n  case 'bad_path': b();\n}", ['no_path', 'bad_path']],
    ["if (['no_target', 'bad_spec'].includes(error?.code)) {}", ['no_target', 'bad_spec']],
    ["const PATH_CODES = new Set(['file_not_found', 'not_a_file']);", ['file_not_found', 'not_a_file']],
    // Not answer codes: a key's code, a status, a field and plain words.
    ["if (event.code === 'KeyA') {}", []],
    ["if (error.status === 404 && error.field === 'path') {}", []],
    ["const code = typeof error?.code === 'string' ? error.code : null;", []],
    ["el('p', {}, 'the code: none');", []],
  ];
  for (const [source, codes] of rows) assert.deepEqual(usedCodes(source).sort(), [...codes].sort(), source);
});

test('a code the program does not declare is found', () => {
  const declared = declaredCodes(readFileSync(path.join(root, 'src', 'core', 'errors.h'), 'utf8'));
  const planted = "if (error?.code === 'job_vanished') retry();";
  assert.deepEqual(usedCodes(planted).filter((c) => !declared.has(c)), ['job_vanished']);
});

test('every code the interface names is declared in errors.h', () => {
  const declared = declaredCodes(readFileSync(path.join(root, 'src', 'core', 'errors.h'), 'utf8'));
  assert.ok(declared.has('cancelled') && declared.has('job_not_found'), [...declared].join(', '));
  const unknown = [];
  let seen = 0;
  for (const file of scripts(path.join(root, 'ui'))) {
    for (const c of usedCodes(readFileSync(file, 'utf8'))) {
      seen++;
      if (!declared.has(c)) unknown.push(`${path.relative(root, file)}: ${c}`);
    }
  }
  assert.ok(seen > 0, 'the interface names no code at all: the scan is broken');
  assert.deepEqual(unknown, []);
});
