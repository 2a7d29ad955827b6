// Chat windows and the kept arrangement of open chats. Loaded before app.js:
// it only defines functions, which use app.js's state when they are called.
'use strict';

const KEEP_LAYOUT_DELAY_MS = 500;
let layoutTimer = null;
let layoutWritten = null;

function round4(x) { return Math.round(x * 10000) / 10000; }
function share(x) { return typeof x === 'number' && x > 0 && Number.isFinite(x) ? x : 1; }

// The arrangement as the backend keeps it: ids of saved chats, and for an
// unsaved chat of another app where it came from, so it can be opened again.
function layoutOf() {
  const views = all();
  return {
    cols: cols.map((c) => ({
      w: round4(c.w),
      list: c.list.map((v) => {
        const saved = isSaved(v.chat);
        const from = v.chat.from;
        return {
          h: round4(v.h),
          chat: saved ? v.chat.id : null,
          from: !saved && from ? { app: from.app, id: from.id, title: v.chat.title || '' } : null,
        };
      }),
    })),
    here: Math.max(0, views.indexOf(view)),
  };
}

function keepLayoutSoon() {
  if (ALONE || !started) return;
  clearTimeout(layoutTimer);
  layoutTimer = setTimeout(() => {
    layoutTimer = null;
    keepLayoutNow();
  }, KEEP_LAYOUT_DELAY_MS);
}

function keepLayoutNow() {
  clearTimeout(layoutTimer);
  layoutTimer = null;
  if (ALONE || !started) return Promise.resolve();
  const text = JSON.stringify(layoutOf());
  if (text === layoutWritten) return Promise.resolve();
  layoutWritten = text;
  // A refused layout is tried again at the next change.
  return S.keepLayout(JSON.parse(text)).catch(() => { layoutWritten = null; });
}

// Puts the kept arrangement back; false when there is nothing worth showing.
function restoreLayout(kept) {
  if (!kept || !Array.isArray(kept.cols)) return false;
  const seen = new Set();
  const out = [];
  const toOpen = [];
  for (const col of kept.cols) {
    const list = [];
    for (const entry of (col && Array.isArray(col.list) && col.list) || []) {
      if (!entry || typeof entry !== 'object') continue;
      let v = null;
      if (entry.chat) {
        const chat = chats.find((c) => c.id === entry.chat);
        if (!chat || seen.has(`chat:${chat.id}`)) continue;
        seen.add(`chat:${chat.id}`);
        v = newView(chat);
      } else if (entry.from && entry.from.app && entry.from.id) {
        const key = appKey(entry.from.app, entry.from.id);
        if (seen.has(key)) continue;
        seen.add(key);
        v = newView(blank());
        toOpen.push([v, entry.from]);
      } else {
        v = newView(blank());
      }
      v.h = share(entry.h);
      list.push(v);
    }
    if (list.length) out.push({ w: share(col.w), list });
  }
  const views = out.flatMap((c) => c.list);
  if (!views.length) return false;
  if (views.length === 1 && !isSaved(views[0].chat) && !toOpen.length) return false;
  cols = out;
  view = (Number.isInteger(kept.here) && views[kept.here]) || views[0];
  draw();
  for (const [v, from] of toOpen) {
    openOther(v, from.app, findItem(from.app, from.id) || { id: from.id, title: from.title }, 0);
  }
  if (!view.chat.loading) ready(view.chat);
  return true;
}

// ---- Chat windows --------------------------------------------------------

function windowOpen(row, key, text) {
  const chat = row.chat();
  if (chat && key === chat.id) return { chat: chat.id, text };
  if (row.app && row.item) return { app: row.app, id: row.item.id, text };
  return { chat: key, text };
}

function openWindow(row) {
  if (ALONE) return;
  const key = windowKey(row);
  const chat = row.chat();
  const v = chat ? viewOf(chat) : undefined;
  let first = Promise.resolve();
  if (!away.has(key)) {
    if (chat && busy[paneOf(chat).id]) {
      note('This chat is writing an answer. Open it in a new window when it is done.', v);
      return;
    }
    if (chat && chat.loading) {
      note(window.STILL_OPENING, v);
      return;
    }
    // The new window reads its chat from the saved list.
    first = saveNow();
  }
  const text = v ? v.text.value : '';
  first
    .then(() => S.chatWindow(key, row.title || 'New chat', windowOpen(row, key, text)))
    .then(() => {
      away.add(key);
      if (v && all().includes(v)) {
        stopTalk(v);
        v.text.value = '';
        closeView(v);
      } else {
        drawChats();
      }
    }, (e) => note(plain(e), v));
}

// A chat window shows one chat: the one it was opened for, or a blank one.
function startAlone() {
  document.body.classList.add('alone');
  const open = (ALONE && ALONE.open) || {};
  const chat = open.chat ? chats.find((c) => c.id === open.chat) : null;
  const v = newView(chat || blank());
  cols = [{ w: 1, list: [v] }];
  view = v;
  draw();
  if (!chat && open.app && open.id) {
    openOther(v, open.app, findItem(open.app, open.id) || { id: open.id, title: ALONE.title || '' }, 0);
  } else if (!chat) {
    note('That chat is not there any more.', v);
  }
  view.text.value = open.text || '';
  grow(view);
  drawGo(view);
  if (chat) ready(chat);
  focusBox(view);
}

// A chat window writes only its own chat, and only once it has a message.
function saveAlone() {
  const v = all()[0];
  const chat = v && v.chat;
  if (!chat || !(paneOf(chat).messages || []).length) return Promise.resolve();
  return S.saveOne(stamped(chat));
}

function messageCount(chat) { return ((chat.panes && chat.panes[0] && chat.panes[0].messages) || []).length; }

function hearWindows() {
  S.away().then((keys) => { if (Array.isArray(keys)) { away = new Set(keys); drawChats(); } }, () => {});
  S.onAway((keys) => {
    away = new Set(Array.isArray(keys) ? keys : []);
    drawChats();
  });
  S.onChatSaved((chat) => {
    if (!chat || !chat.id) return;
    const at = chats.findIndex((c) => c.id === chat.id);
    if (at < 0) {
      chats.unshift(chat);
    } else if (messageCount(chat) > messageCount(chats[at])) {
      chats.splice(at, 1);
      chats.unshift(chat);
    } else {
      chats[at] = chat;
    }
    const v = viewOf(chat);
    if (v) {
      v.chat = chat;
      drawView(v);
    }
    drawChats();
  });
}
