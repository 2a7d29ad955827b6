// What the main page does differently on a phone or another browser: the
// drawer, the connection label with the menu of computers, no keys page, and
// voice typing only on a secure page. Runs after every other script.
'use strict';

(function () {
  if (!S || !S.far) return;
  const NARROW = window.matchMedia('(max-width:760px)');
  const SECURE = location.protocol === 'https:';
  const WORDS = { on: 'Connected to', wait: 'Connecting to', away: 'Not answering:', off: 'Remote control is off on', removed: 'This device was removed on' };
  const RELOAD_FAILED = 'The chats here could not be brought up to date:';
  const MODELS_FAILED = 'The list of models could not be brought up to date:';
  const MIC_NOTE = 'Voice typing on this device needs the https address. On that computer, open Devices and use the https address it shows.';

  const sheet = document.createElement('link');
  sheet.rel = 'stylesheet';
  sheet.href = 'remote.css';
  document.head.appendChild(sheet);
  document.body.classList.add('far');
  // Put away at once: the drawer slides only once the page is drawn.
  document.body.classList.add('still');
  document.body.classList.remove('drawer');
  requestAnimationFrame(() => requestAnimationFrame(() => document.body.classList.remove('still')));
  // The sidebar's own narrow rule is not for this page.
  if (typeof window.sidebarState === 'function' && typeof window.sidebarSet === 'function') {
    const st = window.sidebarState();
    window.sidebarSet(st.w, st.off);
  }

  // ---- No keys page on a device -----------------------------------------

  function farPage(el) {
    const page = make('div', 'page farkeys');
    page.append(make('h1', '', 'Usage and keys'), make('p', 'only', 'Only on the computer.'),
      make('p', '', 'API keys, spending limits, plan usage and Remote control are changed on your computer. They are never sent to this device.'));
    el.appendChild(page);
  }
  const keysPage = window.Pages && window.Pages.usage;
  window.Pages = Object.assign(window.Pages || {}, { usage: farPage });
  const showPage = window.showAdmin;
  window.showAdmin = function (fill) { return showPage(fill === keysPage ? farPage : fill); };

  const oldUsage = $('usage');
  const usageButton = oldUsage.cloneNode(false);
  const plan = make('small');
  plan.id = 'plan';
  plan.hidden = true;
  usageButton.replaceChildren('Usage and keys (on the computer)', plan);
  oldUsage.replaceWith(usageButton);
  usageButton.addEventListener('click', () => window.showAdmin(farPage));

  // ---- Phone drawer -----------------------------------------------------

  const drawerButton = make('button', 'chatsbtn', 'Chats');
  drawerButton.type = 'button';
  drawerButton.setAttribute('aria-label', 'Chats');
  const hl = document.querySelector('#header .hl');
  hl.insertBefore(drawerButton, hl.firstChild);
  const cover = make('div', 'farcover');
  document.body.appendChild(cover);
  drawerButton.addEventListener('click', () => document.body.classList.toggle('drawer'));
  cover.addEventListener('click', () => document.body.classList.remove('drawer'));
  $('aside').addEventListener('click', (e) => {
    if (e.target.closest('#chats .row, #new, #how, #usage')) document.body.classList.remove('drawer');
  }, true);

  // ---- The connection label ---------------------------------------------

  const link = make('div', 'farlink');
  const label = make('span', 'where');
  label.tabIndex = 0;
  label.setAttribute('role', 'button');
  label.dataset.tip = SECURE ? 'https, inside your Tailscale network. Click to switch computers.'
    : 'Encrypted by Tailscale (WireGuard). Click to switch computers.';
  const dot = make('i', 'fardot wait');
  const words = make('span', 'words', 'Connecting to your computer');
  label.append(dot, words);
  const again = make('a', 'again', 'Pair again');
  again.href = '/pair';
  again.hidden = true;
  link.append(label, again);
  $('hright').appendChild(link);

  function nameOf(place) {
    if (place && place.name) return place.name;
    return place && place.id === 'here' ? location.hostname : 'your computer';
  }

  window.remoteLink = function (state, place) {
    words.textContent = `${WORDS[state] || WORDS.wait} ${nameOf(place)}`;
    dot.className = `fardot ${state === 'on' ? 'on' : state === 'off' || state === 'removed' ? 'off' : 'wait'}`;
    again.hidden = !(state === 'removed' && place && place.id === 'here');
  };

  // ---- The menu of computers --------------------------------------------

  const menu = make('div', 'farmenu');
  menu.hidden = true;
  document.body.appendChild(menu);

  function hostOf(base) { return String(base || '').replace(/^[a-z]+:\/\//i, ''); }

  function closePlaces() { menu.hidden = true; }

  function placeMenu() {
    menu.hidden = true;
    menu.replaceChildren(make('p', 'note', 'Your computers with Quorvane. Chats, files and Whisper stay on each one.'));
    const now = S.places.now();
    for (const place of S.places.list()) {
      const row = make('div', place.id === now ? 'place now' : 'place');
      const pick = make('button', 'pick');
      pick.type = 'button';
      const state = make('small', '', 'Checking…');
      pick.append(make('span', 'name', nameOf(place)), state);
      pick.addEventListener('click', () => {
        closePlaces();
        if (place.id !== S.places.now()) S.places.go(place.id);
      });
      row.appendChild(pick);
      if (place.id !== 'here') {
        const remove = make('button', 'remove', 'Remove');
        remove.type = 'button';
        remove.addEventListener('click', () => {
          S.places.forget(place.id);
          placeMenu();
        });
        row.appendChild(remove);
      }
      S.places.look(place).then((answer) => {
        state.textContent = `${answer ? 'On · ' : 'Off or asleep · '}${hostOf(place.base)}`;
      });
      menu.appendChild(row);
    }
    const addRow = make('button', 'addplace');
    addRow.type = 'button';
    addRow.append(make('span', 'name', 'Add a computer'), make('small', '', 'Like a computer that stays on, for when the computer is off'));
    addRow.addEventListener('click', () => addRow.replaceWith(addForm()));
    menu.appendChild(addRow);
    menu.hidden = false;
    placeAt();
  }

  function addForm() {
    const form = make('form', 'addform');
    const address = make('input');
    address.placeholder = 'Its address, like http://100.x.x.x:8797';
    address.setAttribute('aria-label', 'Its address');
    const code = make('input');
    code.placeholder = 'Its 6 digit code';
    code.setAttribute('aria-label', 'Its 6 digit code');
    code.inputMode = 'numeric';
    code.maxLength = 6;
    const add = make('button', '', 'Add');
    const trouble = make('p', 'bad');
    form.append(address, code, add, trouble);
    form.addEventListener('submit', (e) => {
      e.preventDefault();
      trouble.textContent = '';
      add.disabled = true;
      const device = /iPhone/.test(navigator.userAgent) ? 'iPhone' : 'Phone';
      S.places.add(address.value, code.value, device).then((place) => {
        closePlaces();
        S.places.go(place.id);
      }, (err) => {
        add.disabled = false;
        trouble.textContent = plain(err);
      });
    });
    setTimeout(() => address.focus(), 0);
    return form;
  }

  // 6 pixels under the label, its right edge at the label's, and both edges at
  // least 8 pixels inside the window (on a phone the label is not at the edge).
  function placeAt() {
    const r = label.getBoundingClientRect();
    const most = window.innerWidth - 8 - menu.getBoundingClientRect().width;
    menu.style.top = `${Math.round(r.bottom + 6)}px`;
    menu.style.right = `${Math.round(Math.max(8, Math.min(most, window.innerWidth - r.right)))}px`;
  }

  function togglePlaces() {
    if (!menu.hidden) closePlaces();
    else placeMenu();
  }
  label.addEventListener('click', togglePlaces);
  label.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' || e.key === ' ') {
      e.preventDefault();
      togglePlaces();
    }
  });
  document.addEventListener('click', (e) => {
    if (!menu.hidden && e.target.isConnected && !menu.contains(e.target) && !label.contains(e.target)) closePlaces();
  });
  document.addEventListener('keydown', (e) => { if (e.key === 'Escape') closePlaces(); });

  // ---- After a sleep or a switch ----------------------------------------

  window.remoteSwitched = function (d) {
    takeLoad(d || {});
    all().forEach(drawPicks);
    drawChats();
    S.models().then(modelsCame, (e) => note(`${MODELS_FAILED} ${plain(e)}`, view));
  };

  // A catch-up that failed leaves the chats as they were, and says so.
  window.remoteReloadFailed = function (e) {
    note(`${RELOAD_FAILED} ${plain(e)}`, view);
  };

  // ---- Voice typing needs a secure page ---------------------------------

  if (!SECURE) {
    document.addEventListener('click', (e) => {
      const mic = e.target.closest && e.target.closest('button.mic');
      if (!mic) return;
      e.stopImmediatePropagation();
      e.preventDefault();
      note(MIC_NOTE, all().find((v) => v.el.contains(mic)) || view);
    }, true);
  }

  // ---- Installed app ----------------------------------------------------

  if (SECURE && 'serviceWorker' in navigator) navigator.serviceWorker.register('/sw.js').catch(() => {});

  // The phone's keyboard opens only when the user asks for it: the page's
  // start puts the cursor in the box once the chats have come.
  function blur() {
    if (NARROW.matches && document.activeElement && document.activeElement.blur) document.activeElement.blur();
  }
  const load = S.load;
  S.load = function () {
    const got = load.apply(S, arguments);
    got.then(() => setTimeout(blur, 0), () => setTimeout(blur, 0));
    return got;
  };
  window.addEventListener('load', () => setTimeout(blur, 0));

  window.remoteNow();
})();
