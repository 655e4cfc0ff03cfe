import { el, replace } from './dom.js';

// Failures that belong to no control: shown once at the top, in the
// server's own words, until dismissed.
export function showBanner(text, { kind = 'error', action } = {}) {
  const banner = document.getElementById('banner');
  replace(banner,
    el('span', { class: 'banner-icon', 'aria-hidden': 'true' }, kind === 'error' ? '✕' : 'i'),
    el('span', { class: 'banner-text' }, text),
    action || null,
    el('button', { type: 'button', class: 'icon-btn', 'aria-label': 'Dismiss', onclick: hideBanner }, '✕'));
  banner.className = `banner banner-${kind}`;
  banner.hidden = false;
}

export function hideBanner() {
  const banner = document.getElementById('banner');
  banner.hidden = true;
  replace(banner);
}
