// A chat opened from another app's list goes on in that app's own chat: each
// send first tells the backend which chat it writes into, and a chat that
// cannot be continued becomes a copy whose bar says why. While such a chat
// is open, what was said there meanwhile shows up here by itself.
(function () {
  'use strict';

  const LOOK_EVERY_MS = 1000;
  const LOOK_GAP_MS = 3000;
  const AFTER_FAILURE_MS = 30000;
  const READ_AT_LEAST = 40;
  const READ_TIMES = 10;
  const SAME_DEPTH = 6;
  const TRIED_QUESTIONS = 3;
  const AT_END_PX = 90;

  // Per chat: the stamp last read and when to look again.
  const stamps = {};
  const nextLook = {};
  let looking = false;

  // ---- Merging --------------------------------------------------------------

  function isUser(m) { return !!m && m.role === 'user'; }

  // A message here and one read from the other app are the same question
  // when the one read is the same, or has a line put before it.
  function sameQuestion(here, read) {
    const a = here.text || '';
    const b = read.text || '';
    return a === b || b.endsWith(`\n\n${a}`);
  }

  function userPlaces(list) {
    const out = [];
    list.forEach((m, i) => { if (isUser(m)) out.push(i); });
    return out;
  }

  function joinNewest(E, F) {
    if (!Array.isArray(F) || !F.length) return E;
    const ue = userPlaces(E);
    const uf = userPlaces(F);
    const depth = (ia, ib) => {
      let k = 0;
      while (k < SAME_DEPTH && ia - k >= 0 && ib - k >= 0 && sameQuestion(E[ue[ia - k]], F[uf[ib - k]])) k += 1;
      return k;
    };
    const placeOf = (ia) => {
      const need = Math.min(ia + 1, SAME_DEPTH);
      const deep = [];
      for (let ib = 0; ib < uf.length; ib++) if (depth(ia, ib) >= need) deep.push(ib);
      if (deep.length) return need < SAME_DEPTH ? deep[0] : deep[deep.length - 1];
      // The other app's copy may start in the middle of this one.
      let found = -1;
      for (let ib = 0; ib < uf.length; ib++) if (ib + 1 < need && depth(ia, ib) === ib + 1) found = ib;
      return found >= 0 ? found : null;
    };
    for (let tried = 0; tried < TRIED_QUESTIONS && tried < ue.length; tried++) {
      const ia = ue.length - 1 - tried;
      const ib = placeOf(ia);
      if (ib === null) continue;
      const at = ue[ia];
      const atRead = uf[ib];
      const mineEnd = ia + 1 < ue.length ? ue[ia + 1] : E.length;
      const theirsEnd = ib + 1 < uf.length ? uf[ib + 1] : F.length;
      const mine = E.slice(at + 1, mineEnd);
      const theirs = F.slice(atRead + 1, theirsEnd);
      const sameTexts = mine.length === theirs.length && mine.every((m, i) => (m.text || '') === (theirs[i].text || ''));
      const keep = !theirs.length || mine.some((m) => !!m.used) || sameTexts ? mine : theirs;
      const result = E.slice(0, at + 1).concat(keep, F.slice(theirsEnd));
      const unchanged = result.length === E.length &&
        result.every((m, i) => m === E[i] || (m.role === E[i].role && (m.text || '') === (E[i].text || '')));
      return unchanged ? E : result;
    }
    return F;
  }

  // ---- Becoming a copy ------------------------------------------------------

  function copiesOf(paneId) {
    const out = [];
    for (const v of all()) if (paneOf(v.chat).id === paneId && !out.includes(v.chat)) out.push(v.chat);
    for (const c of chats) if (paneOf(c).id === paneId && !out.includes(c)) out.push(c);
    return out;
  }

  function becomeCopy(chat, why) {
    for (const c of copiesOf(paneOf(chat).id)) {
      if (!c.from) continue;
      c.from.why = why || 'Copy';
      const v = viewOf(c);
      if (v) fromBar(v);
    }
    if (isSaved(chat)) save();
  }

  function pemmoFor(chat) { return typeof window.pemmoOn === 'function' && !!window.pemmoOn(chat); }

  // ---- Sending --------------------------------------------------------------

  // The chat view's own answer, which a later script defines.
  let ownAnswer = null;
  async function answer(chat, useKey, quiet) {
    // On a device the computer answers, and checks the link there.
    if (S.far) return ownAnswer(chat, useKey, quiet);
    const pane = paneOf(chat);
    const from = chat.from;
    const linked = !!from && isLive(chat) && !pemmoFor(chat) && !busy[pane.id];
    if (!linked) return ownAnswer(chat, useKey, quiet);
    // The answer reads the pick at once; a caller may change it back meanwhile.
    const pick = pane.pick;
    {
      let link;
      if (typeof S.resume !== 'function') {
        link = { live: false, why: 'Copy' };
      } else {
        try {
          link = await S.resume(pane.id, from.app, from.id);
        } catch (e) {
          link = { live: false, why: `Copy: ${plain(e)}` };
        }
      }
      if (!link || !link.live) becomeCopy(chat, (link && link.why) || 'Copy');
    }
    const later = pane.pick;
    pane.pick = pick;
    const running = ownAnswer(chat, useKey, quiet);
    pane.pick = later;
    const result = await running;
    if (isLive(chat)) {
      from.at = Date.now();
      const lastOne = pane.messages[pane.messages.length - 1];
      if (!from.told && lastOne && lastOne.text) {
        from.told = true;
        const v = viewOf(chat);
        if (v) fromBar(v);
      }
      save();
    }
    return result;
  }
  function wrapAnswer() {
    if (ownAnswer || typeof window.answer !== 'function') return;
    ownAnswer = window.answer;
    window.answer = answer;
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', wrapAnswer);
  else wrapAnswer();

  // News that the other app's chat cannot be continued after all.
  S.onReply((paneId, news) => {
    const original = news && news.original;
    if (!original || original.live !== false) return;
    const [chat] = copiesOf(paneId);
    if (chat) becomeCopy(chat, original.why);
  });

  // ---- Watching the other app's copy ---------------------------------------

  function selecting(v) {
    const selection = window.getSelection && window.getSelection();
    if (!selection || selection.isCollapsed || !selection.rangeCount) return false;
    return v.log.contains(selection.anchorNode) || v.log.contains(selection.focusNode);
  }

  function modelName(app, id) {
    const models = (groupOf(app) || {}).models || [];
    const found = models.find((m) => m.id === id);
    return found && found.name ? found.name : APPS[app];
  }

  async function read(v, chat, stamp, key) {
    const from = chat.from;
    const pane = paneOf(chat);
    const t0 = Date.now();
    let answer;
    try {
      answer = await S.openChat(from.app, from.id, Math.max(READ_AT_LEAST, chat.want || 0));
    } catch (e) {
      nextLook[chat.id] = Date.now() + AFTER_FAILURE_MS;
      return;
    }
    nextLook[chat.id] = Date.now() + Math.max(LOOK_GAP_MS, READ_TIMES * (Date.now() - t0));
    if (v.chat !== chat || busy[pane.id] || !isLive(chat)) return;
    const theirs = ((answer && answer.messages) || []).map((m) => (m.role === 'assistant'
      ? { role: 'assistant', text: m.text || '', who: modelName(from.app, m.model) }
      : { role: m.role, text: m.text || '' }));
    const merged = joinNewest(pane.messages, theirs);
    stamps[chat.id] = key;
    from.at = Math.max(from.at || 0, stamp.at || 0);
    if (merged !== pane.messages) {
      const atEnd = v.log.scrollHeight - v.log.scrollTop - v.log.clientHeight < AT_END_PX && !v.held;
      pane.messages = merged;
      drawLog(v);
      if (atEnd) v.log.scrollTop = v.log.scrollHeight;
    }
    if (isSaved(chat)) save();
  }

  async function look(v) {
    const chat = v.chat;
    const from = chat.from;
    nextLook[chat.id] = Date.now() + LOOK_GAP_MS;
    let stamp;
    try {
      stamp = await S.chatStamp(from.app, from.id);
    } catch (e) {
      stamp = null;
    }
    // A bridge without the command, or an answer without the copy's stamp,
    // counts as a failure: nothing tells that the copy changed.
    if (!stamp || typeof stamp.at !== 'number' || typeof stamp.size !== 'number') {
      nextLook[chat.id] = Date.now() + AFTER_FAILURE_MS;
      return;
    }
    const key = `${stamp.at}:${stamp.size}`;
    if (stamp.mine || stamps[chat.id] === key) {
      stamps[chat.id] = key;
      return;
    }
    await read(v, chat, stamp, key);
  }

  async function lookAll() {
    followLive();
    if (looking || document.hidden) return;
    looking = true;
    try {
      for (const v of all()) {
        const chat = v.chat;
        if (v.watched !== chat.id) {
          v.watched = chat.id;
          delete nextLook[chat.id];
        }
        if (!isLive(chat) || chat.loading || busy[paneOf(chat).id] || Date.now() < (nextLook[chat.id] || 0)) continue;
        if (selecting(v)) continue;
        await look(v);
      }
    } finally {
      looking = false;
    }
  }

  // The look runs only while a view shows such a chat: an idle page keeps no timer for it.
  let lookTimer = null;
  function followLive() {
    const shown = all().some((v) => v.chat && isLive(v.chat));
    if (shown && !lookTimer) lookTimer = setInterval(lookAll, LOOK_EVERY_MS);
    if (!shown && lookTimer) {
      clearInterval(lookTimer);
      lookTimer = null;
    }
  }
  const ownDrawView = drawView;
  drawView = function (v) { // eslint-disable-line no-global-assign
    const drawn = ownDrawView.apply(this, arguments);
    followLive();
    return drawn;
  };

  window.joinNewest = joinNewest;
})();
