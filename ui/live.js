// The live mirror of the chat list between this computer's main window and
// the remote pages on the user's devices. Both sides send each other chat
// deltas {chats, gone, order, live}: the computer with `remote_sync` while
// its device server serves, a device with the socket's `sync`. The computer
// writes every answer; a device sends its message with `run` and follows the
// answer from the computer's `live` list and the news of `reply`.
// Loaded before the main script: it wraps the bridge's load and save at once,
// and uses the main script's list, answer table and drawing once they exist.
(function () {
  'use strict';

  const S = window.quorvane;
  if (!S) return;
  const far = S.far === true;
  const shell = window.__SHELL__;
  // Chat windows keep one chat each; the main window speaks for the list.
  if (!far && (!shell || window.__ALONE)) return;

  const CLOCK_MS = 1000;

  const sent = new Map();  // chat id -> its JSON text as the other side last got it
  let order = '';  // the ids last sent, joined
  let lastLive = '[]';  // the `live` list last sent, as JSON
  let on = far;  // whether deltas are sent

  // The window's one command call; a phone's deltas go through its own bridge instead.
  const call = window.shellCall;
  function listen(name, fn) { return shell.event.listen(name, (e) => fn(e.payload), { target: 'main' }); }

  function panesOf(chat) { return chat && Array.isArray(chat.panes) ? chat.panes.filter((p) => p && typeof p === 'object') : []; }
  function mirrored(chat) { return panesOf(chat).some((p) => busy[p.id] && busy[p.id].mirror); }
  // This window writes the chat's answer (a mirror only watches one).
  function writing(chat) { return panesOf(chat).some((p) => busy[p.id] && !busy[p.id].mirror); }
  function answering(chat) { return panesOf(chat).some((p) => busy[p.id]); }
  function viewsOf(id) { return window.viewsOf({ id }); }
  function joined(ids) { return JSON.stringify(ids); }

  // ---- Sending ------------------------------------------------------------

  // This window's own answers, as [pane, start].
  function ownLive() {
    return Object.keys(busy).filter((pane) => busy[pane] && !busy[pane].mirror).map((pane) => [pane, busy[pane].t0 || 0]);
  }

  function deltaOf(list, force) {
    const delta = {};
    const changed = [];
    const ids = [];
    const listed = new Set();
    for (const chat of list) {
      if (!chat || typeof chat.id !== 'string') continue;
      ids.push(chat.id);
      listed.add(chat.id);
      // The computer's copy of an answer in progress always wins.
      if (far && mirrored(chat)) continue;
      const text = JSON.stringify(chat);
      // A forced send brings the answers this window writes as they are
      // now, whatever went out before: a device that joins may have been
      // served an older copy, or none with them in `live`, and would show
      // them stopped, their cards refused.
      const again = force && !far && writing(chat);
      if (sent.get(chat.id) === text && !again) continue;
      sent.set(chat.id, text);
      changed.push(JSON.parse(text));
    }
    const gone = [];
    for (const id of [...sent.keys()]) {
      if (listed.has(id)) continue;
      sent.delete(id);
      gone.push(id);
    }
    delta.chats = changed;
    delta.gone = gone;
    let more = changed.length > 0 || gone.length > 0;
    if (joined(ids) !== order) {
      order = joined(ids);
      delta.order = ids;
      more = true;
    }
    if (!far) {
      const live = ownLive();
      if (force || JSON.stringify(live) !== lastLive) {
        lastLive = JSON.stringify(live);
        delta.live = live;
        more = true;
      }
    }
    return more ? delta : null;
  }

  // Failures are ignored: `sent` holds only what was handed over, and the next change sends again.
  function hand(delta) {
    if (!delta) return;
    const sending = far ? Promise.resolve().then(() => S.sync(delta)) : call('remote_sync', { delta });
    Promise.resolve(sending).then(null, () => {});
  }

  function report(list, force) {
    if (on) hand(deltaOf(list, force));
  }

  // The whole list as it is saved.
  function flush(force) { if (on) hand(deltaOf(chats.map(stamped), force)); }

  // The page keeps what it saved; the other side gets the difference.
  const ownSave = S.save;
  S.save = function (list, options) {
    return Promise.resolve(ownSave.call(S, list, options)).then((done) => {
      report(Array.isArray(list) ? list : [], false);
      return done;
    });
  };

  // ---- Mirrored answers (device) -------------------------------------------

  function endMirror(paneId) {
    const j = busy[paneId];
    if (!j || !j.mirror) return false;
    clearInterval(j.clock);
    clearTimeout(j.wait);
    delete busy[paneId];
    return true;
  }

  function pinOf(messages, m) {
    const before = messages[messages.indexOf(m) - 1];
    return before && before.role === 'user' ? before : m;
  }

  function size(list) { return Array.isArray(list) ? list.length : 0; }
  // Words that came in by `reply` while the change was on its way.
  function longer(mine, incoming) {
    const words = (m) => (typeof m.text === 'string' ? m.text.length : 0);
    return words(mine) > words(incoming) || size(mine.steps) > size(incoming.steps) || size(mine.changes) > size(incoming.changes);
  }

  // Follows the answer of a pane whose last message is that answer; true when a new mirror starts.
  function follow(chat, pane, start) {
    const messages = pane.messages;
    const incoming = messages[messages.length - 1];
    const j = busy[pane.id];
    if (j && !j.mirror) return false;
    if (j) {
      const oldPin = j.pin;
      if (incoming !== j.m) {
        if (longer(j.m, incoming)) messages[messages.length - 1] = j.m;
        else j.m = incoming;
      }
      j.pin = pinOf(messages, j.m);
      for (const v of all()) if (v.pin === oldPin && paneOf(v.chat).id === pane.id) v.pin = j.pin;
      return false;
    }
    const mirror = {
      pane: pane.id, m: incoming, t0: Number(start) || Date.now(), mirror: true, pin: pinOf(messages, incoming),
      extra: 0, tok: 0, wait: null, off: false, clock: null,
    };
    mirror.clock = setInterval(() => { if (!window.cardWaits(mirror.m)) window.redrawAnswer(chat); }, CLOCK_MS);
    busy[pane.id] = mirror;
    return true;
  }

  // ---- Applying a delta from the other side --------------------------------

  function replaceKeys(here, from) {
    for (const k of Object.keys(here)) delete here[k];
    Object.assign(here, from);
  }

  // In place, so that an open chat keeps its place; a pane that keeps its id keeps its object.
  function takeInto(here, incoming) {
    const kept = {};
    for (const k of PAGE_ONLY_KEYS) if (k in here) kept[k] = here[k];
    const oldPanes = panesOf(here);
    const next = Object.assign({}, incoming);
    if (Array.isArray(incoming.panes)) {
      next.panes = incoming.panes.map((p) => {
        const old = p && oldPanes.find((o) => o.id === p.id);
        if (!old) return p;
        replaceKeys(old, p);
        return old;
      });
    }
    replaceKeys(here, Object.assign(next, kept));
  }

  function copiesOf(id) {
    const out = [];
    const listed = chats.find((c) => c.id === id);
    if (listed) out.push(listed);
    for (const v of viewsOf(id)) if (!out.includes(v.chat)) out.push(v.chat);
    return out;
  }

  function drop(id) {
    const copies = copiesOf(id);
    if (copies.some(writing)) return false;
    for (const c of copies) for (const p of panesOf(c)) endMirror(p.id);
    const at = chats.findIndex((c) => c.id === id);
    if (at >= 0) chats.splice(at, 1);
    for (const v of viewsOf(id)) closeView(v);
    return true;
  }

  function takeCards(waiting) {
    if (!Array.isArray(waiting)) return;
    const diffs = (window.shownDiffs ||= {});
    for (const card of waiting) if (card && card.id && Array.isArray(card.diff)) diffs[card.id] = card.diff;
  }

  // A chat the page could not show (no pane) is left out.
  function usable(chat) {
    return !!chat && typeof chat === 'object' && typeof chat.id === 'string' && Array.isArray(chat.panes) && chat.panes.length > 0 &&
      chat.panes.every((p) => p && typeof p === 'object' && typeof p.id === 'string' && Array.isArray(p.messages));
  }

  function takeChats(incoming, touched) {
    for (const chat of incoming) {
      if (!usable(chat)) continue;
      const copies = copiesOf(chat.id);
      // This window's answer wins.
      if (copies.some(writing)) continue;
      const text = JSON.stringify(chat);
      sent.set(chat.id, text);
      if (!copies.length) {
        const fresh = JSON.parse(text);
        chats.unshift(fresh);
        touched.add(chat.id);
        continue;
      }
      if (!far && copies.every((c) => JSON.stringify(stamped(c)) === text)) continue;
      for (const c of copies) takeInto(c, JSON.parse(text));
      if (!chats.includes(copies[0])) chats.unshift(copies[0]);
      touched.add(chat.id);
    }
  }

  function takeOrder(ids) {
    const place = new Map();
    ids.forEach((id, i) => { if (typeof id === 'string' && !place.has(id)) place.set(id, i); });
    const at = (c) => (place.has(c.id) ? place.get(c.id) : -1);
    const sorted = chats.map((c, i) => [c, i]).sort((a, b) => at(a[0]) - at(b[0]) || a[1] - b[1]).map((x) => x[0]);
    chats.splice(0, chats.length, ...sorted);
    order = joined(ids.filter((id) => typeof id === 'string'));
  }

  // Which answers to follow on a device, and which mirrors end.
  function takeLive(delta, touched, started) {
    const live = Array.isArray(delta.live) ? new Map(delta.live.filter(Array.isArray).map((x) => [x[0], x[1]])) : null;
    for (const id of touched) {
      const chat = chats.find((c) => c.id === id) || (viewsOf(id)[0] || {}).chat;
      for (const pane of panesOf(chat)) {
        const messages = Array.isArray(pane.messages) ? pane.messages : [];
        const lastOne = messages[messages.length - 1];
        const followed = live ? live.has(pane.id) : !!(busy[pane.id] && busy[pane.id].mirror);
        if (followed && lastOne && lastOne.role === 'assistant') {
          if (follow(chat, pane, live && live.get(pane.id))) started.add(id);
        } else {
          endMirror(pane.id);
        }
      }
    }
    if (!live) return;
    for (const paneId of Object.keys(busy)) {
      if (live.has(paneId) || !busy[paneId].mirror) continue;
      endMirror(paneId);
      const chat = chats.find((c) => panesOf(c).some((p) => p.id === paneId));
      if (chat) touched.add(chat.id);
    }
  }

  // A delta another party reported: its chats, removals, order and live list
  // only. Dropping every chat not listed (`full`) and the cards' changes
  // (`waiting`) belong to this page's own catch-up.
  function reported(delta) {
    if (!delta || typeof delta !== 'object') return null;
    const kept = {};
    for (const k of ['chats', 'gone', 'order', 'live']) if (k in delta) kept[k] = delta[k];
    return kept;
  }

  function apply(delta) {
    if (!delta || typeof delta !== 'object') return;
    takeCards(delta.waiting);
    const touched = new Set();
    const started = new Set();
    const incoming = Array.isArray(delta.chats) ? delta.chats : [];
    takeChats(incoming, touched);
    // Dropped or reordered chats need drawing too; a delta that changed nothing is neither drawn nor saved.
    let moved = false;
    for (const id of Array.isArray(delta.gone) ? delta.gone : []) {
      if (typeof id !== 'string') continue;
      sent.delete(id);
      if (copiesOf(id).length && drop(id)) moved = true;
    }
    if (delta.full) {
      const listed = new Set(incoming.filter((c) => c && typeof c.id === 'string').map((c) => c.id));
      for (const c of chats.slice()) {
        if (listed.has(c.id)) continue;
        if (drop(c.id)) {
          sent.delete(c.id);
          moved = true;
        }
      }
    }
    if (Array.isArray(delta.order)) {
      const was = joined(chats.map((c) => c.id));
      takeOrder(delta.order);
      if (joined(chats.map((c) => c.id)) !== was) moved = true;
    }
    if (far) takeLive(delta, touched, started);
    if (!touched.size && !moved) return;
    for (const id of touched) {
      for (const v of viewsOf(id)) {
        const pane = paneOf(v.chat);
        const j = started.has(id) && busy[pane.id];
        if (j) v.pin = j.pin;
        drawView(v);
        if (j) window.scrollToPin(v, pane, j.pin);
      }
    }
    drawChats();
    if (!far) save();
  }

  // ---- Start ---------------------------------------------------------------

  // The list as the page has it now counts as sent: the other side has it already.
  function takeList() {
    sent.clear();
    for (const chat of chats) if (chat && typeof chat.id === 'string') sent.set(chat.id, JSON.stringify(stamped(chat)));
    order = joined(chats.map((c) => c.id));
  }

  // The main script's own handler of the load answer is queued as soon as
  // this wrapper's returns; two turns later it has read the chats.
  function afterStart(fn) {
    Promise.resolve().then(() => Promise.resolve()).then(fn);
  }

  const ownLoad = S.load;
  S.load = function () {
    return Promise.resolve(ownLoad.call(S)).then((d) => {
      if (far) {
        // The main script marks every answer of a loaded chat as stopped; those still written here come back.
        const live = Array.isArray(d && d.live) ? d.live : [];
        const panes = new Set(live.filter(Array.isArray).map((x) => x[0]));
        const again = (d && Array.isArray(d.chats) ? d.chats : [])
          .filter((c) => panesOf(c).some((p) => panes.has(p.id)))
          .map((c) => JSON.parse(JSON.stringify(c)));
        const waiting = d && d.waiting;
        afterStart(() => {
          takeList();
          apply({ chats: again, live, waiting });
        });
      } else {
        // What the server serves at first is the saved list as it was read:
        // the chats this page mends at start (answers cut off by a quit,
        // their cards no longer waiting) go out once it serves.
        const served = new Map();
        for (const c of d && Array.isArray(d.chats) ? d.chats : []) if (c && typeof c.id === 'string') served.set(c.id, JSON.stringify(c));
        afterStart(() => {
          takeList();
          for (const [id, text] of served) if (sent.has(id)) sent.set(id, text);
          call('remote_state').then((r) => {
            if (!r || !r.serving) return;
            on = true;
            flush(false);
          }, () => {});
        });
      }
      return d;
    });
  };

  // ---- Answers -------------------------------------------------------------

  // On the computer: devices learn at once that an answer started, and when it ended.
  function wrapAnswer() {
    const own = window.answer;
    if (typeof own !== 'function') return;
    window.answer = async function (chat, ...rest) {
      const running = own(chat, ...rest);
      flush(false);
      try {
        return await running;
      } finally {
        flush(false);
      }
    };
  }

  // On a device the computer answers: the message shows here at once, the answer follows from there.
  async function runThere(chat, useKey) {
    if (!chat || answering(chat)) return undefined;
    const shaped = stamped(chat);
    sent.set(chat.id, JSON.stringify(shaped));
    for (const v of viewsOf(chat.id)) drawView(v);
    drawChats();
    try {
      await S.run(shaped, !!useKey);
    } catch (e) {
      // No delta carries a message the computer never got: hand it over again.
      sent.delete(chat.id);
      flush(false);
      note(plain(e), viewsOf(chat.id)[0]);
    }
    return undefined;
  }

  function start() {
    if (far) window.answer = runThere;
    else wrapAnswer();
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();

  // ---- Events --------------------------------------------------------------

  if (far) {
    if (typeof S.onSync === 'function') S.onSync((delta, caughtUp) => apply(caughtUp === true ? delta : reported(delta)));
    return;
  }

  function serving(now) {
    const was = on;
    on = now;
    if (!on || was) return;
    // Whatever changed while nobody could connect goes out once.
    sent.clear();
    order = '';
    flush(true);
  }

  listen('remote-chats', (delta) => apply(reported(delta)));
  listen('remote', (p) => {
    const what = p && p.what;
    if (what === 'state') {
      serving(!!p.serving);
    } else if (what === 'joined') {
      // A device joins only while the server serves.
      if (on) flush(true);
      else serving(true);
    } else if (what === 'run') {
      const chat = chats.find((c) => c.id === p.chat);
      if (!chat || answering(chat)) return;
      window.answer(chat, p.useKey === true);
    } else if (what === 'stop') {
      window.stopPane(p.pane);
    }
  });
})();
