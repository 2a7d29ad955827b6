// The sidebar's lists of chats: the program's own chats, and each other app's
// chats (Claude, ChatGPT, Gemini) in their groups, with finding, folding and
// "Show more"; a row's click, right-click menu and drag; opening another app's
// chat in a view and the bar that says where a chat came from; and the own
// chats' menu (pin, rename, copy, delete). A drawing keeps every row that
// looks as before, and the own list, which may hold thousands of chats, has
// rows only around the part that shows. The frame around the lists is
// sidebar.js's.
(function () {
  'use strict';

  // A saved copy of another app's chat counts as left behind once that chat
  // moved on by more than this.
  const GONE_ON_MS = 60000;
  // Rows shown of a group at first, and how many more each "Show more" adds.
  const FEW = 5;
  const MORE = 20;
  const FIND_MAX = 60;
  // The own list builds rows only around what shows: this many beyond each
  // edge, so a turn of the wheel finds them ready, and no more.
  const SPARE_ROWS = 40;
  // A row's height until one has been laid out and measured.
  const ROW_GUESS_PX = 27;
  const SEEN_GUESS_PX = 1000;
  // Messages asked for when another app's chat opens; "Show earlier messages" asks for more.
  const FIRST_WANT = 40;
  const SITES = { claude: 'https://claude.ai/', codex: 'https://chatgpt.com/', gemini: 'https://gemini.google.com/' };
  const UNNAMED = 'Chat';
  const HELD_ELSEWHERE = 'This chat is open in its own window. Close that window first.';

  function macOff(mac) { return `${mac} is off: opens when it is on`; }
  function isMacId(id) { return String(id || '').startsWith('mac:'); }

  let renaming = false;
  // Groups the user folded or opened, by "app|group".
  let shut = kept('shut', {});
  if (!shut || typeof shut !== 'object' || Array.isArray(shut)) shut = {};
  const lists = {};
  const counts = {};
  const macFetching = new Set();
  const macTrouble = {};
  // The rows of the last drawing by key, each with what it showed: a row whose
  // look did not change is kept as it is and only gets its new record.
  let built = new Map();
  let building = null;
  // The own list while it is drawn in part: the chats in their order and the
  // rows built, first to last (not included).
  let ownWindow = null;
  let rowPx = ROW_GUESS_PX;
  let rowMeasured = false;
  // The list's scroll offset and height as last laid out, kept from its scroll
  // and resize events, so that drawing it never waits for a layout.
  let listTop = 0;
  let listSeen = 0;
  const spacerAbove = spacer();
  const spacerBelow = spacer();

  // ---- Chat list -----------------------------------------------------------

  function listState(app) {
    if (!lists[app]) lists[app] = { asking: false, fetched: 0, trouble: null };
    return lists[app];
  }

  function shelfGroups(app) { return (shelf && shelf[app] && Array.isArray(shelf[app].groups) && shelf[app].groups) || []; }

  function findItem(app, id) {
    for (const g of shelfGroups(app)) for (const c of g.chats || []) if (c.id === id) return c;
    return null;
  }

  function macName(id) {
    const host = String(id).split(':')[1];
    const mac = macs.find((m) => m.id === host);
    return mac ? mac.name : host;
  }

  function projectListed(chat) {
    return !!(window.Projects && typeof window.Projects.has === 'function' && window.Projects.has(chat));
  }

  // The chats that `keep` takes, pinned first and otherwise in stored order.
  // One pass, since the list may hold thousands.
  function pinnedChats(keep) {
    const pinned = [];
    const rest = [];
    for (const c of chats) if (keep(c)) (c.pinned ? pinned : rest).push(c);
    return pinned.length ? pinned.concat(rest) : rest;
  }

  // The own tab's chats: without scheduled runs and chats a project lists.
  function ownList() { return pinnedChats((c) => !c.task && !(c.project && projectListed(c))); }

  function homeOf(chat) {
    const pick = paneOf(chat).pick || {};
    if (pick.kind !== 'auto') return pick.kind;
    const answers = (paneOf(chat).messages || []).filter((m) => m.role === 'assistant' && m.used);
    return answers.length ? answers[answers.length - 1].used.kind : 'auto';
  }

  function isLive(chat) { return !!(chat.from && chat.from.live && !chat.from.why); }

  function goneOn(chat) {
    const item = findItem(chat.from.app, chat.from.id);
    return !!item && !item.offline && (item.at || 0) - (chat.from.at || 0) > GONE_ON_MS;
  }

  // The program's chat that stands for another app's row, if any.
  function ownerOf(app, item) {
    const open = all().map((v) => v.chat).filter((c) => !isSaved(c));
    const found = chats.concat(open).filter((c) => c.from && c.from.app === app && c.from.id === item.id && (isLive(c) || !goneOn(c)));
    found.sort((a, b) => (b.from.at || 0) - (a.from.at || 0));
    return found[0] || null;
  }

  function isAway(chat) {
    return away.has(chat.id) || (!!chat.from && away.has(appKey(chat.from.app, chat.from.id)));
  }

  function ownRow(chat) {
    return {
      id: chat.id,
      title: chat.title || NEW_CHAT,
      chat: () => chats.find((c) => c.id === chat.id) || null,
      open: (v) => show(chats.find((c) => c.id === chat.id) || chat, v),
      items: () => ownItems(chat),
      app: chat.from ? chat.from.app : null,
      item: chat.from ? { id: chat.from.id } : null,
    };
  }

  function otherRow(app, item) {
    return {
      title: item.title || UNNAMED,
      chat: () => ownerOf(app, item),
      open: (v) => openOther(v, app, item, 0),
      items: () => {
        const own = ownerOf(app, item);
        return own && isSaved(own) && window.Projects && typeof window.Projects.menu === 'function' ? window.Projects.menu(own) : [];
      },
      app,
      item,
    };
  }

  // The key that a chat window holds a row's chat under.
  function windowKey(row) {
    if (row.app && row.item && away.has(appKey(row.app, row.item.id))) return appKey(row.app, row.item.id);
    const chat = row.chat();
    if (chat && isSaved(chat)) return chat.id;
    if (row.app && row.item) return appKey(row.app, row.item.id);
    return row.id;
  }

  function rowClick(row, e) {
    if (dragEnded) return;
    const chat = row.chat();
    const held = away.has(windowKey(row)) || (chat && isAway(chat));
    if (e.ctrlKey || e.metaKey || held) {
      if (!ALONE) openAt(row, 'window');
      return;
    }
    openAt(row, e.altKey ? 'beside' : 'here');
  }

  function openAt(row, place) {
    const key = windowKey(row);
    if (away.has(key)) {
      if (ALONE) return;
      S.chatWindow(key, row.title, windowOpen(row, key, '')).catch((e) => note(plain(e)));
      return;
    }
    if (place === 'window') {
      openWindow(row);
      return;
    }
    const chat = row.chat();
    const open = chat && viewOf(chat);
    if (open) {
      if (place === 'here') show(chat, open);
      else if (open !== view) put(open, view, place === 'beside' ? 'right' : 'below');
      return;
    }
    if (place === 'here') {
      row.open(view);
      return;
    }
    const v = newView(blank());
    if (put(v, view, place === 'beside' ? 'right' : 'below')) row.open(v);
  }

  function rowMenu(row, e) {
    e.preventDefault();
    const items = [
      { text: 'Open here', run: () => openAt(row, 'here') },
      { text: 'Open beside', run: () => openAt(row, 'beside') },
      { text: 'Open below', run: () => openAt(row, 'below') },
    ];
    if (!ALONE) items.push({ text: 'Open in new window', run: () => openAt(row, 'window') });
    const extra = row.items();
    if (extra.length) items.push('line', ...extra);
    menuAt(e.clientX, e.clientY, items);
  }

  // The element's handlers read its record at the moment they run, so a kept
  // row acts on the chat as it is now.
  function rowElement(row, cls) {
    const b = make('button', cls);
    b.type = 'button';
    b.row = row;
    b.appendChild(make('span', 't', row.title));
    b.addEventListener('click', (e) => rowClick(b.row, e));
    b.addEventListener('contextmenu', (e) => rowMenu(b.row, e));
    b.addEventListener('pointerdown', (e) => { if (!ALONE) startDrag(e, { row: b.row, title: b.row.title }); });
    return b;
  }

  // The drawing's row under `key`: the last drawing's element when it showed
  // the same (`look`), else a new one from `build`.
  function keptRow(key, look, row, build) {
    const had = built.get(key);
    let entry = had;
    // A key met twice in one drawing gets a second element: one element has one place.
    if (!had || had.look !== look || building.has(key)) entry = { look, el: build(row) };
    else had.el.row = row;
    if (!building.has(key)) building.set(key, entry);
    return entry.el;
  }

  function ownRowElement(chat) {
    const pinned = !!chat.pinned;
    const held = isAway(chat);
    const here = !admin && !!view && view.chat.id === chat.id;
    const row = ownRow(chat);
    return keptRow(`c|${chat.id}`, [row.title, pinned, held, here].join('\n'), row, () => {
      const b = rowElement(row, 'row');
      b.dataset.chat = chat.id;
      const tags = make('span', 'tags');
      if (pinned) tags.appendChild(make('small', '', 'Pinned'));
      if (held) tags.appendChild(make('small', '', 'Own window'));
      b.appendChild(tags);
      if (here) b.classList.add('here');
      return b;
    });
  }

  function otherRowElement(app, group, item) {
    let tip = item.title || UNNAMED;
    if (item.mac) tip += `\n${item.offline ? macOff(item.mac) : `On ${item.mac}`}`;
    const from = view && view.chat.from;
    const here = !admin && !!from && from.app === app && from.id === item.id;
    const row = otherRow(app, item);
    const look = [row.title, tip, item.mac ? 1 : 0, item.offline ? 1 : 0, here].join('\n');
    return keptRow(`o|${app}|${group}|${item.id}`, look, row, () => {
      const b = rowElement(row, 'row other');
      b.dataset.item = item.id;
      if (item.mac) {
        b.insertBefore(monitor(), b.firstChild);
        if (item.offline) b.classList.add('off');
      }
      b.dataset.tip = tip;
      if (here) b.classList.add('here');
      return b;
    });
  }

  function monitor() {
    const ns = 'http://www.w3.org/2000/svg';
    const svg = document.createElementNS(ns, 'svg');
    svg.setAttribute('viewBox', '0 0 16 16');
    svg.setAttribute('class', 'mon');
    svg.setAttribute('aria-hidden', 'true');
    const screen = document.createElementNS(ns, 'rect');
    for (const [k, val] of Object.entries({ x: 1.5, y: 2.5, width: 13, height: 9, rx: 1.5 })) screen.setAttribute(k, val);
    const stand = document.createElementNS(ns, 'path');
    stand.setAttribute('d', 'M5 14h6M8 11.5V14');
    svg.append(screen, stand);
    return svg;
  }

  window.monitorIcon = monitor;

  function spacer() {
    const el = make('div', 'spacer');
    el.setAttribute('aria-hidden', 'true');
    return el;
  }

  // Puts `wanted` in the list in that order, moving only what is out of place,
  // so the rows that stay are neither rebuilt nor laid out again.
  function patch(box, wanted) {
    const keep = new Set(wanted);
    for (const el of [...box.children]) if (!keep.has(el)) el.remove();
    let at = box.firstElementChild;
    for (const el of wanted) {
      if (el === at) at = at.nextElementSibling;
      else box.insertBefore(el, at);
    }
  }

  // Writes only what differs: every write, even of the same value, makes the
  // page look at its styles again.
  function setHidden(el, hidden) { if (el.hidden !== hidden) el.hidden = hidden; }
  function setText(el, text) { if (el.textContent !== text) el.textContent = text; }
  function setHeight(el, px) { if (el.style.height !== `${px}px`) el.style.height = `${px}px`; }

  function drawChats() {
    if (renaming) return;
    for (const b of document.querySelectorAll('#apps button')) b.classList.toggle('on', b.dataset.app === side);
    setHidden($('find'), side === 'quorvane');
    const g = APPS[side] ? groupOf(side) : null;
    setText($('plan'), g && g.plan ? g.plan : '');
    if (side === 'quorvane') {
      ownWindow = { list: ownList(), first: 0, last: 0 };
      drawWindow();
    } else {
      ownWindow = null;
      const out = [];
      building = new Map();
      drawOther(side, out);
      patch($('chats'), out);
      built = building;
      building = null;
    }
    if (window.Projects && typeof window.Projects.sidebar === 'function') window.Projects.sidebar(side);
  }

  // The rows of the own list from a little above what shows to a little below
  // it; spacers stand for the rows not built, so the list scrolls as a whole.
  function drawWindow() {
    const { list } = ownWindow;
    const { from, to } = shownRows(list.length);
    const first = Math.max(0, from - SPARE_ROWS);
    const last = Math.min(list.length, to + SPARE_ROWS);
    building = new Map();
    const rows = [];
    for (let i = first; i < last; i += 1) rows.push(ownRowElement(list[i]));
    setHeight(spacerAbove, first * rowPx);
    setHeight(spacerBelow, (list.length - last) * rowPx);
    patch($('chats'), [...(first > 0 ? [spacerAbove] : []), ...rows, ...(last < list.length ? [spacerBelow] : [])]);
    built = building;
    building = null;
    ownWindow.first = first;
    ownWindow.last = last;
    // Before its next frame the page lays the rows out anyway.
    if (!rowMeasured && last - first < list.length) requestAnimationFrame(measureRows);
  }

  // The height of one row as laid out; rows all look alike. A list that is not
  // shown keeps the last measure.
  function measureRows() {
    const rows = ownWindow ? $('chats').querySelectorAll(':scope > .row') : [];
    if (rows.length < 2) return;
    const pitch = (rows[rows.length - 1].getBoundingClientRect().top - rows[0].getBoundingClientRect().top) / (rows.length - 1);
    if (!(pitch > 0)) return;
    rowMeasured = true;
    if (Math.abs(pitch - rowPx) < 0.5) return;
    rowPx = pitch;
    drawWindow();
  }

  // The rows that show, first to last (not included). A list whose height is
  // not known yet counts as tall as the screen, so it has its rows when it shows.
  function shownRows(count) {
    const seen = listSeen || Math.max(screen.height || 0, SEEN_GUESS_PX);
    const from = Math.min(count, Math.floor(listTop / rowPx));
    return { from, to: Math.min(count, Math.max(from, Math.ceil((listTop + seen) / rowPx))) };
  }

  // True when the rows that show come near the edge of those built.
  function windowShort() {
    if (!ownWindow || renaming) return false;
    const { list, first, last } = ownWindow;
    const { from, to } = shownRows(list.length);
    return (first > 0 && from - first < SPARE_ROWS / 2) || (last < list.length && last - to < SPARE_ROWS / 2);
  }

  function drawOther(app, out) {
    const st = listState(app);
    const appGroups = shelfGroups(app);
    if (st.trouble) out.push(make('div', 'bad trouble', st.trouble));
    const listed = new Set();
    for (const gr of appGroups) for (const c of gr.chats || []) listed.add(c.id);
    const own = pinnedChats((c) => !c.task && homeOf(c) === app && !(c.from && c.from.app === app && listed.has(c.from.id)));
    // A group keeps its chats as they are; rows are made only for those it shows.
    const shown = [];
    if (own.length) {
      shown.push({ id: 'quorvane', name: 'Started in Quorvane', closed: false, rows: own, title: (c) => c.title || NEW_CHAT, el: ownRowElement });
    }
    for (const gr of appGroups) {
      shown.push({
        id: gr.id,
        name: gr.name || '',
        closed: !!gr.closed,
        rows: gr.chats || [],
        title: (c) => c.title || UNNAMED,
        el: (c) => otherRowElement(app, gr.id, c),
      });
    }
    const query = $('find').value.trim().toLowerCase();
    if (query) {
      let any = false;
      for (const gr of shown) {
        const inName = gr.name.toLowerCase().includes(query);
        const hits = inName ? gr.rows : gr.rows.filter((c) => gr.title(c).toLowerCase().includes(query));
        if (!hits.length) continue;
        any = true;
        out.push(groupHead(app, gr, true, hits.length));
        for (const c of hits.slice(0, FIND_MAX)) out.push(gr.el(c));
      }
      if (!any) out.push(make('div', 'empty', 'No chat has that name.'));
    } else {
      for (const gr of shown) {
        const key = `${app}|${gr.id}`;
        const folded = shut[key] !== undefined ? !!shut[key] : gr.closed;
        out.push(groupHead(app, gr, !folded, gr.rows.length));
        if (folded) continue;
        const upTo = counts[key] || FEW;
        for (const c of gr.rows.slice(0, upTo)) out.push(gr.el(c));
        if (!gr.rows.length) out.push(make('div', 'empty', 'No chats'));
        if (gr.rows.length > upTo) {
          const more = make('button', 'more', 'Show more');
          more.type = 'button';
          more.addEventListener('click', () => { counts[key] = upTo + MORE; drawChats(); });
          out.push(more);
        }
      }
      if (!appGroups.length && !st.trouble) {
        if (st.asking || !st.fetched) out.push(make('div', 'empty', 'Getting your chats'));
        else if (!own.length) out.push(make('div', 'empty', `${APPS[app]} has no chats on this computer yet.`));
      }
    }
    const site = make('a', 'site', `Chats on the ${APPS[app]} website`);
    site.href = SITES[app];
    site.dataset.tip = 'Opens in your browser. Website chats cannot be shown here.';
    out.push(site);
  }

  function groupHead(app, gr, open, count) {
    const b = make('button', open ? 'ghead open' : 'ghead');
    b.type = 'button';
    b.dataset.group = gr.id;
    b.setAttribute('aria-expanded', String(open));
    b.append(make('span', 'gname', gr.name), make('small', 'gcount', String(count)));
    b.addEventListener('click', () => {
      const key = `${app}|${gr.id}`;
      const folded = shut[key] !== undefined ? !!shut[key] : gr.closed;
      shut[key] = !folded;
      keepIn('shut', shut);
      drawChats();
    });
    return b;
  }

  function switchSide(app) {
    side = app;
    keepIn('side', app);
    $('find').value = '';
    $('chats').scrollTop = 0;
    listTop = 0;
    drawChats();
    fetchList(app);
  }

  function fetchList(app) {
    if (!APPS[app]) return;
    const st = listState(app);
    if (st.asking) return;
    if (app === 'claude') fetchMacs();
    st.asking = true;
    if (side === app) drawChats();
    S.shelf(app).then(
      (answer) => { shelf[app] = answer; st.trouble = null; },
      (e) => { st.trouble = plain(e); },
    ).then(() => {
      st.asking = false;
      st.fetched = Date.now();
      if (side === app) drawChats();
    });
  }

  // Without the list of the user's other computers, the Claude list keeps
  // this computer's chats, so a failed ask for it is dropped.
  function fetchMacs() {
    S.macs().then((list) => {
      macs = Array.isArray(list) ? list : [];
      for (const mac of macs) {
        if (macFetching.has(mac.id)) continue;
        macFetching.add(mac.id);
        S.macShelf(mac.id)
          .then(() => S.shelf('claude'))
          .then((answer) => { shelf.claude = answer; delete macTrouble[mac.id]; }, (e) => { macTrouble[mac.id] = plain(e); })
          .then(() => {
            macFetching.delete(mac.id);
            if (side === 'claude') drawChats();
            if (window.hive && typeof window.hive.refill === 'function') window.hive.refill();
          });
      }
    }, () => {});
  }

  // ---- Other apps' chats ---------------------------------------------------

  function openOther(v, app, item, want) {
    if (!want) {
      const own = ownerOf(app, item);
      if (own) { show(own, v); return; }
    }
    if (item.mac && item.offline) {
      if (v.chat.loading) { setChat(v, blank()); draw(); }
      note(macOff(item.mac), v);
      return;
    }
    const before = v.chat;
    const more = !!want && !!before.from && before.from.app === app && before.from.id === item.id && !isSaved(before);
    const listAt = shelf[app] && shelf[app].at;
    const chat = {
      id: uuid(),
      title: item.title || '',
      panes: [{ id: uuid(), pick: copyOf(last), messages: more ? paneOf(before).messages : [] }],
      from: { app, id: item.id, folder: item.folder, at: item.at || listAt || Date.now(), live: (app === 'claude' || app === 'codex') && !isMacId(item.id) },
    };
    if (!more) chat.loading = true;
    const fromEnd = v.log.scrollHeight - v.log.scrollTop;
    show(chat, v);
    S.openChat(app, item.id, want || FIRST_WANT).then((answer) => {
      const models = (groupOf(app) || {}).models || [];
      const nameFor = (id) => { const m = models.find((x) => x.id === id); return m && m.name ? m.name : APPS[app]; };
      paneOf(chat).messages = ((answer && answer.messages) || []).map((m) =>
        m.role === 'assistant' ? { role: 'assistant', text: m.text || '', who: nameFor(m.model) } : { role: m.role, text: m.text || '' });
      const model = models.find((x) => x.id === (answer && answer.model)) || models.find((x) => x.id === item.model) || models[0];
      if (model) paneOf(chat).pick = { kind: app, model: model.id, level: usual(model, (answer && answer.level) || item.level), fast: false };
      chat.more = !!(answer && answer.more);
      chat.want = want || FIRST_WANT;
      delete chat.loading;
      if (v.chat !== chat || !all().includes(v)) return;
      drawView(v);
      if (more) v.log.scrollTop = v.log.scrollHeight - fromEnd;
      else v.log.scrollTop = v.log.scrollHeight;
      if (!want) focusBox(v);
      if (!isLive(chat)) S.warm(paneOf(chat).id, paneOf(chat).pick, null);
      drawChats();
    }, (e) => {
      if (v.chat === chat && all().includes(v)) {
        setChat(v, before.loading ? blank() : before);
        draw();
      }
      note(plain(e), v);
    });
  }

  function fromBar(v) {
    const chat = v.chat;
    const from = chat.from;
    const out = [];
    if (from) {
      const name = APPS[from.app] || from.app;
      if (isLive(chat)) {
        out.push(make('span', 'badge', `${name} chat`));
        if (from.app === 'claude' && from.told) out.push(make('span', 'hint', "To write in Claude's app, close and reopen this chat there first."));
      } else {
        let line = from.why;
        if (!line) {
          if (isMacId(from.id)) line = `Copy: on ${(findItem(from.app, from.id) || {}).mac || macName(from.id)}`;
          else if (from.app === 'gemini') line = "Copy: Gemini chats can't be continued from here";
          else line = `Copy of your ${name} chat`;
        }
        out.push(make('span', 'line', line));
      }
      const item = findItem(from.app, from.id) || { id: from.id, title: chat.title, folder: from.folder, at: from.at };
      if (!isSaved(chat) && chat.more) {
        const b = make('button', 'link', 'Show earlier messages');
        b.type = 'button';
        b.addEventListener('click', () => openOther(v, from.app, item, (chat.want || FIRST_WANT) * 4));
        out.push(b);
      }
      if (isSaved(chat) && !isLive(chat) && goneOn(chat)) {
        const b = make('button', 'link', `Open the newest ${name} version`);
        b.type = 'button';
        b.addEventListener('click', () => openOther(v, from.app, item, FIRST_WANT));
        out.push(b);
      }
    }
    if (typeof window.barOf === 'function') out.push(...window.barOf(v));
    if (typeof window.goalBar === 'function') {
      const goal = window.goalBar(v);
      if (goal) out.push(goal);
    }
    v.bar.replaceChildren(...out);
    v.bar.hidden = !out.length;
  }

  // ---- Own chats' menu -----------------------------------------------------

  function ownItems(chat) {
    const items = [
      { text: chat.pinned ? 'Unpin' : 'Pin', key: 'P', run: () => pinChat(chat) },
      { text: 'Rename', key: 'R', run: () => renameRow(chat) },
      { text: 'Make a copy', key: 'C', run: () => copyChat(chat) },
    ];
    if (typeof window.forkChat === 'function') items.push({ text: 'Fork', key: 'F', run: () => window.forkChat(chat) });
    if (window.Projects && typeof window.Projects.menu === 'function') items.push(...window.Projects.menu(chat));
    if (chat.copy && typeof window.removeCopy === 'function') items.push({ text: 'Remove copy', run: () => window.removeCopy(chat) });
    items.push('line', { text: 'Delete', key: 'Backspace', bad: true, run: () => deleteChat(chat) });
    return items;
  }

  function pinChat(chat) {
    if (chat.pinned) delete chat.pinned;
    else chat.pinned = true;
    save();
    drawChats();
  }

  function retitle(chat, text) {
    const title = clean(text).slice(0, TITLE_MAX);
    if (!title || title === chat.title) return false;
    chat.title = title;
    if (isSaved(chat)) save();
    const v = viewOf(chat);
    if (v) v.name.textContent = title;
    if (window.Topbar) window.Topbar.sync();
    return true;
  }

  // Turns a row of the sidebar into a name field; Enter or leaving it keeps
  // the text, Escape drops it. `done` gets the text, or null when dropped.
  function renameInPlace(row, name, maxLength, done) {
    renaming = true;
    const field = make('input', 'rename');
    field.maxLength = maxLength;
    field.value = name || '';
    field.setAttribute('aria-label', 'New name');
    row.replaceWith(field);
    field.focus();
    field.select();
    let finished = false;
    const finish = (keep) => {
      if (finished) return;
      finished = true;
      renaming = false;
      done(keep ? field.value : null);
    };
    field.addEventListener('keydown', (e) => {
      if (e.key === 'Enter') { e.preventDefault(); finish(true); }
      if (e.key === 'Escape') { e.preventDefault(); e.stopPropagation(); finish(false); }
    });
    field.addEventListener('blur', () => finish(true));
  }

  function renameRow(chat) {
    const row = $('chats').querySelector(`[data-chat="${CSS.escape(chat.id)}"]`);
    if (!row) return;
    renameInPlace(row, chat.title, TITLE_MAX, (text) => {
      if (text !== null) retitle(chat, text);
      drawChats();
    });
  }

  function copyChat(chat) {
    const copy = copyOf(chat);
    copy.id = uuid();
    for (const p of copy.panes) p.id = uuid();
    delete copy.from;
    delete copy.pinned;
    delete copy.loading;
    delete copy.more;
    delete copy.want;
    if (copy.copy) {
      copy.folder = copy.copy.main;
      delete copy.copy;
    }
    const running = !!busy[paneOf(chat).id];
    const messages = paneOf(copy).messages || [];
    paneOf(copy).messages = messages.filter((m, i) => m.status === undefined && !(running && i === messages.length - 1 && m.role === 'assistant'));
    copy.title = `${(chat.title || NEW_CHAT).slice(0, 92)} (copy)`;
    chats.unshift(copy);
    save();
    show(copy);
  }

  async function deleteChat(chat) {
    if (isAway(chat)) {
      note(HELD_ELSEWHERE);
      return;
    }
    const detail = chat.copy
      ? `${chat.title}. Its own copy stays in ${chat.copy.root}. To remove it, right click the chat and pick Remove copy first.`
      : chat.title || NEW_CHAT;
    if (!(await S.confirm('Delete this chat?', detail, 'Delete'))) return;
    S.drop(paneOf(chat).id).catch((e) => note(plain(e)));
    chats = chats.filter((c) => c.id !== chat.id);
    save();
    const v = viewOf(chat);
    if (v) closeView(v);
    else drawChats();
  }

  $('find').addEventListener('input', () => drawChats());
  $('chats').addEventListener('scroll', () => {
    listTop = $('chats').scrollTop;
    if (!ownWindow || renaming) return;
    if (!rowMeasured) measureRows();
    if (windowShort()) drawWindow();
  }, { passive: true });
  // A list that shows again, or grows taller, may need more rows and a new measure.
  if (typeof ResizeObserver === 'function') {
    new ResizeObserver(() => {
      listSeen = $('chats').clientHeight;
      listTop = $('chats').scrollTop;
      if (!ownWindow || renaming) return;
      measureRows();
      if (windowShort()) drawWindow();
    }).observe($('chats'));
  }
  for (const b of document.querySelectorAll('#apps button')) b.addEventListener('click', () => switchSide(b.dataset.app));

  Object.assign(window, {
    listState, findItem, homeOf, isLive, windowKey, rowElement, drawChats, fetchList, openOther, fromBar, retitle,
    renameInPlace, deleteChat, shelfGroups, pinnedChats,
  });
})();
