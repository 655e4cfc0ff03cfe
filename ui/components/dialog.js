import { el } from '../dom.js';

// Modal dialogs on the native <dialog>: the rest of the page becomes inert,
// Esc closes, and focus goes back where it came from.
export function openDialog({ title, body, actions = [], className = '', onClose, initialFocus }) {
  const opener = document.activeElement;
  const titleId = `dlg-title-${Math.random().toString(36).slice(2)}`;
  const dialog = el('dialog', { class: ['dialog', className], 'aria-labelledby': titleId },
    el('div', { class: 'dialog-head' },
      el('h2', { id: titleId }, title),
      el('button', { class: 'icon-btn', type: 'button', 'aria-label': 'Close', onclick: () => close() }, '✕')),
    // A drawer's body scrolls on its own, so the keyboard must be able to
    // reach it even when it holds nothing to focus.
    el('div', { class: 'dialog-body', tabindex: className.includes('drawer') ? '0' : null }, body),
    actions.length ? el('div', { class: 'dialog-actions' }, actions) : null);
  let closed = false;
  function close(value) {
    if (closed) return;
    closed = true;
    dialog.close();
    dialog.remove();
    if (opener && typeof opener.focus === 'function' && document.contains(opener)) opener.focus();
    if (onClose) onClose(value);
  }
  dialog.addEventListener('cancel', (event) => { event.preventDefault(); close(); });
  // A click on the backdrop lands on the dialog element itself.
  dialog.addEventListener('click', (event) => { if (event.target === dialog) close(); });
  document.body.append(dialog);
  dialog.showModal();
  const target = typeof initialFocus === 'function' ? initialFocus(dialog) : initialFocus;
  if (target) target.focus();
  return { dialog, close };
}

export function confirmDialog({ title, message, confirmLabel, danger = false }) {
  return new Promise((resolve) => {
    let result = false;
    const cancel = el('button', { type: 'button', class: 'btn', onclick: () => handle.close() }, 'Cancel');
    const ok = el('button', { type: 'button', class: ['btn', danger ? 'btn-danger' : 'btn-primary'],
      onclick: () => { result = true; handle.close(); } }, confirmLabel);
    const handle = openDialog({ title, body: el('p', {}, message), actions: [cancel, ok],
      className: 'dialog-confirm', onClose: () => resolve(result), initialFocus: cancel });
  });
}
