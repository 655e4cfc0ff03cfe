// axe-core, from the test packages, run in a page: every rule it applies by
// default, best practices included, with the result cut to what a failing
// assertion should print.
import fs from 'node:fs';
import path from 'node:path';

let source = null;

export async function axeViolations(page) {
  source ??= fs.readFileSync(path.join(process.env.CORVANE_UI_DEPS, 'node_modules', 'axe-core', 'axe.min.js'), 'utf8');
  if (!await page.evaluate(() => 'axe' in window)) await page.evaluate(source);
  // Frames are checked as documents of their own: the certificate's frame
  // runs no scripts, so axe could not reach into it.
  return page.evaluate(async () => {
    const result = await window.axe.run(document, { iframes: false, resultTypes: ['violations'] });
    return result.violations.map((v) => `${v.id} (${v.impact}): ${v.help}\n${v.nodes.map((n) => `    ${n.target.join(' ')}: ${n.failureSummary.replace(/\s+/g, ' ')}`).join('\n')}`);
  });
}
