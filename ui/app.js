import { el, replace, clear, isTextField } from './dom.js';
import { api } from './api.js';
import { hasBridge, bridge } from './bridge.js';
import { relative, dateTime, plural } from './format.js';
import { onRunner, resumeValidation } from './runner.js';
import { mountActivity } from './activity.js';
import { popover } from './components/popover.js';
import { showBanner, hideBanner } from './banner.js';
import { mountValidate, focusLibrarySearch, browse } from './views/validate.js';
import { showResults } from './views/results.js';
import { showHistory } from './views/history.js';
import { showCompare } from './views/compare.js';
import { showCertificate } from './views/certificate.js';
import { mountBatch } from './views/batch.js';
import { countsText, sumCounts } from './components/status.js';
import { verdictOf } from './verdict.js';
import { store, session, setSession } from './store.js';
import { loadCatalogue } from './catalogue.js';
import './drop.js';
import './notify.js';

const main = document.getElementById('main');
let cleanup = null;
let firstRoute = true;

// #/validate, #/history[/KEY], #/run/ID, #/compare/A/B, #/certificate/ID, #/batch
function parseRoute() {
  const parts = location.hash.replace(/^#\/?/, '').split('/').map((p) => {
    try { return decodeURIComponent(p); } catch { return p; }
  });
  return { name: parts[0] || 'validate', args: parts.slice(1) };
}

function route() {
  const { name, args } = parseRoute();
  if (cleanup) cleanup();
  cleanup = null;
  clear(main);
  const tab = name === 'history' || name === 'compare' ? 'history' : name === 'validate' || name === 'batch' ? name : null;
  for (const link of document.querySelectorAll('.nav a')) {
    if (link.dataset.tab === tab) link.setAttribute('aria-current', 'page');
    else link.removeAttribute('aria-current');
  }
  switch (name) {
    case 'run': cleanup = showResults(main, Number(args[0])); break;
    case 'history': cleanup = showHistory(main, args[0] ?? null); break;
    case 'compare': cleanup = showCompare(main, Number(args[0]), Number(args[1])); break;
    case 'certificate': cleanup = showCertificate(main, Number(args[0])); break;
    case 'batch': cleanup = mountBatch(main); break;
    default: cleanup = mountValidate(main);
  }
  // Moving focus to the new heading tells screen-reader users that the
  // view changed; on the first load the page itself is the news.
  if (!firstRoute) {
    const heading = main.querySelector('h1');
    const target = heading || main;
    target.setAttribute('tabindex', '-1');
    target.focus({ preventScroll: true });
    window.scrollTo(0, 0);
  }
  firstRoute = false;
}

window.addEventListener('hashchange', route);

// ---------- keyboard ----------

// "/" searches what the view shows: its own search box when it has one,
// else the library, on the Validate view.
function slashSearch() {
  const own = main.querySelector('input[type="search"]:not([disabled])');
  if (own && own.getClientRects().length) {
    own.focus();
    own.select();
    return;
  }
  if (focusLibrarySearch()) return;
  // After the route's own listener, which focuses the view's heading.
  window.addEventListener('hashchange', focusLibrarySearch, { once: true });
  location.hash = '#/validate';
}

document.addEventListener('keydown', (event) => {
  if (event.key === '/' && !isTextField(event.target) && !event.ctrlKey && !event.metaKey && !event.altKey) {
    event.preventDefault();
    slashSearch();
  } else if ((event.key === 'o' || event.key === 'O') && (event.ctrlKey || event.metaKey) && hasBridge()) {
    event.preventDefault();
    if (parseRoute().name !== 'validate') location.hash = '#/validate';
    setTimeout(browse, 0);
  }
});

document.getElementById('skip-link').addEventListener('click', (event) => {
  event.preventDefault();
  const target = main.querySelector('h1') || main;
  target.setAttribute('tabindex', '-1');
  target.focus();
});

// ---------- the validation's end, wherever the user is ----------

const announce = document.getElementById('announce');

onRunner((event) => {
  if (event.type === 'done') {
    const r = event.result;
    const verdict = verdictOf(r);
    announce.textContent = `Validation finished: ${verdict}. ${countsText(sumCounts(r.reports))}.`;
    const target = `#/run/${r.run_id || 0}`;
    if (parseRoute().name === 'validate') {
      location.hash = target;
    } else {
      showBanner(`Validation of ${event.run.fileName} finished: ${verdict}.`, {
        kind: 'info',
        action: el('a', { class: 'btn btn-small', href: target, onclick: hideBanner }, 'Show results'),
      });
    }
  } else if (event.type === 'error' && parseRoute().name !== 'validate') {
    showBanner(`Validation of ${event.run.fileName} failed: ${event.error.message}`, {
      action: el('a', { class: 'btn btn-small', href: '#/validate', onclick: hideBanner }, 'Back to Validate'),
    });
  } else if (event.type === 'cancelled') {
    // On the Validate view the note under Run says it.
    if (parseRoute().name !== 'validate') showBanner(`Validation of ${event.run.fileName} cancelled; nothing was recorded.`, { kind: 'info' });
  } else if (event.type === 'start') {
    hideBanner();
    announce.textContent = `Validating ${event.run.fileName}.`;
  }
});

