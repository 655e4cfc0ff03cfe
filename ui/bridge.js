// The desktop window lends the page native dialogs and the system browser.
// In a plain browser there is no bridge: callers hide Browse, download
// instead of saving, and use ordinary links.
//
// The window answers promise-style script messages on the handler named
// "corvane": postMessage({op, args}) resolves with the operation's JSON
// result. A shell may instead expose window.corvaneBridge with the
// operations as async methods.
//
// The window hands dropped files to the page as the DOM event
// `corvane:drop` on window, a CustomEvent with detail {paths: [...]}.

function handler() {
  const direct = window.corvaneBridge;
  if (direct && typeof direct.pick_file === 'function') {
    return (op, args) => direct[op](...Object.values(args));
  }
  const wk = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.corvane;
  if (wk && typeof wk.postMessage === 'function') return (op, args) => wk.postMessage({ op, args });
  return null;
}

export function hasBridge() {
  return handler() !== null;
}

async function call(op, args) {
  const send = handler();
  if (!send) throw new Error('The desktop bridge is not available.');
  return send(op, args);
}

export const bridge = {
  pickFile: () => call('pick_file', {}),
  pickFolder: () => call('pick_folder', {}),
  openExternal: (url) => call('open_external', { url }),
  saveText: (content, suggestedName) => call('save_text', { content, suggested_name: suggestedName }),
  saveFile: (dataUrl, suggestedName) => call('save_file', { data_url: dataUrl, suggested_name: suggestedName }),
  savePdf: (url, suggestedName) => call('save_pdf', { url, suggested_name: suggestedName }),
  notify: (title, body) => call('notify', { title, body }),
};
