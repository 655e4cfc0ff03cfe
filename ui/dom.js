// Elements are built here and only here. Children that are strings become
// text nodes, so a file name or a spec name can never turn into markup.

export function el(tag, attrs, ...children) {
  const node = document.createElement(tag);
  if (attrs) setAttrs(node, attrs);
  append(node, children);
  if (tag === 'table') labelCells(node);
  return node;
}

// Each body cell carries its column's heading as data-label, so that a
// narrow window (or a zoomed one) can show the table as stacked
// "heading: value" rows instead of columns one word wide. Rows added to the
// table later are not labelled.
function labelCells(table) {
  const heads = [];
  for (const th of table.tHead?.rows[0]?.cells ?? []) {
    for (let i = 0; i < th.colSpan; i += 1) heads.push(th.textContent.trim());
  }
  if (!heads.length) return;
  for (const body of table.tBodies) {
    for (const row of body.rows) {
      let column = 0;
      for (const cell of row.cells) {
        if (cell.tagName === 'TD' && cell.colSpan === 1 && heads[column]) cell.dataset.label = heads[column];
        column += cell.colSpan;
      }
    }
  }
}

// Inputs that take no typed text: "/" on them still means search, and a
// file dropped on them is still a drop on the page.
const NOT_TYPED = new Set(['checkbox', 'radio', 'button', 'submit', 'reset', 'range', 'color', 'file', 'image']);

export function isTextField(t) {
  if (t instanceof HTMLInputElement) return !NOT_TYPED.has(t.type);
  return t instanceof HTMLTextAreaElement || t instanceof HTMLSelectElement || !!t?.isContentEditable;
}

// An SVG element: attributes are set as they are, children as el()'s.
export function svgEl(tag, attrs, ...children) {
  const node = document.createElementNS('http://www.w3.org/2000/svg', tag);
  for (const [key, value] of Object.entries(attrs || {})) {
    if (value != null && value !== false) node.setAttribute(key, String(value));
  }
  append(node, children);
  return node;
}

function setAttrs(node, attrs) {
  for (const [key, value] of Object.entries(attrs)) {
    if (value == null || value === false) continue;
    if (key.startsWith('on') && typeof value === 'function') {
      node.addEventListener(key.slice(2).toLowerCase(), value);
    } else if (key === 'class') {
      node.className = Array.isArray(value) ? value.filter(Boolean).join(' ') : value;
    } else if (key === 'style' && typeof value === 'object') {
      Object.assign(node.style, value);
    } else if (key === 'dataset') {
      Object.assign(node.dataset, value);
    } else if (key === 'text') {
      node.textContent = value;
    } else if (key in PROPS) {
      node[PROPS[key]] = value;
    } else {
      node.setAttribute(key, value === true ? '' : String(value));
    }
  }
}

// Attributes whose live state is a property rather than the attribute.
const PROPS = { value: 'value', checked: 'checked', disabled: 'disabled', hidden: 'hidden',
  selected: 'selected', for: 'htmlFor', indeterminate: 'indeterminate' };

export function append(node, children) {
  for (const child of children.flat(Infinity)) {
    if (child == null || child === false) continue;
    node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return node;
}

export function clear(node) {
  while (node.firstChild) node.firstChild.remove();
  return node;
}

export function replace(node, ...children) {
  clear(node);
  return append(node, children);
}

let idCounter = 0;
export function uid(prefix = 'id') {
  idCounter += 1;
  return `${prefix}-${idCounter}`;
}

// Views that fill in after a fetch move focus to their heading once it
// exists, unless the user has already moved on to something else.
export function focusHeadingIfIdle(view) {
  const active = document.activeElement;
  if (active && active !== document.body && active.id !== 'main') return;
  const heading = view.querySelector('h1');
  if (!heading) return;
  heading.setAttribute('tabindex', '-1');
  heading.focus({ preventScroll: true });
}

// A field's error note: shown with its text, or hidden and emptied so a
// screen reader finds nothing stale in it.
export function showNote(note, message) {
  note.textContent = message;
  note.hidden = false;
}

export function hideNote(note) {
  note.hidden = true;
  note.textContent = '';
}