// ---------- feed chip ----------

const feedSlot = document.getElementById('feed-slot');
const feedPanel = el('div', { class: 'popover feed-panel', id: 'feed-panel', role: 'region', 'aria-label': 'Spec library feed', hidden: true });
const feedBtn = el('button', { type: 'button', class: 'chip feed-chip', 'aria-expanded': 'false', 'aria-controls': 'feed-panel',
  onclick: () => toggleFeedPanel() }, 'Library');
feedSlot.append(feedBtn, feedPanel);
const toggleFeedPanel = popover(feedBtn, feedPanel, renderFeedPanel);

function feedSummary(info) {
  if (!info) return 'Library';
  const count = Number(info.count) || 0;
  if (!count) return 'Library · built-in';
  return `Library · ${count} hosted`;
}

store.watch(['feed'], () => {
  const feed = session().feed;
  feedBtn.textContent = feedSummary(feed);
  feedBtn.title = feed?.fetched_at ? `Hosted specs refreshed ${dateTime(feed.fetched_at)}` : 'Built-in specs; the hosted feed has not been fetched yet';
  if (!feedPanel.hidden) renderFeedPanel();
});

let feedMessage = null;

function renderFeedPanel() {
  const info = session().feed || {};
  const refresh = el('button', { type: 'button', class: 'btn btn-small', onclick: refreshFeed }, 'Refresh now');
  replace(feedPanel,
    el('h2', { class: 'small-h' }, 'Spec library'),
    el('dl', { class: 'facts' },
      el('dt', {}, 'Hosted specs'), el('dd', {}, String(Number(info.count) || 0)),
      el('dt', {}, 'Feed version'), el('dd', {}, info.version != null ? String(info.version) : '—'),
      el('dt', {}, 'Feed updated'), el('dd', {}, info.updated != null ? String(info.updated) : '—'),
      el('dt', {}, 'Last refresh'), el('dd', {}, info.fetched_at ? `${relative(info.fetched_at)} (${dateTime(info.fetched_at)})` : 'never')),
    el('p', { class: 'hint' }, 'The built-in library works offline; the hosted feed adds and updates specs between releases.'),
    refresh,
    feedMessage ? el('p', { class: ['small', feedMessage.error ? 'field-error' : 'muted'], role: 'status' }, feedMessage.text) : null);
}

async function refreshFeed(event) {
  const btn = event.currentTarget;
  btn.disabled = true;
  btn.textContent = 'Refreshing…';
  const before = session().feed?.fetched_at ?? null;
  try {
    const info = await api.refreshFeed();
    // The answer carries no error text: an unchanged fetch time is how a
    // failed refresh shows.
    feedMessage = info?.fetched_at && info.fetched_at !== before
      ? { text: `Refreshed: ${plural(Number(info.count) || 0, 'hosted spec')}.` }
      : { error: true, text: 'The feed could not be reached; the library is unchanged.' };
    setSession({ feed: info ?? null });
    // A refresh may have added or changed hosted specs.
    await loadCatalogue().catch(() => {});
  } catch (err) {
    feedMessage = { error: true, text: err.message };
  }
  renderFeedPanel();
  feedPanel.querySelector('button')?.focus();
}

// ---------- update notice ----------

async function checkUpdate() {
  let info;
  try {
    info = await api.updateCheck();
  } catch {
    return;
  }
  if (!info || info.update_available !== true) return;
  const slot = document.getElementById('update-slot');
  const label = `Corvane ${String(info.latest)} is available`;
  const notes = typeof info.notes === 'string' && info.notes ? info.notes : null;
  const url = safeHttps(info.url);
  let node;
  if (url && hasBridge()) {
    node = el('button', { type: 'button', class: 'chip update-chip', title: notes || 'Open the download page',
      onclick: () => bridge.openExternal(url).catch(() => {}) }, '↑ ', label);
  } else if (url) {
    node = el('a', { class: 'chip update-chip', href: url, target: '_blank', rel: 'noopener noreferrer', title: notes || 'Open the download page' }, '↑ ', label);
  } else {
    node = el('span', { class: 'chip update-chip', title: notes || '' }, '↑ ', label);
  }
  replace(slot, node);
}

// Only web pages may become links: the feed's address is outside input.
function safeHttps(value) {
  if (typeof value !== 'string') return null;
  try {
    const u = new URL(value);
    return u.protocol === 'https:' ? u.href : null;
  } catch {
    return null;
  }
}

route();
mountActivity(document.getElementById('jobs-slot'));
// After the views are up, so that they hear the reattached run start.
resumeValidation();
checkUpdate();
// The Validate view reads the library, and the feed with it; elsewhere the
// chip still needs the feed.
if (parseRoute().name !== 'validate') loadCatalogue().catch(() => {});
