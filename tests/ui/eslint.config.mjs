// The lint of the interface's scripts. ESLint and its rule sets are
// installed into the build tree with the browser tests' packages, so they
// are found there: CORVANE_UI_DEPS names that directory, as for the browser
// tests, and a plain run from the source tree looks in build/ui-tests.
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const deps = process.env.CORVANE_UI_DEPS || path.join(here, '..', '..', 'build', 'ui-tests');
const require = createRequire(path.join(deps, 'package.json'));
const js = require('@eslint/js');
const globals = require('globals');

export default [
  js.configs.recommended,
  {
    files: ['ui/**/*.js'],
    languageOptions: {
      ecmaVersion: 2022,
      sourceType: 'module',
      globals: globals.browser,
    },
    rules: {
      'no-unused-vars': ['error', { vars: 'all', args: 'after-used', caughtErrors: 'all' }],
    },
  },
  {
    // The tests themselves run under Node; the functions they hand to the
    // page run in the browser.
    files: ['tests/ui/**/*.mjs'],
    languageOptions: {
      ecmaVersion: 2022,
      sourceType: 'module',
      globals: { ...globals.node, ...globals.browser },
    },
    rules: {
      'no-unused-vars': ['error', { vars: 'all', args: 'after-used', caughtErrors: 'all' }],
    },
  },
];
