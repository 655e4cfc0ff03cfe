import { el } from '../dom.js';
import { store, prefs, setPrefs } from '../store.js';

const TABS = [['library', 'Library'], ['compose', 'Compose'], ['saved', 'Saved specs']];

// The Targets card: three tabs over the panels that targets come from. The
// chosen tab is a preference, so whoever selects one just sets it.
export function build({ panels }) {
  const tabs = {};
  const tablist = el('div', { class: 'tabs', role: 'tablist', 'aria-label': 'Where targets come from', onkeydown: tabKeys });
  for (const [key, label] of TABS) {
    tabs[key] = el('button', {
      type: 'button', role: 'tab', id: `tab-${key}`, 'aria-controls': `panel-${key}`, class: 'tab',
      onclick: () => setPrefs({ targetsTab: key }),
    }, label);
    tablist.append(tabs[key]);
  }
  const node = el('section', { class: 'card targets-card', 'aria-labelledby': 'targets-h' },
    el('h2', { id: 'targets-h' }, 'Targets'),
    tablist, TABS.map(([key]) => panels[key]));

  function render() {
    const current = prefs().targetsTab;
    for (const [key, tab] of Object.entries(tabs)) {
      const on = key === current;
      tab.setAttribute('aria-selected', String(on));
      tab.tabIndex = on ? 0 : -1;
      panels[key].hidden = !on;
    }
  }

  function tabKeys(event) {
    const keys = Object.keys(tabs);
    const i = keys.indexOf(prefs().targetsTab);
    let next = null;
    if (event.key === 'ArrowRight') next = keys[(i + 1) % keys.length];
    else if (event.key === 'ArrowLeft') next = keys[(i - 1 + keys.length) % keys.length];
    else if (event.key === 'Home') next = keys[0];
    else if (event.key === 'End') next = keys[keys.length - 1];
    if (next) {
      event.preventDefault();
      setPrefs({ targetsTab: next });
      tabs[next].focus();
    }
  }

  render();
  store.watch(['targetsTab'], render);
  return { node, cleanup: () => {} };
}
