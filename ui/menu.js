// The page's one pop-up menu (#menu): placing it beside the button that opened
// it, its entries, the right-click menus with their keys, and the switch row
// that menus and pages share. Which menu is open, and for which view, is the
// page core's state (menuKind, menuView, menuOpener), so that any feature can
// tell.
(function () {
  'use strict';

  function closeMenu() {
    const m = $('menu');
    if (!m || m.hidden) return;
    m.hidden = true;
    m.replaceChildren();
    m.className = '';
    m.removeAttribute('style');
    menuView = null;
    menuKind = null;
    menuOpener = null;
  }

  // Places the menu next to a button, on the side of the window with more room.
  function beside(menu, button) {
    menu.hidden = false;
    menuOpener = button;
    const r = button.getBoundingClientRect();
    const H = window.innerHeight;
    const W = window.innerWidth;
    menu.style.left = `${Math.max(8, Math.min(r.left, W - 352))}px`;
    if (r.top > H / 2) {
      menu.style.top = '';
      menu.style.bottom = `${H - r.top + 6}px`;
      menu.style.maxHeight = `${Math.max(0, r.top - 6 - 36 - 14)}px`;
    } else {
      menu.style.bottom = '';
      menu.style.top = `${r.bottom + 6}px`;
      menu.style.maxHeight = `${Math.max(0, H - r.bottom - 6 - 14)}px`;
    }
  }

  // One entry of a menu: {text, sub, key, run, on, bad}, or 'line'.
  function menuEntry(item) {
    if (item === 'line') return make('hr');
    const b = make('button', 'mi');
    b.type = 'button';
    b.appendChild(make('span', 'mt', item.text));
    if (item.sub) b.appendChild(make('small', 'ms', item.sub));
    if (item.key) {
      b.dataset.key = item.key;
      b.appendChild(make('kbd', '', item.key === 'Backspace' ? '⌫' : item.key));
    }
    if (item.on) b.classList.add('on');
    if (item.bad) b.classList.add('red');
    b.addEventListener('click', () => { closeMenu(); item.run(); });
    return b;
  }

  // A right-click menu at the pointer, kept inside the window, first item focused.
  function menuAt(x, y, items) {
    closeMenu();
    const m = $('menu');
    m.className = 'short';
    m.replaceChildren(...items.map(menuEntry));
    m.hidden = false;
    menuKind = 'short';
    const w = m.offsetWidth;
    const h = m.offsetHeight;
    m.style.left = `${Math.max(8, Math.min(x, window.innerWidth - w - 8))}px`;
    m.style.top = `${Math.max(8, Math.min(y, window.innerHeight - h - 8))}px`;
    const first = m.querySelector('button.mi');
    if (first) first.focus();
  }

  function menuKeys(e) {
    const m = $('menu');
    if (m.hidden || !m.classList.contains('short') || e.ctrlKey || e.metaKey || e.altKey) return false;
    if (e.target && e.target.closest && e.target.closest('input, textarea')) return false;
    const items = Array.from(m.querySelectorAll('button.mi'));
    if (!items.length) return false;
    if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
      const at = items.indexOf(document.activeElement);
      const step = e.key === 'ArrowDown' ? 1 : -1;
      items[(at + step + items.length) % items.length].focus();
      return true;
    }
    const hit = items.find((b) => b.dataset.key && b.dataset.key.toLowerCase() === e.key.toLowerCase());
    if (!hit) return false;
    hit.click();
    return true;
  }

  function toggle(name, about, on, change) {
    const row = make('div', 'toggle');
    const b = make('button', on ? 'switch on' : 'switch');
    b.type = 'button';
    b.setAttribute('role', 'switch');
    b.setAttribute('aria-checked', String(!!on));
    b.setAttribute('aria-label', name);
    row.append(make('span', 'tname', name), b);
    if (about) row.appendChild(make('small', 'about', about));
    b.addEventListener('click', () => change(!on));
    return row;
  }

  Object.assign(window, { closeMenu, beside, menuEntry, menuAt, menuKeys, toggle });
})();
