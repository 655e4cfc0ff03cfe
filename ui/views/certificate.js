import { el, replace } from '../dom.js';
import { api, certificateUrl, savedCertificateUrl, certificateText } from '../api.js';
import { hasBridge, bridge } from '../bridge.js';
import { dateTime } from '../format.js';

export function showCertificate(container, id) {
  const status = el('p', { class: 'small', role: 'status' });
  const frame = el('iframe', {
    class: 'cert-frame', src: certificateUrl(id), title: `Delivery certificate of run ${id}`,
    // Same origin so that Print can reach the frame; no scripts run in it.
    sandbox: 'allow-same-origin allow-modals',
  });
  frame.addEventListener('load', () => {
    try {
      const doc = frame.contentDocument;
      if (doc?.documentElement) frame.style.height = `${Math.max(600, doc.documentElement.scrollHeight + 24)}px`;
    } catch {
      // Not readable: keep the default height.
    }
  });
  const name = el('span', {}, `run #${id}`);
  const suggested = { value: `certificate-run-${id}.html` };
  const save = hasBridge()
    ? el('button', { type: 'button', class: 'btn', onclick: saveThroughBridge }, 'Save…')
    : el('a', { class: 'btn', href: savedCertificateUrl(id), download: suggested.value }, 'Save');
  // The window prints to a PDF file of the user's choosing; a browser has
  // its own print dialog, which can do the same.
  const print = hasBridge() ? el('button', { type: 'button', class: 'btn', onclick: savePdf }, 'Save as PDF…') : el('button', { type: 'button', class: 'btn', onclick: () => {
    try {
      frame.contentWindow.focus();
      frame.contentWindow.print();
    } catch (err) {
      status.textContent = `Printing is not available here: ${err.message}`;
    }
  } }, 'Print…');

  const view = el('section', { class: 'view view-cert', 'aria-labelledby': 'cert-h' },
    el('div', { class: 'cert-bar' },
      el('h1', { id: 'cert-h', class: 'view-title' }, 'Delivery certificate — ', name),
      el('div', { class: 'row-actions' }, el('a', { class: 'btn', href: `#/run/${id}` }, 'Back to results'), save, print)),
    status, frame);
  container.append(view);

  api.run(id).then((run) => {
    const stem = String(run.file_name || 'file').replace(/\.[^.]+$/, '').replace(/[^\w.-]+/g, '_');
    suggested.value = `${stem}-certificate-run${id}.html`;
    if (save.tagName === 'A') save.setAttribute('download', suggested.value);
    replace(name, String(run.file_name), el('span', { class: 'muted' }, ` · run #${id} · ${dateTime(run.ts)}`));
  }).catch((err) => {
    replace(view, el('h1', { id: 'cert-h', class: 'view-title' }, 'Delivery certificate'),
      el('p', { class: 'field-error', role: 'alert' }, err.status === 404 ? 'This run is not in the history (it may have been deleted).' : err.message),
      el('p', {}, el('a', { href: '#/history' }, 'Open the history')));
  });

  async function savePdf() {
    try {
      status.textContent = 'Saving as PDF…';
      const path = await bridge.savePdf(certificateUrl(id), suggested.value.replace(/\.html$/, '.pdf'));
      status.textContent = path ? `Saved to ${path}` : '';
    } catch (err) {
      status.textContent = `Could not save: ${err.message || err}`;
    }
  }

  async function saveThroughBridge() {
    try {
      const text = await certificateText(id);
      const path = await bridge.saveText(text, suggested.value);
      status.textContent = path ? `Saved to ${path}` : '';
    } catch (err) {
      status.textContent = `Could not save: ${err.message || err}`;
    }
  }
  return () => {};
}
