import { el, hideNote, replace, showNote } from '../dom.js';
import { api } from '../api.js';
import { store, prefs, setPrefs, session, setSession } from '../store.js';

// The compose tab: a target made of a frame size and a platform, with an
// optional loudness target of the user's own, in SDR or HDR.
export function build() {
  const resSelect = el('select', { id: 'cmp-res', class: 'input', onchange: update });
  const platSelect = el('select', { id: 'cmp-plat', class: 'input', onchange: update, 'aria-describedby': 'cmp-note' });
  const platNote = el('p', { class: 'hint', id: 'cmp-note' });
  const width = el('input', { id: 'cmp-w', class: 'input mono', type: 'text', inputmode: 'numeric', autocomplete: 'off', placeholder: '1920' });
  const height = el('input', { id: 'cmp-h', class: 'input mono', type: 'text', inputmode: 'numeric', autocomplete: 'off', placeholder: '1080' });
  const customRow = el('div', { class: 'form-row custom-size', hidden: true },
    el('div', { class: 'field' }, el('label', { for: 'cmp-w', class: 'label' }, 'Width (px)'), width),
    el('span', { class: 'times', 'aria-hidden': 'true' }, '×'),
    el('div', { class: 'field' }, el('label', { for: 'cmp-h', class: 'label' }, 'Height (px)'), height));
  const hdr = el('select', { id: 'cmp-hdr', class: 'input', 'aria-describedby': 'cmp-hdr-hint' },
    el('option', { value: '' }, 'SDR'));
  const lufs = el('input', { id: 'cmp-lufs', class: 'input mono', type: 'text', inputmode: 'decimal', autocomplete: 'off',
    placeholder: 'platform default', 'aria-describedby': 'cmp-lufs-hint' });
  const error = el('p', { class: 'field-error', id: 'compose-error', role: 'alert', hidden: true });
  const form = el('form', { class: 'compose-form', onsubmit: (e) => { e.preventDefault(); add(); } },
    el('div', { class: 'form-row' },
      el('div', { class: 'field grow' }, el('label', { for: 'cmp-res', class: 'label' }, 'Resolution'), resSelect),
      el('div', { class: 'field grow' }, el('label', { for: 'cmp-plat', class: 'label' }, 'Platform'), platSelect)),
    platNote,
    customRow,
    el('div', { class: 'form-row' },
      el('div', { class: 'field' }, el('label', { for: 'cmp-lufs', class: 'label' }, 'Loudness target (LUFS, optional)'), lufs),
      el('div', { class: 'field' }, el('label', { for: 'cmp-hdr', class: 'label' }, 'Dynamic range'), hdr)),
    el('p', { class: 'hint', id: 'cmp-lufs-hint' }, 'Replaces the platform’s loudness check with your target ± 1 LU for this target only.'),
    el('p', { class: 'hint', id: 'cmp-hdr-hint' }, 'An HDR target checks HDR colour tags and judges the picture’s levels as HDR.'),
    el('div', { class: 'form-row' }, el('button', { type: 'submit', class: 'btn' }, 'Add target')),
    error);
  const node = el('div', { role: 'tabpanel', id: 'panel-compose', 'aria-labelledby': 'tab-compose', class: 'panel' }, form);

  const presets = () => session().presets || { resolutions: [], platforms: [] };

  async function load() {
    try {
      const data = await api.presets();
      const list = { resolutions: data.resolutions || [], platforms: data.platforms || [], hdr: data.hdr || [] };
      replace(resSelect, list.resolutions.map((r) => el('option', { value: r.id }, String(r.label))));
      replace(hdr, [el('option', { value: '' }, 'SDR'), ...list.hdr.map((h) => el('option', { value: h.id }, String(h.label)))]);
      replace(platSelect, list.platforms.map((p) => el('option', { value: p.id }, String(p.label))));
      const def = list.resolutions.find((r) => r.id === 'uhd-2k-hd');
      if (def) resSelect.value = def.id;
      setSession({ presets: list });
      update();
    } catch (err) {
      showError(err.message);
    }
  }

  function update() {
    const res = presets().resolutions.find((r) => r.id === resSelect.value);
    customRow.hidden = !res || res.kind !== 'custom';
    const plat = presets().platforms.find((p) => p.id === platSelect.value);
    platNote.textContent = plat?.note ? String(plat.note) : '';
  }

  // The server checks the values as a validation would, so a bad one is
  // refused here, beside the form, in its words, and never becomes a chip.
  async function add() {
    const res = presets().resolutions.find((r) => r.id === resSelect.value);
    if (!res) return;
    const target = { resolution: res.id, platform: platSelect.value };
    if (res.kind === 'custom') {
      target.width = width.value.trim() || null;
      target.height = height.value.trim() || null;
    }
    const value = lufs.value.trim();
    if (value) target.loudness_target = value;
    if (hdr.value) target.hdr = hdr.value;
    try {
      await api.compose(target);
    } catch (err) {
      showError(err.message);
      return;
    }
    hideError();
    const key = JSON.stringify(target);
    const list = prefs().compose.filter((t) => JSON.stringify(t) !== key);
    list.push(target);
    setPrefs({ compose: list });
  }

  function showError(message) { showNote(error, message); }
  function hideError() { hideNote(error); }

  // The server's refusal was about the composed targets as they were.
  store.watch(['compose'], hideError);
  load();
  return { node, showError, hideError, cleanup: () => {} };
}

export function composedLabel(t, presets) {
  const res = presets?.resolutions.find((r) => r.id === t.resolution);
  const plat = presets?.platforms.find((p) => p.id === t.platform);
  const resLabel = res?.kind === 'custom' ? `Custom ${t.width ?? '?'}×${t.height ?? '?'}` : (res ? String(res.label) : String(t.resolution));
  const platLabel = plat ? String(plat.label) : String(t.platform);
  const hdr = t.hdr ? presets?.hdr?.find((h) => h.id === t.hdr) : null;
  const hdrLabel = t.hdr ? ` · ${hdr ? String(hdr.label) : String(t.hdr)}` : '';
  return `${resLabel} · ${platLabel}${t.loudness_target != null ? ` · ${t.loudness_target} LUFS` : ''}${hdrLabel}`;
}
