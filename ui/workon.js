// Which computer does the work of a chat: this one, or another paired
// computer that lets this one work there. The chat stays in this window; its
// answers run there and come back as ordinary answer news. Files stay where
// they are; only the words and pictures of the chat go along. An answer that
// was running when the program closed is picked up again at the next start.
(function () {
  'use strict';

  if (!S || typeof S.workList !== 'function') return;

  const CLOCK_MS = 1000;
  const ON_REMOTE = S.far === true;
  const NOTE = 'Work on: which computer does the work of this chat';
  const HERE_SUB = ON_REMOTE ? 'Where this Quorvane is open' : 'The computer you are at';
  const UNPAIRED = 'Not paired with this computer any more';
  const CHECKING = 'Checking';
  const ON = 'On';
  const BUSY = 'Wait for the answer to finish, or press Stop. Then pick another computer.';
  const IN_COPY = 'This chat works in its own copy of a folder on this computer, so it stays here.';
  const NEXT_THERE = 'The next message runs there, with the text of this chat.';
  const FILES_STAY = 'Files stay on the computer they are on. Only the words and pictures of this chat go along.';

  // This computer and the paired ones that may be asked to work; the last
  // known ones stay when a later look fails.
  let me = { id: '', name: '', os: 'linux' };
  let list = [];
  let chatsIn = false;
  let pickedUp = false;
  // Chats whose message is being sent from this page right now, so a message
  // that never arrived there can go back into this page's box. The answer
  // takes the mark as it starts; it never outlives the send.
  const sentHere = new Set();

  function hereName() {
    if (!ON_REMOTE) return 'This computer';
    return me.name || 'The computer';
  }

  function isMe(id) { return !!id && !!me.id && id === me.id; }

  // The other computer that works for the chat, or null when it works here.
  function far(chat) {
    const on = chat && chat.on;
    if (!on || typeof on !== 'object' || !on.id || isMe(on.id)) return null;
    return on;
  }

  function paired(id) { return list.find((c) => c.id === id) || null; }

  function farName(on) {
    const known = paired(on.id);
    return (known && known.name) || on.name || 'The computer';
  }

  function name(chat) {
    const on = far(chat);
    return on ? farName(on) : hereName();
  }

  function shows(chat) { return list.length > 0 || !!far(chat); }

  // ---- The pickers -----------------------------------------------------------

  // The sidebar's monitor, sized for the box row.
  function screenIcon() {
    const svg = window.monitorIcon();
    svg.setAttribute('class', 'workon-icon');
    svg.setAttribute('width', '14');
    svg.setAttribute('height', '14');
    return svg;
  }

  function makePicker(cls) {
    const b = make('button', `workon ${cls}`);
    b.type = 'button';
    b.append(screenIcon(), make('span', 'workon-name'));
    return b;
  }

  function fillPicker(b, chat) {
    const who = name(chat);
    b.querySelector('.workon-name').textContent = who;
    b.dataset.tip = `The work of this chat is done on ${who}`;
    b.setAttribute('aria-label', `Work on: ${who}`);
    b.classList.toggle('far', !!far(chat));
    b.hidden = !shows(chat);
  }

  // The parts a view gets the first time its picks are drawn.
  function partsOf(v) {
    if (v.workon) return;
    v.workon = makePicker('workon-box');
    v.workon.addEventListener('click', () => openMenu(v, v.workon));
    v.add.after(v.workon);
    v.workonAt = make('span', 'workon-at');
    v.plan.before(v.workonAt);
  }

  let topPicker = null;
  function drawTop() {
    const spot = $('hright');
    if (!spot) return;
    if (!topPicker) {
      topPicker = makePicker('workon-top');
      topPicker.addEventListener('click', () => { if (view) openMenu(view, topPicker); });
      spot.prepend(topPicker);
    }
    const open = !admin && view && all().length === 1 ? view : null;
    if (!open) {
      topPicker.hidden = true;
      return;
    }
    fillPicker(topPicker, open.chat);
  }

  const ownDrawPicks = drawPicks;
  drawPicks = function (v) {
    const result = ownDrawPicks(v);
    partsOf(v);
    const chat = v.chat;
    fillPicker(v.workon, chat);
    v.workonAt.textContent = name(chat);
    v.workonAt.hidden = v.workon.hidden;
    const on = far(chat);
    if (on) {
      const who = farName(on);
      if (on.folder) {
        v.folder.textContent = `Folder: ${leaf(on.folder)}`;
        v.folder.dataset.tip = `${on.folder} on ${who}`;
        v.folder.classList.add('on');
      } else {
        v.folder.textContent = 'Work in a folder';
        delete v.folder.dataset.tip;
        v.folder.classList.remove('on');
      }
      // This computer does not know the plan there.
      const pick = paneOf(chat).pick || {};
      v.plan.textContent = APPS[pick.kind] || NAMES[pick.kind] || pick.kind || '';
      v.plan.dataset.tip = `The plan that pays for this chat: ${v.plan.textContent}`;
    }
    if (v === view) drawTop();
    return result;
  };

  const ownDrawGo = drawGo;
  drawGo = function (v) {
    const result = ownDrawGo(v);
    if (v.asking) v.go.disabled = true;
    return result;
  };

  if (window.Topbar && typeof window.Topbar.sync === 'function') {
    const ownSync = window.Topbar.sync;
    window.Topbar.sync = function () {
      const result = ownSync.apply(this, arguments);
      drawTop();
      return result;
    };
  }

  function redrawPicks() {
    all().forEach(drawPicks);
    drawTop();
  }

  // ---- The menu of computers ---------------------------------------------------

  function whyStays(v) {
    const chat = v.chat;
    if (busy[paneOf(chat).id] || v.asking) return BUSY;
    if (chat.copy) return IN_COPY;
    if (typeof isLive === 'function' && isLive(chat)) {
      return `This chat belongs to the ${APPS[chat.from.app] || chat.from.app} app on this computer, so it stays here.`;
    }
    if (chat.loading) return window.STILL_OPENING || 'The chat is still opening.';
    return '';
  }

  function menuRow(text, sub, used, stays, pickIt) {
    const b = menuEntry({ text, sub, on: used, run: pickIt });
    b.classList.add('workon-row');
    b.disabled = !!stays;
    return b;
  }

  function openMenu(v, opener) {
    const m = $('menu');
    if (!m.hidden && menuKind === 'workon' && menuOpener === opener) {
      closeMenu();
      return;
    }
    closeMenu();
    menuView = v;
    menuKind = 'workon';
    const chat = v.chat;
    const on = far(chat);
    const stays = whyStays(v);
    const rows = [make('p', 'about', NOTE)];
    rows.push(menuRow(hereName(), HERE_SUB, !on, stays, () => move(v, null)));
    for (const c of list) {
      const row = menuRow(c.name, CHECKING, !!on && on.id === c.id, stays, () => move(v, c));
      const state = row.querySelector('.ms');
      state.prepend(window.movingDots());
      rows.push(row);
      S.workLook(c.id).then(() => {
        state.textContent = ON;
      }, (e) => {
        state.textContent = plain(e);
        state.classList.add('bad');
      });
    }
    if (on && !paired(on.id)) rows.push(menuRow(farName(on), UNPAIRED, true, stays, () => {}));
    let foot = stays;
    if (!foot) foot = (paneOf(chat).messages || []).length ? `${NEXT_THERE} ${FILES_STAY}` : FILES_STAY;
    rows.push(make('p', 'about workon-foot', foot));
    m.className = 'workon-menu';
    m.replaceChildren(...rows);
    beside(m, opener);
  }

  // ---- Moving a chat -----------------------------------------------------------

  function dropOffer(v) {
    if (v.offer) v.offer.remove();
    v.offer = null;
  }

  function move(v, computer) {
    const chat = v.chat;
    const now = far(chat);
    const there = computer && computer.id && !isMe(computer.id) ? computer : null;
    if ((!there && !now) || (there && now && there.id === now.id)) return;
    if (there) {
      const back = now ? now.back : chat.folder;
      chat.on = { id: there.id, name: there.name };
      if (back) chat.on.back = back;
      delete chat.folder;
      delete chat.where;
    } else {
      const back = chat.on && chat.on.back;
      delete chat.on;
      if (back) chat.folder = back;
      ready(chat);
    }
    for (const x of viewsOf(chat)) dropOffer(x);
    if (isSaved(chat)) save();
    for (const x of viewsOf(chat)) drawPicks(x);
    drawTop();
  }

  // ---- Folders of a chat that works elsewhere ----------------------------------

  function folderPath(f) { return typeof f === 'string' ? f : (f && typeof f.path === 'string' ? f.path : ''); }

  const ownOpenFolders = openFolders;
  openFolders = function (v) {
    const on = far(v.chat);
    if (!on) return ownOpenFolders(v);
    const m = $('menu');
    if (!m.hidden && menuKind === 'folders' && menuView === v) {
      closeMenu();
      return undefined;
    }
    closeMenu();
    menuView = v;
    menuKind = 'folders';
    const who = farName(on);
    const box = make('div', 'workon-folders');
    const waiting = make('p', 'empty');
    waiting.append(window.movingDots(), `Asking ${who} for its folders`);
    box.appendChild(waiting);
    const entries = [make('p', 'about', `Folders on ${who}. The models can read the files in the one you pick. They ask you before every change.`), box];
    if (on.folder) {
      entries.push(menuEntry({ text: 'Stop using the folder', sub: 'This chat goes back to text only', run: () => useFolder(v, null) }));
    }
    m.className = 'folders';
    m.replaceChildren(...entries);
    beside(m, v.folder);
    const chat = v.chat;
    S.workLook(on.id).then((answer) => {
      if (!box.isConnected || v.chat !== chat) return;
      const paths = ((answer && answer.folders) || []).map(folderPath).filter(Boolean);
      if (!paths.length) {
        box.replaceChildren(make('p', 'empty', `No folders yet. Use a folder once in Quorvane on ${who}, then it shows here.`));
        return;
      }
      box.replaceChildren(...paths.map((f) => menuEntry({ text: leaf(f), sub: f, on: f === on.folder, run: () => useFolder(v, f) })));
    }, (e) => {
      if (box.isConnected) box.replaceChildren(make('p', 'empty bad', plain(e)));
    });
    return undefined;
  };

  // A folder of a chat that works elsewhere is a path there, so it goes into
  // `on` and never into the chat's own folder.
  const ownUseFolder = useFolder;
  useFolder = function (v, path) {
    const chat = v.chat;
    const on = far(chat);
    if (!on || busy[paneOf(chat).id]) return ownUseFolder.apply(this, arguments);
    if (path) {
      on.folder = path;
      // Pictures from the web then wait for a click.
      chat.private = true;
    } else {
      delete on.folder;
    }
    closeMenu();
    if (isSaved(chat)) save();
    for (const x of viewsOf(chat)) drawPicks(x);
    return undefined;
  };

  // ---- Sending -------------------------------------------------------------------

  function plainSend(v) {
    const chat = v.chat;
    const text = v.text.value.trim();
    return !far(chat) || !text || busy[paneOf(chat).id] || chat.loading || (talk && talk.v === v) ||
      /^\/(learn|team)/i.test(text);
  }

  function offer(v, why) {
    dropOffer(v);
    const row = make('div', 'workon-offer');
    row.setAttribute('role', 'alert');
    const again = make('button', 'cb', 'Try again');
    again.type = 'button';
    again.addEventListener('click', () => send(v));
    const here = make('button', 'cb', `Work on ${hereName()}`);
    here.type = 'button';
    here.addEventListener('click', () => {
      move(v, null);
      send(v);
    });
    row.append(make('span', 'workon-why', why), again, here);
    v.form.prepend(row);
    v.offer = row;
  }

  const ownSend = send;
  send = function (v) {
    if (!v || plainSend(v)) return ownSend.apply(this, arguments);
    if (v.asking) return undefined;
    const chat = v.chat;
    const on = far(chat);
    dropOffer(v);
    v.asking = true;
    if (v.workon) v.workon.classList.add('blink');
    if (topPicker) topPicker.classList.add('blink');
    drawGo(v);
    const args = arguments;
    const self = this;
    return S.workLook(on.id).then(() => '', (e) => plain(e) || 'The connection was lost.').then((why) => {
      v.asking = false;
      if (v.workon) v.workon.classList.remove('blink');
      if (topPicker) topPicker.classList.remove('blink');
      drawGo(v);
      if (v.chat !== chat) return undefined;
      if (why) {
        offer(v, why);
        return undefined;
      }
      sentHere.add(chat.id);
      try {
        return ownSend.apply(self, args);
      } finally {
        sentHere.delete(chat.id);
      }
    });
  };

  // A message that never arrived there goes back into the box it came from.
  function takeBack(chat, mine) {
    const pane = paneOf(chat);
    const ms = pane.messages || [];
    const m = ms[ms.length - 1];
    if (!m || m.role !== 'assistant' || !m.notSent) return;
    delete m.notSent;
    const v = viewOf(chat);
    const before = ms[ms.length - 2];
    if (!mine || !v || v.text.value.trim() || v.files.length || !before || before.role !== 'user' || before.goal) {
      if (isSaved(chat)) save();
      return;
    }
    ms.splice(ms.length - 2, 2);
    v.text.value = before.text || '';
    v.files = (before.files || []).slice();
    drawFiles(v);
    grow(v);
    drawLog(v);
    drawGo(v);
    offer(v, m.error || 'The message did not arrive there.');
    if (isSaved(chat)) save();
    drawChats();
  }

  function wrapAnswer() {
    const own = window.answer;
    if (typeof own !== 'function' || own.worksOn) return;
    const wrapped = async function (chat, ...rest) {
      // An answer that does not start (its pane already answers) leaves the
      // mark and the end to the one that runs.
      const starts = !!chat && !busy[paneOf(chat).id];
      const mine = starts && sentHere.delete(chat.id);
      try {
        return await own(chat, ...rest);
      } finally {
        // Only the program's windows hear the end; the page of a device follows the computer.
        if (starts && !ON_REMOTE) takeBack(chat, mine);
      }
    };
    wrapped.worksOn = true;
    window.answer = wrapped;
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', wrapAnswer);
  else wrapAnswer();

  // Team mode runs in this computer's folders only.
  for (const key of ['startTeam', 'teamStart']) {
    const own = window[key];
    if (typeof own !== 'function' || own.worksOn) continue;
    const wrapped = function (v) {
      if (v && far(v.chat)) {
        note(`Team mode works on ${hereName()} only. Pick ${hereName()} under the box first.`, v);
        return undefined;
      }
      return own.apply(this, arguments);
    };
    wrapped.worksOn = true;
    window[key] = wrapped;
  }

  // ---- Asking ---------------------------------------------------------------------

  const ownAsk = S.ask;
  S.ask = async function (pane, pick, messages, useKey, folder, approve, resume) {
    const chat = chatOfPane(pane);
    const target = resume || (chat && chat.on && chat.on.id ? chat.on : null);
    if (!target) return ownAsk.call(S, pane, pick, messages, useKey, folder, approve);
    if (isMe(target.id)) return ownAsk.call(S, pane, pick, messages, useKey, target.folder || folder || null, approve);
    const run = resume ? resume.run : uuid();
    let m = null;
    if (resume) {
      const ms = chat ? paneOf(chat).messages || [] : [];
      m = ms.find((x) => x && x.run && x.run.id === run) || null;
    } else if (busy[pane]) {
      m = busy[pane].m;
      m.at = { id: target.id, name: farName(target), folder: target.folder || null };
      m.run = { id: run, by: me.id, t0: Date.now() };
      // A program closed meanwhile finds the answer again by these.
      save();
    }
    try {
      return await ownAsk.call(S, pane, pick, messages, useKey, null, approve,
        { id: target.id, run, folder: target.folder || null, resume: !!resume });
    } finally {
      if (m) {
        delete m.run;
        delete m.away;
      }
    }
  };

  const ownWarm = S.warm;
  S.warm = function (pane, pick, folder) {
    const chat = chatOfPane(pane);
    if (chat && far(chat)) return Promise.resolve();
    if (chat && chat.on && isMe(chat.on.id)) return ownWarm.call(S, pane, pick, chat.on.folder || folder || null);
    return ownWarm.call(S, pane, pick, folder);
  };

  // ---- News of an answer that runs elsewhere -----------------------------------------

  function emptied(m, j) {
    m.text = '';
    for (const k of ['steps', 'changes', 'made', 'plan', 'note', 'tokens', 'error', 'status', 'tools']) delete m[k];
    j.tok = 0;
    j.extra = 0;
    j.para = false;
  }

  S.onReply((paneId, news) => {
    const j = busy[paneId];
    if (!j || !news || typeof news !== 'object') return;
    const chat = chatOfPane(paneId);
    if (!chat) return;
    let changed = false;
    // The whole answer comes again from its start.
    if (news.again === true) {
      emptied(j.m, j);
      changed = true;
    }
    if (typeof news.away === 'string') {
      if (news.away) j.m.away = news.away;
      else delete j.m.away;
      changed = true;
    }
    if (changed) window.redrawAnswer(chat);
  });

  const ownClock = window.drawClock;
  if (typeof ownClock === 'function') {
    window.drawClock = function (m, j) {
      const clock = ownClock.apply(this, arguments);
      if (m && m.away) clock.appendChild(make('span', 'workon-away', m.away));
      return clock;
    };
  }

  // ---- Pictures of an answer that ran elsewhere ---------------------------------------

  // Only where the picture is asked for changes: that computer, in the folder the answer ran in.
  const ownPictureLook = window.pictureLook;
  if (typeof ownPictureLook === 'function') {
    window.pictureLook = function (m, chat, address) {
      const on = far(chat);
      if (/^https?:\/\//i.test(String(address)) || !on) return ownPictureLook.apply(this, arguments);
      const id = (m.at && m.at.id) || on.id;
      const folder = (m.at && m.at.folder) || on.folder || null;
      return { key: `${id}\n${folder}\n${address}`, look: () => S.workPicture(id, address, folder) };
    };
  }

  // ---- Picking up after a restart --------------------------------------------------------

  async function pickUp(chat, m) {
    const pane = paneOf(chat);
    const aside = m.error;
    delete m.error;
    m.status = `Catching up with ${m.at.name || 'the computer'}`;
    m.since = Date.now();
    const t0 = typeof m.run.t0 === 'number' ? m.run.t0 : Date.now();
    const j = { pane: pane.id, m, t0, pin: m, extra: 0, tok: 0, wait: null, off: false };
    busy[pane.id] = j;
    for (const v of viewsOf(chat)) drawView(v);
    drawChats();
    // A waiting card's buttons are not rebuilt under the pointer.
    j.clock = setInterval(() => { if (!window.cardWaits(m)) window.redrawAnswer(chat); }, CLOCK_MS);
    const resume = { id: m.at.id, name: m.at.name, folder: m.at.folder || null, run: m.run.id };
    let end;
    try {
      end = await S.ask(pane.id, m.used || pane.pick, [], false, null, 'ask', resume);
    } catch (e) {
      end = { error: plain(e) };
    }
    // A picked-up message has nowhere to go back to; an empty end keeps the error it had.
    const last = { ...end };
    delete last.notSent;
    for (const k of ['run', 'away', 'notSent']) delete m[k];
    window.finishAnswer(chat, j, last, aside);
  }

  async function pickUpAll() {
    if (pickedUp || !chatsIn || ON_REMOTE || ALONE) return;
    pickedUp = true;
    // The chats in windows of their own may not be known yet this early.
    let keys = [];
    try { keys = await S.away(); } catch (e) { keys = []; }
    const inWindows = new Set([...(Array.isArray(keys) ? keys : []), ...away]);
    let changed = false;
    for (const chat of chats) {
      const ms = paneOf(chat).messages || [];
      for (const m of ms) {
        if (m && m.away !== undefined) {
          delete m.away;
          changed = true;
        }
      }
      ms.forEach((m, i) => {
        if (!m || !m.run || m.run.by !== me.id) return;
        const last = i === ms.length - 1;
        if (last && m.at && m.at.id && !inWindows.has(chat.id) && !busy[paneOf(chat).id]) {
          pickUp(chat, m);
        } else {
          delete m.run;
          changed = true;
        }
      });
    }
    if (changed) save();
  }

  if (typeof begin === 'function') {
    const ownBegin = begin;
    begin = function () {
      const result = ownBegin.apply(this, arguments);
      chatsIn = true;
      if (asked) pickUpAll();
      return result;
    };
  }

  // ---- The list of computers --------------------------------------------------------

  let asked = false;
  function look() {
    return S.workList().then((answer) => {
      const d = answer && typeof answer === 'object' ? answer : {};
      if (d.me && typeof d.me === 'object') {
        me = { id: String(d.me.id || ''), name: String(d.me.name || ''), os: String(d.me.os || 'linux') };
      }
      if (Array.isArray(d.list)) list = d.list.filter((c) => c && c.id).map((c) => ({ id: String(c.id), name: String(c.name || '') }));
      asked = true;
      redrawPicks();
      pickUpAll();
    }, () => {
      // The last known computers stay.
    });
  }

  window.addEventListener('focus', () => { look(); });
  if (!ON_REMOTE && window.__SHELL__ && window.__SHELL__.event) {
    window.__SHELL__.event.listen('remote', (e) => {
      const what = e && e.payload && e.payload.what;
      if (what === 'state' || what === 'paired') look();
    }, { target: 'main' });
  }
  look();

  window.WorkOn = { far, move, look, name };
})();
