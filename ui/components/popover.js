// A chip of the top bar and the panel it opens. Escape in the panel closes
// it and gives the focus back to the chip; a click anywhere but on the two
// closes it too. `render` fills the panel each time it opens. Returns
// toggle(open?), which flips the panel without an argument.
export function popover(button, panel, render) {
  panel.addEventListener('keydown', (event) => {
    if (event.key !== 'Escape') return;
    event.stopPropagation();
    toggle(false);
    button.focus();
  });

  function outside(event) {
    if (!button.contains(event.target) && !panel.contains(event.target)) toggle(false);
  }

  function toggle(force) {
    const open = force ?? panel.hidden;
    panel.hidden = !open;
    button.setAttribute('aria-expanded', String(open));
    if (open) {
      render();
      document.addEventListener('click', outside, true);
    } else {
      document.removeEventListener('click', outside, true);
    }
  }

  return toggle;
}
