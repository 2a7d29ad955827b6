// Drafts: what the user typed in a message box and did not send comes back
// when the program starts again. A saved chat keeps its text under its id; a
// new chat, which gets a new id at every start, under its place on the page.
'use strict';

(function () {
  const PREFIX = 'quorvane-draft:';
  const SLOT = `${PREFIX}slot`;
  const given = new Set();
  let givingBack = true;

  function read(key) {
    try { return localStorage.getItem(key); } catch (e) { return null; }
  }

  function keepDrafts() {
    try {
      const views = all();
      for (const v of views) {
        if (!isSaved(v.chat)) continue;
        const text = v.text.value;
        if (text) localStorage.setItem(PREFIX + v.chat.id, text);
        else localStorage.removeItem(PREFIX + v.chat.id);
      }
      const slots = [];
      for (let i = 0; i < localStorage.length; i++) {
        const key = localStorage.key(i);
        if (key && key.startsWith(SLOT)) slots.push(key);
      }
      for (const key of slots) localStorage.removeItem(key);
      views.forEach((v, i) => {
        if (!isSaved(v.chat) && v.text.value) localStorage.setItem(SLOT + i, v.text.value);
      });
    } catch (e) {
      // Storage that cannot be used keeps no drafts.
    }
  }

  function giveBack() {
    if (!givingBack) return;
    all().forEach((v, i) => {
      const id = v.chat.id;
      if (given.has(id)) return;
      given.add(id);
      if (v.text.value) return;
      const text = read(isSaved(v.chat) ? PREFIX + id : SLOT + i);
      if (!text) return;
      v.text.value = text;
      grow(v);
      drawGo(v);
    });
  }

  // The first thing typed anywhere ends giving back; typing in a chat's box
  // also keeps the drafts.
  document.addEventListener('input', (e) => {
    givingBack = false;
    const v = all().find((x) => x.text === e.target);
    if (!v) return;
    given.add(v.chat.id);
    keepDrafts();
  }, true);

  const drawBefore = draw;
  draw = function () {
    const result = drawBefore.apply(this, arguments);
    giveBack();
    return result;
  };

  const sendBefore = send;
  send = function (v) {
    const result = sendBefore.apply(this, arguments);
    Promise.resolve(result).then(() => { if (v && !v.text.value) keepDrafts(); }, () => {});
    return result;
  };

  giveBack();
})();
