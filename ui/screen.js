// Pemmo's switch per chat: the bee at the foot of the sidebar with its menu
// (Pemmo, Guide, Drive, then talk-back and the model), the bee's live mark,
// and the warm-up of the chat's agent when the switch changes, so that it
// starts with the screen tools or without them. Only the program's windows
// have Pemmo: the remote page hides the bee.
const SCREEN = {};
const SCREEN_MODES = { dry: 'Dry run', guide: 'Guide', drive: 'Drive' };

(function () {
  'use strict';
  const shell = window.__SHELL__;
  const bee = $('bee');

  const WAIT_TEXT = 'Wait for the answer to finish, then switch Pemmo.';
  const PEMMO_ABOUT = 'What you write in this chat goes to Pemmo, who sees your screen. Dry run: it shows what it would do, and does nothing.';
  const GUIDE_ABOUT = 'It points and explains. It never acts.';
  const DRIVE_ABOUT = 'It uses your mouse and keyboard. You allow it with a card the first time, and it asks before sending, deleting, paying or a password.';
  const STOP_NOTE = 'Esc twice stops it and goes back to Dry run. Moving the mouse yourself pauses it.';
  const MENU_SPARE_PX = 34;
  const OFF = { on: false, mode: 'dry', driveOk: false, mac: {} };

  function settingsOf(pane) { return SCREEN[pane] || OFF; }

  function screenOf(st) {
    const s = st && typeof st === 'object' ? st : {};
    const mac = s.mac && typeof s.mac === 'object' ? s.mac : {};
    return { on: !!s.on, mode: SCREEN_MODES[s.mode] ? s.mode : 'dry', driveOk: !!s.driveOk, mac: { screen: mac.screen || null, hands: mac.hands || null } };
  }

  window.pemmoOn = (chat) => !!(shell && chat && chat.panes && chat.panes[0] && settingsOf(paneOf(chat).id).on);
  // A chat shows no screen button of its own: the bee is the one switch.
  window.screenButton = () => {};

  if (!shell || !S) {
    window.drawScreen = () => {};
    window.drawBee = () => {};
    window.drawScreenMenu = () => {};
    if (bee) bee.hidden = true;
    return;
  }

  const call = window.shellCall;
  if (!S.screenGet) S.screenGet = (pane) => call('screen_get', { pane });
  if (!S.screenSet) S.screenSet = (pane, on, mode) => call('screen_set', { pane, on, mode });
  if (!S.screenSpoken) S.screenSpoken = (pane, text) => call('screen_spoken', { pane, text });

  const asking = new Set();

  function shows(v, pane) { return all().includes(v) && paneOf(v.chat).id === pane; }

  function drawBee() {
    if (!bee) return;
    const st = view ? settingsOf(paneOf(view.chat).id) : OFF;
    const live = st.on && (st.mode === 'guide' || st.mode === 'drive');
    bee.classList.toggle('live', live);
    const title = st.on ? `Pemmo: ${SCREEN_MODES[st.mode]}` : 'Pemmo';
    bee.dataset.tip = title;
    bee.setAttribute('aria-label', title);
  }

  function drawScreen(v) {
    if (!v || !v.chat) return;
    const pane = paneOf(v.chat).id;
    if (!Object.prototype.hasOwnProperty.call(SCREEN, pane) && !asking.has(pane)) {
      asking.add(pane);
      // Until an answer comes the pane counts as off.
      S.screenGet(pane).then((st) => {
        asking.delete(pane);
        SCREEN[pane] = screenOf(st);
        if (shows(v, pane)) drawScreen(v);
      }, () => { asking.delete(pane); });
    }
    if (v === view) drawBee();
  }

  function setScreen(v, on, mode) {
    const chat = v.chat;
    const pane = paneOf(chat);
    const was = settingsOf(pane.id);
    const flips = on !== !!was.on;
    if (flips && anyBusy(v)) {
      note(WAIT_TEXT, v);
      return Promise.resolve();
    }
    return S.screenSet(pane.id, on, mode).then((st) => {
      SCREEN[pane.id] = screenOf(st);
      if (all().includes(v)) drawView(v);
      drawBee();
      if (flips && pane.pick && pane.pick.kind !== 'auto') S.warm(pane.id, pane.pick, chat.folder || null);
      if (menuKind === 'screen' && menuView === v) drawScreenMenu(v);
    }, (e) => { note(plain(e), v); });
  }

  function menuNote(st) {
    const mac = st.mac || {};
    const missing = st.on ? [mac.screen, st.mode === 'drive' ? mac.hands : null].filter(Boolean) : [];
    if (missing.length) return make('p', 'note mac-allow', missing.join(' '));
    return make('p', 'note', STOP_NOTE);
  }

  function menuBox(v) {
    const st = settingsOf(paneOf(v.chat).id);
    const box = make('div', 'screen-menu');
    box.style.maxHeight = `${Math.max(0, window.innerHeight - MENU_SPARE_PX)}px`;
    const pemmo = toggle('Pemmo', PEMMO_ABOUT, st.on, (on) => setScreen(v, on, 'dry'));
    const guide = toggle('Guide', GUIDE_ABOUT, st.on && st.mode === 'guide', (on) => setScreen(v, true, on ? 'guide' : 'dry'));
    const drive = toggle('Drive', DRIVE_ABOUT, st.on && st.mode === 'drive', (on) => setScreen(v, true, on ? 'drive' : 'dry'));
    for (const row of [guide, drive]) row.querySelector('button.switch').disabled = !st.on;
    box.append(pemmo, guide, drive, menuNote(st));
    if (typeof window.pemmoTalkBox === 'function') box.appendChild(window.pemmoTalkBox());
    if (typeof window.pemmoModelBox === 'function') box.appendChild(window.pemmoModelBox());
    return box;
  }

  // The box scrolls inside, within the room the pop-up has beside the bee, so
  // its lower rows stay reachable on a short window.
  function fitBox(menu, box) {
    const most = window.innerHeight - MENU_SPARE_PX;
    const room = parseFloat(menu.style.maxHeight);
    const style = getComputedStyle(menu);
    const chrome = menu.offsetHeight - menu.clientHeight + parseFloat(style.paddingTop) + parseFloat(style.paddingBottom);
    const fits = Number.isFinite(room) ? Math.min(most, room - chrome) : most;
    box.style.maxHeight = `${Math.max(0, Math.floor(fits))}px`;
  }

  // Drawn again in place, so the open menu keeps its place and its scroll.
  function drawScreenMenu(v) {
    const menu = $('menu');
    if (!menu || menu.hidden || menuKind !== 'screen' || !v) return;
    const old = menu.querySelector('.screen-menu');
    const box = menuBox(v);
    menuView = v;
    if (old) {
      box.style.maxHeight = old.style.maxHeight;
      old.replaceWith(box);
      box.scrollTop = old.scrollTop;
    } else {
      menu.replaceChildren(box);
      fitBox(menu, box);
    }
  }

  function openMenu(v) {
    closeMenu();
    const menu = $('menu');
    menu.className = 'screen';
    const box = menuBox(v);
    menu.replaceChildren(box);
    menuKind = 'screen';
    menuView = v;
    beside(menu, bee);
    fitBox(menu, box);
  }

  if (bee) {
    bee.addEventListener('click', (e) => {
      e.preventDefault();
      e.stopPropagation();
      const menu = $('menu');
      if (!menu.hidden) {
        closeMenu();
        return;
      }
      if (view) openMenu(view);
    });
  }

  Object.assign(window, { drawScreen, drawBee, drawScreenMenu, setScreen });
})();
